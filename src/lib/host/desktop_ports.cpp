/*
 * Adapts the desktop framework's application to the core's event, window and tray interfaces.
 * Window calls run on the GUI thread through call_on_main and wait for their answer; until the
 * application has started they report "window not found". A tray call made on the GUI thread acts
 * at once and returns the framework's result. From other threads it is posted to the GUI thread
 * and reports success at once; a later failure is either dropped or only logged. The tray keeps
 * its own set of icon ids under a mutex, so existence questions, duplicate checks and removals are
 * answered on any thread without waiting for the GUI thread.
 */
#include "lib/host/desktop_ports.h"

#include "common/gobject_ptr.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/tasks.h"
#include "common/text.h"
#include "lib/kernel/main_window.h"
#include "viewhost/main_thread.h"
#include "viewhost/tray_presence.h"

namespace tamri {

namespace {

using viewhost::call_on_main;

constexpr const char* k_not_found = "window not found";

// Runs a window operation on the GUI thread; before start-up no window exists.
template <class R, class F>
std::expected<R, std::string> on_windows(viewhost::Application& application, F operation) {
    // The lambda captures the operation and the label by reference. That holds because
    // call_on_main returns the lambda's own result, so the lambda has run before on_windows
    // returns.
    return call_on_main([&]() -> std::expected<R, std::string> {
        // Checked on the GUI thread, so windows() is never reached before start-up; callers get
        // k_not_found, the same text that is mapped as a missing window.
        if (!application.started()) {
            return std::unexpected(k_not_found);
        }
        return operation(application.windows());
    });
}

// A tray change: at once on the GUI thread, else queued for it.
template <class F> void on_tray(viewhost::Application& application, F change) {
    // On the GUI thread the change runs before the call returns. Elsewhere it is queued and the
    // caller never waits, so the change takes effect later.
    if (viewhost::on_main_thread()) {
        change(application.tray());
        return;
    }
    // The change is moved into the posted task, but the application is held by reference, so the
    // application must outlive every queued tray change.
    post_to_main([&application, change = std::move(change)]() mutable { change(application.tray()); });
}

// Copies the spec's id, icon, tooltip and menu into the framework's options. The copy lets a
// posted creation carry its own data after the caller's spec is gone.
viewhost::TrayIconOptions options_of(const TrayIconSpec& spec) {
    return viewhost::TrayIconOptions{spec.id, spec.icon, spec.tooltip, spec.menu};
}

} // namespace

void DesktopEvents::emit(const std::string& event, const json& payload) {
    // The payload is serialized to compact JSON text on the calling thread before the framework
    // queues the event.
    m_application.emit(event, dump_compact(payload));
}

bool DesktopWindows::exists(const std::string& label) {
    // Before start-up, and for an unknown label, this answers false rather than an error.
    return call_on_main([&] { return m_application.started() && m_application.windows().exists(label); });
}

std::expected<void, std::string> DesktopWindows::minimize(const std::string& label) {
    return on_windows<void>(m_application, [&](viewhost::WindowManager& w) { return w.minimize(label); });
}

std::expected<bool, std::string> DesktopWindows::is_minimized(const std::string& label) {
    return on_windows<bool>(m_application, [&](viewhost::WindowManager& w) { return w.is_minimized(label); });
}

std::expected<void, std::string> DesktopWindows::unminimize(const std::string& label) {
    return on_windows<void>(m_application, [&](viewhost::WindowManager& w) { return w.unminimize(label); });
}

std::expected<bool, std::string> DesktopWindows::is_maximized(const std::string& label) {
    return on_windows<bool>(m_application, [&](viewhost::WindowManager& w) { return w.is_maximized(label); });
}

std::expected<void, std::string> DesktopWindows::maximize(const std::string& label) {
    return on_windows<void>(m_application, [&](viewhost::WindowManager& w) { return w.maximize(label); });
}

std::expected<void, std::string> DesktopWindows::unmaximize(const std::string& label) {
    return on_windows<void>(m_application, [&](viewhost::WindowManager& w) { return w.unmaximize(label); });
}

std::expected<void, std::string> DesktopWindows::show(const std::string& label) {
    return on_windows<void>(m_application, [&](viewhost::WindowManager& w) { return w.show(label); });
}

std::expected<void, std::string> DesktopWindows::focus(const std::string& label) {
    return on_windows<void>(m_application, [&](viewhost::WindowManager& w) { return w.focus(label); });
}

std::expected<void, std::string> DesktopWindows::close(const std::string& label) {
    return on_windows<void>(m_application, [&](viewhost::WindowManager& w) { return w.close(label); });
}

std::expected<void, std::string> DesktopWindows::create_main_window() {
    return on_windows<void>(m_application,
                            [&](viewhost::WindowManager& w) -> std::expected<void, std::string> {
                                // The main window's settings come from the application's config.
                                // Without an entry for k_main_window_label nothing is created, and
                                // the caller gets that reason as the error.
                                const viewhost::WindowConfig* config =
                                    m_application.context().config.find_window(k_main_window_label);
                                if (config == nullptr) {
                                    return std::unexpected("the manifest has no window main");
                                }
                                return w.create(*config);
                            });
}

bool DesktopWindows::reveal(const std::string& label) {
    // One hop: the window cannot go between the question and the steps, and a reveal asked
    // from a task waits for the GUI thread once rather than at every step.
    return call_on_main([&] {
        // A window that is absent, or not yet started, is not an error here: the caller just
        // learns false.
        if (!m_application.started() || !m_application.windows().exists(label)) {
            return false;
        }
        viewhost::WindowManager& windows = m_application.windows();
        // The window is unminimized only when the query succeeded and said yes. A failed query
        // falls through to show and focus. Their errors are dropped too, so the answer is true
        // whenever the window existed.
        const auto minimized = windows.is_minimized(label);
        if (minimized && *minimized) {
            (void)windows.unminimize(label);
        }
        (void)windows.show(label);
        (void)windows.focus(label);
        return true;
    });
}

bool DesktopWindows::has_window_config(const std::string& label) {
    // The context does not change once the application is built.
    return m_application.context().config.find_window(label) != nullptr;
}

bool DesktopTray::exists(const std::string& id) {
    // Answered from the local set, not from the framework. An icon whose creation is still queued
    // already counts as existing, and one removed but not yet hidden no longer does.
    std::lock_guard lock(m_ids_mutex);
    return m_ids.contains(id);
}

bool DesktopTray::is_reachable(const std::string& id) {
    // Both the local record and the framework's reachability check must hold; a queued icon counts
    // as existing but can still fail the second test.
    return exists(id) && viewhost::tray_icon_reachable();
}

bool DesktopTray::on_gui_thread() {
    return viewhost::on_main_thread();
}

std::expected<void, std::string> DesktopTray::load_image(const std::filesystem::path& path) {
    g_autoptr(GError) error = nullptr;
    // Loads the picture only to test that it can be read. Nothing is kept, and the error text
    // becomes the failure reason.
    const auto image = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(path.c_str(), &error));
    if (!image) {
        return std::unexpected(error != nullptr && error->message != nullptr
                                   ? utf8_lossy(error->message)
                                   : "the picture could not be loaded");
    }
    return {};
}

