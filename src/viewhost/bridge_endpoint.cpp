// The bridge endpoint: who may call, and how commands and events travel; GUI thread only,
// except a command's reply (bridge_endpoint.h).
#include "viewhost/bridge_endpoint.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <expected>
#include <utility>

#include <libsoup/soup.h>

#include "common/gobject_ptr.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/startup_marks.h"
#include "common/tasks.h"
#include "viewhost/page_script.h"

namespace viewhost {

namespace {

using RequestPtr = tamri::GObjectPtr<WebKitURISchemeRequest>;

// Events waiting for the page's next events request; a page that stops asking loses the
// oldest first.
constexpr std::size_t k_max_queued_events = 4096;
// The largest argument object a page command may carry.
constexpr std::size_t k_max_command_bytes = 16u << 20;

constexpr const char* k_json_type = "application/json; charset=utf-8";
constexpr const char* k_text_type = "text/plain; charset=utf-8";
constexpr const char* k_refused_sender = "this page may not call the application";

void refuse(WebKitURISchemeRequest* request, int status, const char* reason, std::string message) {
    respond_to_request(request, status, reason, k_text_type, std::move(message), {});
}

// Answers a page command exactly once, on the GUI thread; a reply dropped unanswered
// rejects the page's promise instead of leaving it pending.
class ReplySlot {
public:
    explicit ReplySlot(WebKitURISchemeRequest* request) : m_request(RequestPtr::ref(request)) {}
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    ~ReplySlot() {
        // The last holder may be a task thread: the request is let go on the GUI thread, which
        // takes the reference over there.
        WebKitURISchemeRequest* request = m_request.release();
        const bool answered = m_answered.load();
        tamri::post_to_main([request, answered] {
            const auto owned = RequestPtr::adopt(request);
            if (!answered) {
                refuse(owned.get(), 500, "Internal Server Error", "the command ended without a reply");
            }
        });
    }

