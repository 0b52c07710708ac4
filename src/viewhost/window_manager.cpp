#include "viewhost/window_manager.h"

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <expected>
#include <optional>
#include <utility>

#include <libsoup/soup.h>

#include "common/json_util.h"
#include "common/logging.h"
#include "common/startup_marks.h"
#include "common/tasks.h"
#include "viewhost/page_script.h"

namespace viewhost {

namespace {

// Presses this close to the border of an undecorated, resizable window resize it.
constexpr int k_resize_margin = 5;
// A page whose web process keeps dying is not reloaded for ever.
constexpr int k_max_page_reloads = 3;

constexpr const char* k_not_found = "window not found";

// The last primary press on a web view, for a move that the page asks for a moment later.
struct Press {
    bool valid = false;
    bool released = false;
    guint button = 0;
    int x_root = 0;
    int y_root = 0;
    guint32 time = 0;
};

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
    explicit ReplySlot(WebKitURISchemeRequest* request)
        : m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    ~ReplySlot() {
        WebKitURISchemeRequest* request = m_request;
        const bool answered = m_answered.load();
        tamri::post_to_main([request, answered] {
            if (!answered) {
                refuse(request, 500, "Internal Server Error", "the command ended without a reply");
            }
            g_object_unref(request);
        });
    }

