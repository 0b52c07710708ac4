#include "viewhost/page_host.h"

#include <libsoup/soup.h>

#include "common/logging.h"
#include "common/startup_marks.h"
#include "viewhost/page_script.h"

namespace viewhost {

namespace {

void respond(WebKitURISchemeRequest* request, int status, const char* reason, const char* mime_type,
             std::string body, const std::string& policy) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, mime_type);
    // The type goes into the headers too: without it fetch() and module loading see none.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime_type);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

std::string ascii_lower_copy(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

} // namespace

std::string origin_of(std::string_view uri) {
    const std::string text(uri);
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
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
    g_uri_unref(parsed);
    return origin;
}

PageHost::PageHost(const AppContext& context, PageHostOptions options)
    : m_app(context), m_options(std::move(options)) {
    m_settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(m_settings, m_options.developer_extras);
    webkit_settings_set_enable_write_console_messages_to_stdout(m_settings, m_options.console_to_stdout);
    webkit_settings_set_javascript_can_open_windows_automatically(m_settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(m_settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(m_settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(m_settings, FALSE);
    webkit_settings_set_enable_page_cache(m_settings, FALSE);

    const std::string own_pages = std::string(k_page_origin) + "/*";
    const gchar* const allow_list[] = {own_pages.c_str(), nullptr};
    m_script = webkit_user_script_new(k_page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    if (!m_options.test_script.empty()) {
        m_test_script =
            webkit_user_script_new(m_options.test_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow_list, nullptr);
    }
}

PageHost::~PageHost() {
    webkit_user_script_unref(m_script);
    if (m_test_script != nullptr) {
        webkit_user_script_unref(m_test_script);
    }
    g_object_unref(m_settings);
}

WebKitWebContext* PageHost::new_web_context() {
    WebKitWebsiteDataManager* data_manager =
        webkit_website_data_manager_new("base-data-directory", m_options.website_data_dir.c_str(),
                                        "base-cache-directory", m_options.website_cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // One page in one window: the smallest caches.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, k_page_scheme, &PageHost::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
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
        if (!origin.empty() && origin == extra) {
            return true;
        }
    }
    return false;
}

WebKitUserContentManager* PageHost::new_user_content() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_add_script(content, m_script);
    if (m_test_script != nullptr) {
        webkit_user_content_manager_add_script(content, m_test_script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, k_message_handler_name,
                                                                           nullptr);
    return content;
}

void PageHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    try {
        static_cast<PageHost*>(self)->serve(request);
    } catch (const std::exception& e) {
        tamri::core_logger()->error("[window] serving a page file failed: {}", e.what());
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

void PageHost::serve(WebKitURISchemeRequest* request) {
    tamri::startup_mark("first-byte");
    const std::string& policy = m_app.content_security_policy;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = nullptr;
    if (uri != nullptr && is_own_page(uri)) {
        if (auto resolved = resolve_request_path(path != nullptr ? path : ""); resolved) {
            asset = m_app.assets.find(*resolved);
        }
    }
    if (asset == nullptr) {
        respond(request, 404, "Not Found", "text/plain; charset=utf-8", "Not found", policy);
        return;
    }
    auto bytes = decompress_asset(*asset);
    if (!bytes) {
        tamri::core_logger()->error("[window] {}: {}", bytes.error().message, asset->path);
        respond(request, 500, "Internal Server Error", "text/plain; charset=utf-8", "Internal error", policy);
        return;
    }
    respond(request, 200, "OK", asset->mime_type, std::move(*bytes), policy);
}

} // namespace viewhost