    // GUI thread only.
    void answer(const CommandOutcome& outcome) {
        if (m_answered.exchange(true)) {
            return;
        }
        if (outcome.rejected) {
            refuse(m_request.get(), 400, "Bad Request", outcome.text);
            return;
        }
        respond_to_request(m_request.get(), 200, "OK", k_json_type, outcome.text, {});
    }

private:
    RequestPtr m_request;
    std::atomic<bool> m_answered{false};
};

// The body of a page command, or why there is none.
std::expected<std::string, std::string> read_body(WebKitURISchemeRequest* request) {
    const auto body =
        tamri::GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    std::string text;
    if (!body) {
        return text;
    }
    char buffer[16384];
    for (;;) {
        const gssize got = g_input_stream_read(body.get(), buffer, sizeof buffer, nullptr, nullptr);
        if (got < 0) {
            return std::unexpected("malformed command message");
        }
        if (got == 0) {
            return text;
        }
        if (text.size() + static_cast<std::size_t>(got) > k_max_command_bytes) {
            return std::unexpected("command message too large");
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Whether the request carries this process's bridge token.
bool carries_token(WebKitURISchemeRequest* request, const std::string& token) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* sent =
        headers != nullptr ? soup_message_headers_get_one(headers, k_bridge_token_header) : nullptr;
    if (sent == nullptr || std::strlen(sent) != token.size()) {
        return false;
    }
    // Compared in full whatever the first difference.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(sent[i] ^ token[i]);
    }
    return difference == 0;
}

} // namespace

struct BridgeEndpoint::Page {
    std::string label;
    WebKitWebView* view = nullptr;
    // The page's waiting events request, and the events it has not had yet.
    RequestPtr events_request;
    std::deque<std::pair<std::string, std::string>> events;
    bool events_dropped = false;
};

BridgeEndpoint::BridgeEndpoint(PageHost& pages, WindowCommand window_command)
    : m_pages(pages), m_window_command(std::move(window_command)) {
    m_pages.set_bridge_handler([this](WebKitURISchemeRequest* request, std::string_view rest) {
        try {
            handle_request(request, rest);
        } catch (const std::exception& e) {
            tamri::core_logger()->error("[window] a page command failed: {}", e.what());
            refuse(request, 500, "Internal Server Error", "internal error");
        }
    });
}

BridgeEndpoint::~BridgeEndpoint() {
    m_pages.set_bridge_handler({});
    for (auto& [label, page] : m_attached) {
        end_events_request(*page);
        g_signal_handlers_disconnect_by_data(page->view, page.get());
    }
}

void BridgeEndpoint::attach(WebKitWebView* view, const std::string& label) {
    auto page = std::make_unique<Page>();
    page->label = label;
    page->view = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(&BridgeEndpoint::on_load_changed), page.get());
    m_attached[label] = std::move(page);
}

void BridgeEndpoint::detach(WebKitWebView* view) {
    for (auto it = m_attached.begin(); it != m_attached.end(); ++it) {
        if (it->second->view == view) {
            end_events_request(*it->second);
            g_signal_handlers_disconnect_by_data(view, it->second.get());
            m_attached.erase(it);
            return;
        }
    }
}

BridgeEndpoint::Page* BridgeEndpoint::find(WebKitWebView* view) const {
    Page* found = nullptr;
    for (const auto& [label, page] : m_attached) {
        if (page->view == view) {
            found = page.get();
        }
    }
    return found;
}

void BridgeEndpoint::emit(const std::string& event, const std::string& payload_json) {
    for (auto& [label, page] : m_attached) {
        const char* uri = webkit_web_view_get_uri(page->view);
        // Pages of any other origin never see the application's events.
        if (uri == nullptr || !PageHost::is_own_page(uri)) {
            continue;
        }
        if (page->events.size() >= k_max_queued_events) {
            page->events.pop_front();
            if (!page->events_dropped) {
                page->events_dropped = true;
                tamri::core_logger()->warn(
                    "[window] The page of {} does not take its events; dropping the oldest", label);
            }
        }
        page->events.emplace_back(event, payload_json);
        deliver_events(*page);
    }
}

void BridgeEndpoint::deliver_events(Page& page) {
    if (!page.events_request || page.events.empty()) {
        return;
    }
    // Each payload stays text, so that one the page cannot read costs only that event.
    tamri::json batch = tamri::json::array();
    for (auto& [name, payload] : page.events) {
        batch.push_back(tamri::json::array({std::move(name), std::move(payload)}));
    }
    std::string body = tamri::dump_compact(batch);
    page.events.clear();
    page.events_dropped = false;
    const RequestPtr request = std::move(page.events_request);
    respond_to_request(request.get(), 200, "OK", k_json_type, std::move(body), {});
}

void BridgeEndpoint::end_events_request(Page& page) {
    if (const RequestPtr request = std::move(page.events_request); request) {
        respond_to_request(request.get(), 200, "OK", k_json_type, "[]", {});
    }
}

void BridgeEndpoint::handle_request(WebKitURISchemeRequest* request, std::string_view rest) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    Page* page = find(view);
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    if (page == nullptr || uri == nullptr || !PageHost::is_own_page(uri)) {
        tamri::core_logger()->warn("[window] Refused a bridge call from a page outside the application ({})",
                                   uri != nullptr ? origin_of(uri) : std::string("no address"));
        refuse(request, 403, "Forbidden", k_refused_sender);
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method == nullptr || std::strcmp(method, "POST") != 0 ||
        !carries_token(request, m_pages.bridge_token())) {
        tamri::core_logger()->warn("[window] Refused a bridge call without the page script's token");
        refuse(request, 403, "Forbidden", k_refused_sender);
        return;
    }
    if (rest == "events") {
        // One waiting request per page: an older one (a page that went) gets an empty answer.
        end_events_request(*page);
        page->events_request = RequestPtr::ref(request);
        deliver_events(*page);
        return;
    }
    constexpr std::string_view k_invoke = "invoke/";
    if (!rest.starts_with(k_invoke)) {
        refuse(request, 404, "Not Found", "Not found");
        return;
    }
    tamri::startup_mark("first-bridge-call");
    const std::string escaped(rest.substr(k_invoke.size()));
    g_autofree gchar* unescaped = g_uri_unescape_string(escaped.c_str(), nullptr);
    const std::string command = unescaped != nullptr ? unescaped : "";
    std::expected<std::string, std::string> arguments = read_body(request);
    if (!arguments) {
        refuse(request, 400, "Bad Request", arguments.error());
        return;
    }
    if (command.empty()) {
        refuse(request, 400, "Bad Request", "malformed command message");
        return;
    }
    handle_command(*page, request, command, *arguments);
}

void BridgeEndpoint::handle_command(Page& page, WebKitURISchemeRequest* request, const std::string& command,
                                    const std::string& arguments) {
    auto slot = std::make_shared<ReplySlot>(request);
    const auto reject = [&](const std::string& why) {
        slot->answer(CommandOutcome{true, why});
    };
    const std::string& label = page.label;
    if (!m_pages.app_context().config.command_allowed(label, command)) {
        reject("command " + command + " not allowed");
        return;
    }
    if (m_window_command && m_window_command(label, command)) {
        slot->answer(CommandOutcome{false, "null"});
        return;
    }
    CommandReply answer = [slot](CommandOutcome outcome) {
        tamri::post_to_main([slot, outcome = std::move(outcome)] { slot->answer(outcome); });
    };
    if (!m_command_handler || !m_command_handler(label, command, arguments, std::move(answer))) {
        reject("unknown command " + command);
    }
}

void BridgeEndpoint::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document: the events meant for the one before are not its, and the request the
    // one before left waiting is answered so that it lets go.
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* page = static_cast<Page*>(data);
        page->events.clear();
        page->events_dropped = false;
        end_events_request(*page);
    }
}

} // namespace viewhost
