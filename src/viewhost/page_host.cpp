/*
 * Serves the application's own pages to WebKit views through a custom scheme. A PageHost is built
 * once from an AppContext, which it only references, so that context must outlive it. Construction
 * makes a random bridge token, the content security policy with the bridge added for connections,
 * the shared view settings, and the user scripts limited to the own origin. Each view then gets
 * its own web context and user content manager from the host. Every scheme request arrives at
 * on_scheme_request and goes to serve: bridge paths go to the bridge handler, and other paths are
 * looked up among the embedded files and answered through respond_to_request with the policy
 * headers.
 */
#include "viewhost/page_host.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <vector>

#include <libsoup/soup.h>

#include "common/logging.h"
#include "common/phase_trace.h"
#include "common/startup_marks.h"
#include "common/text.h"
#include "viewhost/page_script.h"

namespace viewhost {

namespace {

// A secret no page can guess: 128 bits from the kernel's generator.
std::string new_bridge_token() {
    // 16 bytes give 128 bits, which the hex encoding below turns into 32 characters.
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may fill fewer bytes than asked, so each call continues at `filled`; EINTR is
        // retried.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A return of zero is treated as failure too, so the loop cannot spin without progress;
        // g_error ends the process.
        if (got <= 0) {
            // No bridge is better than one any page could reach.
            g_error("viewhost: no random bytes for the bridge token");
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        // Two hex digits per byte, high nibble first: the byte 0xA7 gives "a7".
        token += k_hex[byte >> 4];
        token += k_hex[byte & 0x0f];
    }
    return token;
}

// A text of only whitespace gives an empty view; "  a b \n" gives "a b".
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto begin = text.find_first_not_of(" \t\r\n", at);
        if (begin == std::string_view::npos) {
            break;
        }
        // When the last word runs to the end, find_first_of gives npos and the min clamps it to
        // the size: "connect-src 'self'  x" gives three words.
        const auto end = std::min(text.find_first_of(" \t\r\n", begin), text.size());
        words.push_back(text.substr(begin, end - begin));
        at = end;
    }
    return words;
}

} // namespace

void respond_to_request(WebKitURISchemeRequest* request, int status, const char* reason,
                        const char* mime_type, std::string body, const std::string& policy) {
    // The body moves to the heap so the GBytes can point at its data without a copy; the free
    // function deletes the string when the bytes are released.
    auto* owned = new std::string(std::move(body));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    auto stream = tamri::GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    auto response = tamri::GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response.get(), mime_type);
    // The type goes into the headers too: without it fetch() and module loading see none.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime_type);
    // Bridge replies pass an empty policy and get no policy header.
    if (!policy.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

namespace {

// Only ASCII letters change; other bytes stay as they are.
std::string ascii_lower_copy(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

} // namespace

std::string with_connect_source(std::string_view policy, std::string_view source) {
    std::vector<std::string> directives;
    std::vector<std::string_view> default_sources;
    bool has_default = false;
    bool has_connect = false;
    std::size_t at = 0;
    // The `<=` lets a policy without a trailing ';' still yield its last directive. An empty
    // policy yields one empty directive, which is skipped, so it comes back unchanged.
    while (at <= policy.size()) {
        const auto end = std::min(policy.find(';', at), policy.size());
        const std::string_view directive = trimmed(policy.substr(at, end - at));
        at = end + 1;
        if (directive.empty()) {
            continue;
        }
        auto words = words_of(directive);
        // The directive is trimmed and not empty, so it has at least one word.
        const std::string_view name = words.front();
        // The first default-src is remembered but still falls through, so it stays in the output
        // unchanged.
        if (tamri::ascii_iequals(name, "default-src") && !has_default) {
            has_default = true;
            default_sources.assign(words.begin() + 1, words.end());
        }
        // Only the first of a repeated directive counts; the others are ignored anyway.
        if (!tamri::ascii_iequals(name, "connect-src") || has_connect) {
            directives.emplace_back(directive);
            continue;
        }
        has_connect = true;
        std::string rewritten(name);
        for (auto word = words.begin() + 1; word != words.end(); ++word) {
            // 'none' is dropped because the added source would otherwise sit next to it. Example:
            // "connect-src 'none'" with source S becomes "connect-src S".
            if (*word != "'none'") {
                rewritten += " " + std::string(*word);
            }
        }
        directives.push_back(rewritten + " " + std::string(source));
    }
    // Example: "default-src 'self' data:" with source S gains "connect-src 'self' data: S" at the
    // end.
    if (!has_connect && has_default) {
        // A connect-src of its own would replace default-src for connections: it keeps
        // what default-src allowed.
        std::string added = "connect-src";
        for (std::string_view word : default_sources) {
            if (word != "'none'") {
                added += " " + std::string(word);
            }
        }
        directives.push_back(added + " " + std::string(source));
    }
    // With neither directive, the text is returned exactly as given, not re-joined.
    if (!has_connect && !has_default) {
        return std::string(policy);
    }
    // Directives are re-joined with "; ", so spacing and empty directives of the input are not
    // kept.
    std::string out;
    for (const std::string& directive : directives) {
        out += (out.empty() ? "" : "; ") + directive;
    }
    return out;
}

std::string origin_of(std::string_view uri) {
    const std::string text(uri);
    g_autoptr(GUri) parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (parsed == nullptr) {
        return {};
    }
    std::string origin;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    if (scheme != nullptr && host != nullptr && *host != '\0') {
        origin = ascii_lower_copy(scheme) + "://" + ascii_lower_copy(host);
        if (g_uri_get_port(parsed) != -1) {
            origin += ":" + std::to_string(g_uri_get_port(parsed));
        }
    }
    return origin;
}

PageHost::PageHost(const AppContext& context, PageHostOptions options)
    : m_app(context), m_options(std::move(options)), m_bridge_token(new_bridge_token()),
      m_policy(
          with_connect_source(context.content_security_policy, std::string(k_page_origin) + k_bridge_path)) {
    m_settings = tamri::GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    WebKitSettings* settings = m_settings.get();
    webkit_settings_set_enable_developer_extras(settings, m_options.developer_extras);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, m_options.console_to_stdout);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);

    // The allow list limits both scripts to the own origin, so pages at extra navigation origins
    // get neither.
    const std::string own_pages = std::string(k_page_origin) + "/*";
    const gchar* const allow_list[] = {own_pages.c_str(), nullptr};
    const std::string script = page_script(k_page_origin, m_bridge_token);
    m_script.reset(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    // The test script runs at document end, after the page script has set up the bridge.
    if (!m_options.test_script.empty()) {
        m_test_script.reset(
            webkit_user_script_new(m_options.test_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow_list, nullptr));
    }
}

PageHost::~PageHost() = default;

tamri::GObjectPtr<WebKitWebContext> PageHost::new_web_context() {
    // Every context gets the same data and cache folders, so page storage is shared across views
    // and restarts.
    auto data_manager = tamri::GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", m_options.website_data_dir.c_str(), "base-cache-directory",
        m_options.website_cache_dir.c_str(), nullptr));
    auto context = tamri::GObjectPtr<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(data_manager.get()));
    // One page in one window: the smallest caches.
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // `this` is passed without a destroy function, so the host must outlive every context it
    // creates.
    webkit_web_context_register_uri_scheme(context.get(), k_page_scheme, &PageHost::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    // Secure: the page is a secure context (asynchronous clipboard). CORS-enabled: the built
    // page loads its module script with the crossorigin attribute.
    webkit_security_manager_register_uri_scheme_as_secure(security, k_page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_page_scheme);
    return context;
}