    // GUI thread only.
    void answer(const CommandOutcome& outcome) {
        if (m_answered.exchange(true)) {
            return;
        }
        if (outcome.rejected) {
            refuse(m_request, 400, "Bad Request", outcome.text);
            return;
        }
        respond_to_request(m_request, 200, "OK", k_json_type, outcome.text, {});
    }

private:
    WebKitURISchemeRequest* m_request;
    std::atomic<bool> m_answered{false};
};

// The body of a page command, or why there is none.
std::expected<std::string, std::string> read_body(WebKitURISchemeRequest* request) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    std::string text;
    if (body == nullptr) {
        return text;
    }
    char buffer[16384];
    std::string problem;
    for (;;) {
        const gssize got = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
        if (got <= 0) {
            if (got < 0) {
                problem = "malformed command message";
            }
            break;
        }
        if (text.size() + static_cast<std::size_t>(got) > k_max_command_bytes) {
            problem = "command message too large";
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    g_object_unref(body);
    if (!problem.empty()) {
        return std::unexpected(problem);
    }
    return text;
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

std::optional<GdkWindowEdge> edge_at(double x, double y, int width, int height) {
    const bool left = x < k_resize_margin;
    const bool right = x >= width - k_resize_margin;
    const bool top = y < k_resize_margin;
    const bool bottom = y >= height - k_resize_margin;
    if (top && left) {
        return GDK_WINDOW_EDGE_NORTH_WEST;
    }
    if (top && right) {
        return GDK_WINDOW_EDGE_NORTH_EAST;
    }
    if (bottom && left) {
        return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    if (bottom && right) {
        return GDK_WINDOW_EDGE_SOUTH_EAST;
    }
    if (top) {
        return GDK_WINDOW_EDGE_NORTH;
    }
    if (bottom) {
        return GDK_WINDOW_EDGE_SOUTH;
    }
    if (left) {
        return GDK_WINDOW_EDGE_WEST;
    }
    if (right) {
        return GDK_WINDOW_EDGE_EAST;
    }
    return std::nullopt;
}

} // namespace

struct WindowManager::Record {
    WindowManager* owner = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    Press press;
    // The page's waiting events request (a reference), and the events it has not had yet.
    WebKitURISchemeRequest* events_request = nullptr;
    std::deque<std::pair<std::string, std::string>> events;
    bool events_dropped = false;
    int width = 0;
    int height = 0;
    int reloads = 0;
};

WindowManager::WindowManager(GtkApplication* application, PageHost& pages)
    : m_application(application), m_pages(pages) {
    m_pages.set_bridge_handler([this](WebKitURISchemeRequest* request, std::string_view rest) {
        try {
            handle_bridge_request(request, rest);
        } catch (const std::exception& e) {
            tamri::core_logger()->error("[window] a page command failed: {}", e.what());
            refuse(request, 500, "Internal Server Error", "internal error");
        }
    });
}

WindowManager::~WindowManager() {
    m_pages.set_bridge_handler({});
    for (auto& [label, record] : m_windows) {
        end_events_request(*record);
        g_signal_handlers_disconnect_by_data(record->window, record.get());
        g_signal_handlers_disconnect_by_data(record->view, record.get());
        g_signal_handlers_disconnect_by_data(record->content, record.get());
        g_object_unref(record->content);
    }
}

WindowManager::Record* WindowManager::find(const std::string& label) const {
    const auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

bool WindowManager::exists(const std::string& label) const {
    return find(label) != nullptr;
}

void WindowManager::report(const std::string& label, WindowEvent event) {
    if (!m_window_listener) {
        return;
    }
    try {
        m_window_listener(label, event);
    } catch (const std::exception& e) {
        tamri::core_logger()->error("[window] a window listener failed: {}", e.what());
    }
}

std::expected<void, std::string> WindowManager::create(const WindowConfig& config) {
    if (exists(config.label)) {
        return {};
    }
    GtkWidget* window = gtk_application_window_new(m_application);
    if (window == nullptr) {
        return std::unexpected("GTK could not create a window");
    }
    GtkWindow* gtk_window = GTK_WINDOW(window);
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, config.width, config.height);
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_width || config.min_height) {
        geometry.min_width = config.min_width.value_or(1);
        geometry.min_height = config.min_height.value_or(1);
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        geometry.max_width = config.max_width.value_or(G_MAXSHORT);
        geometry.max_height = config.max_height.value_or(G_MAXSHORT);
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) {
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    gtk_window_set_resizable(gtk_window, config.resizable);
    gtk_window_set_decorated(gtk_window, config.decorations);
    gtk_window_set_deletable(gtk_window, config.closable);
    gtk_window_set_keep_above(gtk_window, config.always_on_top);
    if (config.center) {
        gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    }
    if (config.visible_on_all_workspaces) {
        gtk_window_stick(gtk_window);
    }
    if (config.maximized) {
        gtk_window_maximize(gtk_window);
    }
    if (config.fullscreen) {
        gtk_window_fullscreen(gtk_window);
    }

    WebKitUserContentManager* content = m_pages.new_user_content();
    WebKitWebContext* web_context = m_pages.new_web_context();
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                     content, "settings", m_pages.settings(), nullptr));
    // The view holds the context from here on: it ends with the view, and WebKit's processes
    // with it.
    g_object_unref(web_context);
    if (view == nullptr) {
        g_object_unref(content);
        gtk_widget_destroy(window);
        return std::unexpected("WebKit could not create a web view");
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    tamri::startup_mark("web-view-created");

    auto record = std::make_unique<Record>();
    record->owner = this;
    record->config = config;
    record->window = window;
    record->view = view;
    record->content = content;
    Record* raw = record.get();
    m_windows[config.label] = std::move(record);

    g_signal_connect(view, "load-changed", G_CALLBACK(&WindowManager::on_load_changed), raw);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&WindowManager::on_decide_policy), raw);
    g_signal_connect(view, "create", G_CALLBACK(&WindowManager::on_create), raw);
    g_signal_connect(view, "permission-request", G_CALLBACK(&WindowManager::on_permission_request), raw);
    g_signal_connect(view, "context-menu", G_CALLBACK(&WindowManager::on_context_menu), raw);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&WindowManager::on_web_process_terminated),
                     raw);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&WindowManager::on_button_press), raw);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&WindowManager::on_button_release), raw);
    g_signal_connect(window, "delete-event", G_CALLBACK(&WindowManager::on_delete), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(&WindowManager::on_destroy), raw);
    g_signal_connect(window, "configure-event", G_CALLBACK(&WindowManager::on_configure), raw);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&WindowManager::on_window_state), raw);

    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         tamri::startup_mark("shown");
                         return FALSE;
                     }),
                     nullptr);

    webkit_web_view_load_uri(view, m_pages.page_address(config.url).c_str());
    if (config.visible) {
        (void)show(config.label);
    }
    return {};
}

// Runs `operation` on the window with this label, or gives "window not found".
template <class F>
auto WindowManager::on_window(const std::string& label, F operation)
    -> std::expected<std::invoke_result_t<F, GtkWindow*>, std::string> {
    Record* record = find(label);
    if (record == nullptr) {
        return std::unexpected(k_not_found);
    }
    if constexpr (std::is_void_v<std::invoke_result_t<F, GtkWindow*>>) {
        operation(GTK_WINDOW(record->window));
        return {};
    } else {
        return operation(GTK_WINDOW(record->window));
    }
}

std::expected<void, std::string> WindowManager::minimize(const std::string& label) {
    return on_window(label, [](GtkWindow* window) { gtk_window_iconify(window); });
}

