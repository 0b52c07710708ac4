#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>

#include <gtk/gtk.h>

#include "viewhost/manifest.h"
#include "viewhost/page_host.h"
#include "viewhost/tray.h"
#include "viewhost/window_manager.h"

// Our web-view application framework over GTK 3 and WebKitGTK: a GtkApplication with a
// single running instance per user session (a second start hands over over D-Bus and ends),
// managed state, the windows of the manifest, one command channel for the pages, events to
// every page, tray icons, and an exit policy that the application decides. The object lives
// until the process ends.
namespace viewhost {

// Shows a modal error message box with `title` and `text` and returns once the user closed it;
// returns false at once when no display is open. GUI thread.
bool show_error_message(const std::string& title, const std::string& text);

struct ExitRequest {
    int code = 0;
    bool last_window_closed = false; // raised because the last window was destroyed
};

class Application {
public:
    // Creates the application object and makes the calling thread the GUI thread.
    explicit Application(const std::string& identifier);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Builder steps; call before run().
    template <class T> void manage(T& state) { m_state[std::type_index(typeid(T))] = &state; }
    template <class T> T& state() const { return *static_cast<T*>(m_state.at(std::type_index(typeid(T)))); }
    // In the running instance, on the GUI thread, for every later start of the program.
    void on_second_instance(std::function<void()> callback) { m_second_instance = std::move(callback); }
    // Once, on the GUI thread, as soon as this process is the primary instance (the
    // single-instance hand-over is done), before any page or window exists.
    void on_primary(std::function<void()> callback) { m_primary = std::move(callback); }
    // Once, on the GUI thread, after the manifest's windows have been created.
    void on_setup(std::function<void()> callback) { m_setup = std::move(callback); }
    void on_menu_event(TrayRegistry::MenuListener listener) { m_menu_listener = std::move(listener); }
    void on_window_event(WindowListener listener) { m_window_listener = std::move(listener); }
    // On the GUI thread, when the window manager asks to close a window; see CloseGuard.
    void on_close_request(CloseGuard guard) { m_close_guard = std::move(guard); }
    void on_command(CommandHandler handler) { m_command_handler = std::move(handler); }
    // SIGTERM, SIGINT and SIGHUP; without a callback they ask for exit code 0.
    void on_termination_signal(std::function<void()> callback) { m_termination = std::move(callback); }
    // The X display connection was lost (the X server ended or dropped us). The callback runs on
    // the GUI thread, where nothing of GTK or the display may be touched any more; the process
    // ends with exit code 1 when it returns. Without a callback the process ends at once.
    void on_display_lost(std::function<void()> callback) { m_display_lost = std::move(callback); }

    // Opens the display and takes the context and the page options. The error is the reason.
    std::expected<void, std::string> build(AppContext context, PageHostOptions options);

    // Runs the event loop until the application exits; gives the exit code. The handler sees
    // every exit request and gives true to prevent it. A second instance returns at once.
    int run(std::function<bool(const ExitRequest&)> exit_handler);

    // Asks to exit with a code, through the exit handler. Any thread.
    void exit(int code);
    // Sends an event to every own page. Any thread.
    void emit(const std::string& event, const std::string& payload_json);

    // GUI thread only; valid once the application has started.
    WindowManager& windows() { return *m_windows; }
    TrayRegistry& tray() { return m_tray; }
    const AppContext& context() const { return m_context; }
    bool started() const { return m_windows != nullptr; }

private:
    static void on_startup(GApplication*, gpointer self);
    static void on_activate(GApplication*, gpointer self);
    static gboolean on_signal(gpointer self);
    void watch_display_connection();
    void request_exit(const ExitRequest& request);

    GtkApplication* m_gtk = nullptr;
    AppContext m_context;
    PageHostOptions m_page_options;
    std::unique_ptr<PageHost> m_pages;
    std::unique_ptr<WindowManager> m_windows;
    TrayRegistry m_tray;
    std::unordered_map<std::type_index, void*> m_state;
    std::function<void()> m_second_instance;
    std::function<void()> m_primary;
    std::function<void()> m_setup;
    TrayRegistry::MenuListener m_menu_listener;
    WindowListener m_window_listener;
    CloseGuard m_close_guard;
    CommandHandler m_command_handler;
    std::function<void()> m_termination;
    std::function<void()> m_display_lost;
    std::function<bool(const ExitRequest&)> m_exit_handler;
    bool m_activated = false;
    bool m_exiting = false;
    int m_exit_code = 0;
};

} // namespace viewhost