std::string PageHost::page_address(const std::string& window_page) const {
    std::string address = std::string(k_page_origin) + "/" + window_page;
    if (!m_options.start_query.empty()) {
        address += (address.find('?') == std::string::npos ? "?" : "&") + m_options.start_query;
    }
    return address;
}

bool PageHost::is_own_page(std::string_view uri) {
    return origin_of(uri) == k_page_origin;
}

bool PageHost::navigation_allowed(std::string_view uri) const {
    if (is_own_page(uri)) {
        return true;
    }
    const std::string origin = origin_of(uri);
    for (const std::string& extra : m_options.extra_navigation_origins) {
        // The empty check keeps an unreadable address from matching an empty entry.
        if (!origin.empty() && origin == extra) {
            return true;
        }
    }
    return false;
}

tamri::GObjectPtr<WebKitUserContentManager> PageHost::new_user_content() {
    auto content = tamri::GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // Each view gets its own manager, but all of them hold the same script objects.
    webkit_user_content_manager_add_script(content.get(), m_script.get());
    if (m_test_script) {
        webkit_user_content_manager_add_script(content.get(), m_test_script.get());
    }
    return content;
}

void PageHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    // Exceptions must not cross the C callback, and the request must still be finished, so it ends
    // with a generic error.
    try {
        static_cast<PageHost*>(self)->serve(request);
    } catch (const std::exception& e) {
        tamri::core_logger()->error("[window] serving a page file failed: {}", e.what());
        g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error");
        webkit_uri_scheme_request_finish_error(request, error);
    }
}

void PageHost::serve(WebKitURISchemeRequest* request) {
    const std::string& policy = m_policy;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Bridge requests are handled before the start-up mark and tracing, so event polls are not
    // counted as page requests.
    if (path != nullptr && std::string_view(path).starts_with(k_bridge_path)) {
        if (m_bridge_handler) {
            m_bridge_handler(request, std::string_view(path).substr(std::string_view(k_bridge_path).size()));
        } else {
            respond_to_request(request, 404, "Not Found", "text/plain; charset=utf-8", "Not found", {});
        }
        return;
    }
    tamri::startup_mark("first-byte");
    tamri::trace_phase("page-request", path != nullptr ? path : "");
    const EmbeddedAsset* asset = nullptr;
    // A request whose address is not of the own origin, or whose path does not resolve to an
    // embedded file, gets a 404 that still carries the policy.
    if (uri != nullptr && is_own_page(uri)) {
        if (auto resolved = resolve_request_path(path != nullptr ? path : ""); resolved) {
            asset = m_app.assets.find(*resolved);
        }
    }
    if (asset == nullptr) {
        respond_to_request(request, 404, "Not Found", "text/plain; charset=utf-8", "Not found", policy);
        return;
    }
    // Files are stored compressed and inflated on each request; a failure is logged with the
    // file's path and answered with a 500.
    auto bytes = decompress_asset(*asset);
    if (!bytes) {
        tamri::core_logger()->error("[window] {}: {}", bytes.error().message, asset->path);
        respond_to_request(request, 500, "Internal Server Error", "text/plain; charset=utf-8",
                           "Internal error", policy);
        return;
    }
    respond_to_request(request, 200, "OK", asset->mime_type, std::move(*bytes), policy);
    tamri::trace_phase("page-served", asset->path);
}

} // namespace viewhost