std::expected<bool, std::string> WindowManager::is_minimized(const std::string& label) {
    return on_window(label, [](GtkWindow* window) {
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
        return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
}

std::expected<void, std::string> WindowManager::unminimize(const std::string& label) {
    return on_window(label, [](GtkWindow* window) { gtk_window_deiconify(window); });
}

std::expected<bool, std::string> WindowManager::is_maximized(const std::string& label) {
    return on_window(label, [](GtkWindow* window) { return gtk_window_is_maximized(window) != FALSE; });
}

std::expected<void, std::string> WindowManager::maximize(const std::string& label) {
    return on_window(label, [](GtkWindow* window) { gtk_window_maximize(window); });
}

std::expected<void, std::string> WindowManager::unmaximize(const std::string& label) {
    return on_window(label, [](GtkWindow* window) { gtk_window_unmaximize(window); });
}

std::expected<void, std::string> WindowManager::show(const std::string& label) {
    return on_window(label, [](GtkWindow* window) {
        gtk_widget_show(GTK_WIDGET(window));
        gtk_window_present(window);
    });
}

std::expected<void, std::string> WindowManager::focus(const std::string& label) {
    return on_window(label, [](GtkWindow* window) {
        gtk_window_present_with_time(window, GDK_CURRENT_TIME);
        if (GtkWidget* view = gtk_bin_get_child(GTK_BIN(window)); view != nullptr) {
            gtk_widget_grab_focus(view);
        }
    });
}

std::expected<void, std::string> WindowManager::close(const std::string& label) {
    Record* record = find(label);
    if (record == nullptr) {
        return std::unexpected(k_not_found);
    }
    report(label, WindowEvent::close_requested);
    // The listener may have closed it already.
    if (Record* still = find(label); still != nullptr) {
        gtk_widget_destroy(still->window);
    }
    return {};
}

void WindowManager::emit(const std::string& event, const std::string& payload_json) {
    for (auto& [label, record] : m_windows) {
        const char* uri = webkit_web_view_get_uri(record->view);
        // Pages of any other origin never see the application's events.
        if (uri == nullptr || !PageHost::is_own_page(uri)) {
            continue;
        }
        if (record->events.size() >= k_max_queued_events) {
            record->events.pop_front();
            if (!record->events_dropped) {
                record->events_dropped = true;
                tamri::core_logger()->warn(
                    "[window] The page of {} does not take its events; dropping the oldest", label);
            }
        }
        record->events.emplace_back(event, payload_json);
        deliver_events(*record);
    }
}

void WindowManager::deliver_events(Record& record) {
    if (record.events_request == nullptr || record.events.empty()) {
        return;
    }
    // Each payload stays text, so that one the page cannot read costs only that event.
    tamri::json batch = tamri::json::array();
    for (auto& [name, payload] : record.events) {
        batch.push_back(tamri::json::array({std::move(name), std::move(payload)}));
    }
    std::string body = tamri::dump_compact(batch);
    record.events.clear();
    record.events_dropped = false;
    WebKitURISchemeRequest* request = std::exchange(record.events_request, nullptr);
    respond_to_request(request, 200, "OK", k_json_type, std::move(body), {});
    g_object_unref(request);
}

void WindowManager::end_events_request(Record& record) {
    if (WebKitURISchemeRequest* request = std::exchange(record.events_request, nullptr); request != nullptr) {
        respond_to_request(request, 200, "OK", k_json_type, "[]", {});
        g_object_unref(request);
    }
}

void WindowManager::handle_bridge_request(WebKitURISchemeRequest* request, std::string_view rest) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    Record* record = nullptr;
    for (auto& [label, candidate] : m_windows) {
        if (candidate->view == view) {
            record = candidate.get();
        }
    }
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    if (record == nullptr || uri == nullptr || !PageHost::is_own_page(uri)) {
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
        end_events_request(*record);
        record->events_request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
        deliver_events(*record);
        return;
    }
    constexpr std::string_view k_invoke = "invoke/";
    if (!rest.starts_with(k_invoke)) {
        refuse(request, 404, "Not Found", "Not found");
        return;
    }
    tamri::startup_mark("first-bridge-call");
    const std::string escaped(rest.substr(k_invoke.size()));
    gchar* unescaped = g_uri_unescape_string(escaped.c_str(), nullptr);
    const std::string command = unescaped != nullptr ? unescaped : "";
    g_free(unescaped);
    std::expected<std::string, std::string> arguments = read_body(request);
    if (!arguments) {
        refuse(request, 400, "Bad Request", arguments.error());
        return;
    }
    if (command.empty()) {
        refuse(request, 400, "Bad Request", "malformed command message");
        return;
    }
    handle_command(*record, request, command, *arguments);
}

void WindowManager::handle_command(Record& record, WebKitURISchemeRequest* request,
                                   const std::string& command, const std::string& arguments) {
    auto slot = std::make_shared<ReplySlot>(request);
    const auto reject = [&](const std::string& why) {
        slot->answer(CommandOutcome{true, why});
    };
    const std::string& label = record.config.label;
    if (!m_pages.app_context().config.command_allowed(label, command)) {
        reject("command " + command + " not allowed");
        return;
    }
    if (command == "window:startDragging") {
        // A click that is already over must not start a move that then follows the pointer.
        if (record.press.valid && !record.press.released) {
            gtk_window_begin_move_drag(GTK_WINDOW(record.window), static_cast<gint>(record.press.button),
                                       record.press.x_root, record.press.y_root, record.press.time);
        }
        slot->answer(CommandOutcome{false, "null"});
        return;
    }
    if (command == "window:dragToggleMaximize") {
        if (record.config.maximizable && record.config.resizable) {
            if (gtk_window_is_maximized(GTK_WINDOW(record.window))) {
                gtk_window_unmaximize(GTK_WINDOW(record.window));
            } else {
                gtk_window_maximize(GTK_WINDOW(record.window));
            }
        }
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

void WindowManager::forget(Record* record) {
    const std::string label = record->config.label;
    end_events_request(*record);
    g_signal_handlers_disconnect_by_data(record->content, record);
    g_object_unref(record->content);
    const auto it = m_windows.find(label);
    if (it != m_windows.end() && it->second.get() == record) {
        m_windows.erase(it);
    }
    report(label, WindowEvent::destroyed);
    // The page's memory is freed once the view has gone (after this signal): hand the free
    // pages back, and the page files' pages too once no window is left to ask for them, so
    // that a window closed to the tray leaves a small process.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<WindowManager*>(data);
            malloc_trim(0);
            if (self->m_windows.empty()) {
                release_asset_pages(self->m_pages.app_context().assets);
                release_program_pages();
            }
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    if (m_windows.empty() && m_last_window_listener) {
        m_last_window_listener();
    }
}

void WindowManager::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document: the events meant for the one before are not its, and the request the
    // one before left waiting is answered so that it lets go.
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* record = static_cast<Record*>(data);
        record->events.clear();
        record->events_dropped = false;
        record->owner->end_events_request(*record);
    }
}

gboolean WindowManager::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
    auto* record = static_cast<Record*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Nothing is saved to disk: a response the view cannot show is dropped, not downloaded.
        if (!webkit_response_policy_decision_is_mime_type_supported(
                WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && record->owner->m_pages.navigation_allowed(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        // Outside addresses open only through the page's own "open external" call.
        tamri::core_logger()->warn("[window] Refused navigation to {}",
                                   uri != nullptr ? origin_of(uri) : std::string("no address"));
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

gboolean WindowManager::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // The page uses no device, location, notification or clipboard-read permission.
    webkit_permission_request_deny(request);
    return TRUE;
}

GtkWidget* WindowManager::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean WindowManager::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                        gpointer data) {
    // The page's own menus only; the developer menu stays in developer builds.
    return static_cast<Record*>(data)->owner->m_pages.options().developer_extras ? FALSE : TRUE;
}

void WindowManager::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
    auto* record = static_cast<Record*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    if (record->reloads >= k_max_page_reloads) {
        tamri::core_logger()->error("[window] The page's web process {} again; not reloading", why);
        return;
    }
    ++record->reloads;
    tamri::core_logger()->warn("[window] The page's web process {}; reloading the page", why);
    webkit_web_view_load_uri(view, record->owner->m_pages.page_address(record->config.url).c_str());
}

gboolean WindowManager::on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* record = static_cast<Record*>(data);
    if (event->button != 1) {
        return FALSE;
    }
    record->press = Press{
        true,       false, event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
        event->time};
    if (event->type != GDK_BUTTON_PRESS || record->config.decorations || !record->config.resizable ||
        gtk_window_is_maximized(GTK_WINDOW(record->window))) {
        return FALSE;
    }
    // An undecorated window has no frame to grab: its outermost pixels resize it.
    const auto edge = edge_at(event->x, event->y, gtk_widget_get_allocated_width(widget),
                              gtk_widget_get_allocated_height(widget));
    if (!edge) {
        return FALSE;
    }
    gtk_window_begin_resize_drag(GTK_WINDOW(record->window), *edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time);
    return TRUE;
}

gboolean WindowManager::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* record = static_cast<Record*>(data);
    if (event->button == record->press.button) {
        record->press.released = true;
    }
    return FALSE;
}

gboolean WindowManager::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<Record*>(data);
    record->owner->report(record->config.label, WindowEvent::close_requested);
    return FALSE;
}

void WindowManager::on_destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<Record*>(data);
    record->owner->forget(record);
}

gboolean WindowManager::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* record = static_cast<Record*>(data);
    if (event->width != record->width || event->height != record->height) {
        record->width = event->width;
        record->height = event->height;
        record->owner->report(record->config.label, WindowEvent::resized);
    }
    return FALSE;
}

gboolean WindowManager::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* record = static_cast<Record*>(data);
    if ((event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0) {
        record->owner->report(record->config.label, WindowEvent::resized);
    }
    return FALSE;
}

} // namespace viewhost
