// The registry of the windows and their views; GUI thread only (window_manager.h).
#include "viewhost/window_manager.h"

#include <malloc.h>

#include <expected>
#include <utility>

#include "common/gobject_ptr.h"
#include "common/logging.h"
#include "common/startup_marks.h"
#include "viewhost/window_drag.h"

namespace viewhost {

namespace {

// A page whose web process keeps dying is not reloaded for ever.
constexpr int k_max_page_reloads = 3;

// The error text that on_window() and close() give when find() finds no record for the label.
constexpr const char* k_not_found = "window not found";

} // namespace

// One per window, owned by m_windows. The window and the view are plain pointers. The drag helper
// and one reference on the content manager are owned here. The Record's address is the data of
// each handler connected in create(), so disconnect() can remove exactly those handlers.
struct WindowManager::Record {
    WindowManager* owner = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Kept so disconnect() can remove this record's handlers from the content manager; forget()
    // drops the reference.
    tamri::GObjectPtr<WebKitUserContentManager> content;
    std::unique_ptr<WindowDrag> drag;
    // The last size on_configure saw. Both start at 0, so the first configure event with a real
    // size reports resized.
    int width = 0;
    int height = 0;
    // Reloads after the web process ended. It is never reset, so a window gets at most
    // k_max_page_reloads reloads over its whole life.
    int reloads = 0;
};

// The bridge's callback for a window's own commands finds the record by label and hands the
// command to its WindowDrag. It gives false when the label is gone or the drag helper has been
// reset.
WindowManager::WindowManager(GtkApplication* application, PageHost& pages)
    : m_application(application), m_pages(pages),
      m_bridge(pages, [this](const std::string& label, std::string_view command) {
          Record* record = find(label);
          return record != nullptr && record->drag != nullptr && record->drag->run_command(command);
      }) {}

// Without this, a window that outlives the registry could emit a signal carrying a Record that
// m_windows has already freed.
WindowManager::~WindowManager() {
    for (auto& [label, record] : m_windows) {
        disconnect(*record);
    }
}

// Lets the window's view go from the bridge and from the move and resize, and disconnects the
// record's own handlers: the window and its view may still emit signals while they end.
void WindowManager::disconnect(Record& record) {
    // The view leaves the bridge before the drag helper is reset, so no command reaches the helper
    // during teardown.
    m_bridge.detach(record.view);
    record.drag.reset();
    // Only handlers whose data is this Record go. The map-event handler, connected with null data,
    // and any other handlers on these objects stay.
    g_signal_handlers_disconnect_by_data(record.window, &record);
    g_signal_handlers_disconnect_by_data(record.view, &record);
    g_signal_handlers_disconnect_by_data(record.content.get(), &record);
}

WindowManager::Record* WindowManager::find(const std::string& label) const {
    const auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

bool WindowManager::exists(const std::string& label) const {
    return find(label) != nullptr;
}

// With no listener set, nothing happens. A listener's std::exception is logged here rather than
// thrown through GTK's signal emission. Other exception types are not caught, unlike in
// keep_on_close_request().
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

// Gives false, which lets the window close, when no guard is set or the guard throws anything.
bool WindowManager::keep_on_close_request(const std::string& label) {
    if (!m_close_guard) {
        return false;
    }
    try {
        return m_close_guard(label);
    } catch (const std::exception& e) {
        tamri::core_logger()->error("[window] the close guard failed: {}", e.what());
    } catch (...) {
        tamri::core_logger()->error("[window] the close guard failed");
    }
    return false;
}

// When the label already exists, this succeeds without applying the new config to the existing
// window.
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
    // Hints are set only when some minimum or maximum is given; the missing axis gets a neutral
    // bound. Example: only min_width 400 gives a minimum of 400 by 1. Only max_height 600 gives a
    // maximum of G_MAXSHORT by 600.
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

    // Each window gets its own content manager and web context from PageHost.
    tamri::GObjectPtr<WebKitUserContentManager> content = m_pages.new_user_content();
    tamri::GObjectPtr<WebKitWebContext> web_context = m_pages.new_web_context();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                              "user-content-manager", content.get(), "settings",
                                              m_pages.settings(), nullptr));
    // The view holds the context from here on: it ends with the view, and WebKit's processes
    // with it.
    web_context.reset();
    // No record exists yet and no handler is connected yet, so destroying the window here runs
    // neither on_destroy nor forget().
    if (view == nullptr) {
        gtk_widget_destroy(window);
        return std::unexpected("WebKit could not create a web view");
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    tamri::startup_mark("web-view-created");

    // The record goes into the map before any handler is connected, so every handler's data
    // already points at a Record owned by m_windows. That pointer stays valid until forget()
    // erases the entry.
    auto record = std::make_unique<Record>();
    record->owner = this;
    record->config = config;
    record->window = window;
    record->view = view;
    record->content = std::move(content);
    Record* raw = record.get();
    m_windows[config.label] = std::move(record);

    m_bridge.attach(view, config.label);
    // Created after the view joins the bridge. The bridge's callback checks for a null drag helper
    // in between.
    raw->drag = std::make_unique<WindowDrag>(GTK_WINDOW(window), view, config);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&WindowManager::on_decide_policy), raw);
    g_signal_connect(view, "create", G_CALLBACK(&WindowManager::on_create), raw);
    g_signal_connect(view, "permission-request", G_CALLBACK(&WindowManager::on_permission_request), raw);
    g_signal_connect(view, "context-menu", G_CALLBACK(&WindowManager::on_context_menu), raw);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&WindowManager::on_web_process_terminated),
                     raw);
    g_signal_connect(window, "delete-event", G_CALLBACK(&WindowManager::on_delete), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(&WindowManager::on_destroy), raw);
    g_signal_connect(window, "configure-event", G_CALLBACK(&WindowManager::on_configure), raw);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&WindowManager::on_window_state), raw);

    // Connected with null data, so disconnect() leaves it alone. It only marks the first time a
    // window is mapped at startup.
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         tamri::startup_mark("shown");
                         return FALSE;
                     }),
                     nullptr);

    // The page starts loading before the window is shown. show() finds the record inserted above,
    // so its result is not needed.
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
    // An operation that gives void yields an empty success; one that gives a value, such as
    // is_minimized's bool, gives that value.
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
        // A window that has no GdkWindow yet, because it was never realized, counts as not
        // minimized.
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
        // The window's only child is the view added in create(), so keyboard focus goes to the
        // page.
        if (GtkWidget* view = gtk_bin_get_child(GTK_BIN(window)); view != nullptr) {
            gtk_widget_grab_focus(view);
        }
    });
}