std::expected<TrayMenuHandle, std::string> DesktopTray::create(const TrayIconSpec& spec) {
    // On the GUI thread the icon is created directly, and its id is recorded only on success, so a
    // failed create leaves no id behind.
    if (viewhost::on_main_thread()) {
        auto created = m_application.tray().create(options_of(spec));
        if (created) {
            std::lock_guard lock(m_ids_mutex);
            m_ids.insert(spec.id);
        }
        return created;
    }
    {
        std::lock_guard lock(m_ids_mutex);
        // Off the GUI thread the id is reserved before posting. A second create for the same id
        // therefore fails at once, even while the first is still queued: two tasks creating "main"
        // give the second one the "exists already" error.
        if (!m_ids.insert(spec.id).second) {
            return std::unexpected("a tray icon with the identifier " + spec.id + " exists already");
        }
    }
    post_to_main([this, options = options_of(spec)] {
        {
            // Removed before the GUI thread got to it: the quit came first.
            std::lock_guard lock(m_ids_mutex);
            if (!m_ids.contains(options.id)) {
                return;
            }
        }
        if (auto created = m_application.tray().create(options); !created) {
            {
                std::lock_guard lock(m_ids_mutex);
                // On failure the reservation is dropped so that a later create can try again. The
                // caller already got success, so this failure only reaches the log.
                m_ids.erase(options.id);
            }
            core_logger()->warn(
                "[tray] Failed to initialize tray: {}",
                debug_form(app_error("TRAY_INITIALIZE_FAILED", "Failed to initialize tray icon",
                                     json{{"reason", created.error()}})));
        }
    });
    // An empty handle, because the framework's handle is not known until the GUI thread runs the
    // creation.
    return TrayMenuHandle{};
}

std::expected<void, std::string> DesktopTray::set_icon(const std::string& id,
                                                       const std::filesystem::path& icon) {
    if (viewhost::on_main_thread()) {
        // Only on the GUI thread does the caller see the framework's own result, including an
        // error for an unknown id.
        return m_application.tray().set_icon(id, icon);
    }
    // The id and icon are captured by value, because the caller's references may be gone when the
    // queued change runs. The change's result is discarded.
    on_tray(m_application, [id, icon](viewhost::TrayRegistry& tray) { (void)tray.set_icon(id, icon); });
    return {};
}

std::expected<void, std::string> DesktopTray::set_tooltip(const std::string& id, const std::string& tooltip) {
    if (viewhost::on_main_thread()) {
        return m_application.tray().set_tooltip(id, tooltip);
    }
    on_tray(m_application,
            [id, tooltip](viewhost::TrayRegistry& tray) { (void)tray.set_tooltip(id, tooltip); });
    return {};
}

std::expected<TrayMenuHandle, std::string> DesktopTray::set_menu(const std::string& id,
                                                                 const std::vector<MenuEntry>& menu) {
    if (viewhost::on_main_thread()) {
        return m_application.tray().set_menu(id, menu);
    }
    on_tray(m_application, [id, menu](viewhost::TrayRegistry& tray) { (void)tray.set_menu(id, menu); });
    // Off the GUI thread the caller gets an empty handle, not the handle the framework returns
    // when the queued change runs.
    return TrayMenuHandle{};
}

std::expected<TrayMenuHandle, std::string> DesktopTray::update_menu(const std::string& id,
                                                                    const std::vector<MenuEntry>& menu) {
    if (viewhost::on_main_thread()) {
        return m_application.tray().update_menu(id, menu);
    }
    on_tray(m_application, [id, menu](viewhost::TrayRegistry& tray) { (void)tray.update_menu(id, menu); });
    return TrayMenuHandle{};
}

bool DesktopTray::remove_and_hide(const std::string& id) {
    bool existed = false;
    {
        std::lock_guard lock(m_ids_mutex);
        // The id leaves the set at once, so exists turns false immediately. A creation still
        // queued finds the id gone and does nothing.
        existed = m_ids.erase(id) > 0;
    }
    // The hide is asked of the framework even when the id was not in the set; the return value
    // reports only the local record.
    on_tray(m_application, [id](viewhost::TrayRegistry& tray) { (void)tray.remove_and_hide(id); });
    return existed;
}

} // namespace tamri
