#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "viewhost/bridge_endpoint.h"
#include "viewhost/manifest.h"
#include "viewhost/page_host.h"

// The registry of the application's windows, each holding one web view with an own page,
// looked up by label: building a window and its view from the manifest, the view's policies
// (navigation, new windows, permissions, downloads, context menu, a web process that died),
// the window operations and the window events. The view's pages reach the application through
// the bridge endpoint (bridge_endpoint.h); an undecorated window moves and resizes through
// window_drag.h. GUI thread only. Window operations give the framework's error text, "window
// not found" when no window carries the label.
namespace viewhost {

enum class WindowEvent {
    resized,         // the size or the maximized state changed
    close_requested, // by the window manager or by close(); the window is then destroyed
    destroyed,
};

using WindowListener = std::function<void(const std::string& label, WindowEvent event)>;

// Asked when the window manager asks to close a window; true keeps the window for now (the
// application closes it later with close()).
using CloseGuard = std::function<bool(const std::string& label)>;

class WindowManager {
public:
    WindowManager(GtkApplication* application, PageHost& pages);
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    ~WindowManager();

    void set_window_listener(WindowListener listener) { m_window_listener = std::move(listener); }
    void set_close_guard(CloseGuard guard) { m_close_guard = std::move(guard); }
    void set_command_handler(CommandHandler handler) { m_bridge.set_command_handler(std::move(handler)); }
    // Called when the last window has been destroyed.
    void set_last_window_listener(std::function<void()> listener) {
        m_last_window_listener = std::move(listener);
    }

    // Builds the window and its web view from a manifest entry and loads its page; shows it
    // only when the entry says visible. Succeeds at once when the label exists.
    std::expected<void, std::string> create(const WindowConfig& config);

    bool exists(const std::string& label) const;
    std::size_t count() const { return m_windows.size(); }

    std::expected<void, std::string> minimize(const std::string& label);
    std::expected<bool, std::string> is_minimized(const std::string& label);
    std::expected<void, std::string> unminimize(const std::string& label);
    std::expected<bool, std::string> is_maximized(const std::string& label);
    std::expected<void, std::string> maximize(const std::string& label);
    std::expected<void, std::string> unmaximize(const std::string& label);
    std::expected<void, std::string> show(const std::string& label);
    std::expected<void, std::string> focus(const std::string& label);
    // Reports close_requested, then destroys the window and its web view.
    std::expected<void, std::string> close(const std::string& label);

    // Sends an event to the page of every window that shows an own page.
    void emit(const std::string& event, const std::string& payload_json);

private:
    struct Record;

    Record* find(const std::string& label) const;
    template <class F>
    auto on_window(const std::string& label, F operation)
        -> std::expected<std::invoke_result_t<F, GtkWindow*>, std::string>;
    void report(const std::string& label, WindowEvent event);
    bool keep_on_close_request(const std::string& label);
    void disconnect(Record& record);
    void forget(Record* record);

    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer record);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer record);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer record);
    static void on_destroy(GtkWidget*, gpointer record);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer record);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer record);

    GtkApplication* m_application;
    PageHost& m_pages;
    std::map<std::string, std::unique_ptr<Record>> m_windows;
    WindowListener m_window_listener;
    CloseGuard m_close_guard;
    std::function<void()> m_last_window_listener;
    // Last: it asks the registry for a window's own commands, so it starts after the registry
    // and ends before it.
    BridgeEndpoint m_bridge;
};

} // namespace viewhost