// Unlike a close by the window manager, this path reports close_requested without asking the close
// guard. It then destroys the window, which runs on_destroy and forget().
std::expected<void, std::string> WindowManager::close(const std::string& label) {
    Record* record = find(label);
    if (record == nullptr) {
        return std::unexpected(k_not_found);
    }
    // The listener may destroy the window, which erases the record through forget(), so the record
    // is looked up again before destroying.
    report(label, WindowEvent::close_requested);
    // The listener may have closed it already.
    if (Record* still = find(label); still != nullptr) {
        gtk_widget_destroy(still->window);
    }
    return {};
}

void WindowManager::emit(const std::string& event, const std::string& payload_json) {
    m_bridge.emit(event, payload_json);
}

// The label is copied first, because erasing the map entry frees the Record. The entry is erased
// only while it still holds this record.
void WindowManager::forget(Record* record) {
    const std::string label = record->config.label;
    disconnect(*record);
    record->content.reset();
    const auto it = m_windows.find(label);
    if (it != m_windows.end() && it->second.get() == record) {
        m_windows.erase(it);
    }
    // Reported after the erase, so exists(label) is already false inside the listener.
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
    // Runs after the erase, so it fires only once no window is left.
    if (m_windows.empty() && m_last_window_listener) {
        m_last_window_listener();
    }
}

// New-window actions and responses the view cannot display are ignored. Other decision types
// besides navigation keep WebKit's default handling. A navigation is used only when PageHost
// allows the address; otherwise it is ignored and only its origin is logged.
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
        // FALSE leaves an ordinary displayable response to WebKit's default handling.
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
    // TRUE because every navigation decision has been taken here, one way or the other.
    return TRUE;
}

gboolean WindowManager::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // The page uses no device, location, notification or clipboard-read permission.
    webkit_permission_request_deny(request);
    return TRUE;
}

// Giving no new view refuses each request from the page to open another window.
GtkWidget* WindowManager::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// TRUE suppresses the default menu. With developer extras on, FALSE lets WebKit show it.
gboolean WindowManager::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                        gpointer data) {
    // The page's own menus only; the developer menu stays in developer builds.
    return static_cast<Record*>(data)->owner->m_pages.options().developer_extras ? FALSE : TRUE;
}

void WindowManager::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
    auto* record = static_cast<Record*>(data);
    // Example: an ended process whose reason is neither crashed nor the memory limit is logged as
    // "was ended".
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    // Reloads happen at counts 0, 1 and 2, which brings the count to 3. The fourth termination
    // only logs, and the page stays down.
    if (record->reloads >= k_max_page_reloads) {
        tamri::core_logger()->error("[window] The page's web process {} again; not reloading", why);
        return;
    }
    ++record->reloads;
    tamri::core_logger()->warn("[window] The page's web process {}; reloading the page", why);
    webkit_web_view_load_uri(view, record->owner->m_pages.page_address(record->config.url).c_str());
}

// TRUE from the guard stops the delete and keeps the window. Otherwise close_requested is
// reported, and FALSE lets GTK destroy the window, which runs on_destroy.
gboolean WindowManager::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<Record*>(data);
    if (record->owner->keep_on_close_request(record->config.label)) {
        return TRUE;
    }
    record->owner->report(record->config.label, WindowEvent::close_requested);
    return FALSE;
}

// Every destruction reaches forget() here: close(), a close by the window manager, or anything
// else that destroys the window.
void WindowManager::on_destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<Record*>(data);
    record->owner->forget(record);
}

// Configure events also arrive for moves. Only a change of size reports resized.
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
    // A maximize can also change the size, so the listener may receive resized from here and from
    // on_configure for the same change.
    if ((event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0) {
        record->owner->report(record->config.label, WindowEvent::resized);
    }
    return FALSE;
}

} // namespace viewhost
