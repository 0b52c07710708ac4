#pragma once

#include <mutex>
#include <set>

#include "lib/kernel/app.h"
#include "lib/kernel/tray_port.h"
#include "viewhost/application.h"

// The core's window, event and tray interfaces over the desktop framework. Window questions
// and commands from task threads hop to the GUI thread and wait there (never on the exit path);
// events, and tray changes from task threads, are queued and never wait.
namespace tamri {

class DesktopEvents final : public EventSink {
public:
    explicit DesktopEvents(viewhost::Application& application) : m_application(application) {}
    void emit(const std::string& event, const json& payload) override;

private:
    viewhost::Application& m_application;
};

class DesktopWindows final : public WindowHost {
public:
    explicit DesktopWindows(viewhost::Application& application) : m_application(application) {}
    bool exists(const std::string& label) override;
    std::expected<void, std::string> minimize(const std::string& label) override;
    std::expected<bool, std::string> is_minimized(const std::string& label) override;
    std::expected<void, std::string> unminimize(const std::string& label) override;
    std::expected<bool, std::string> is_maximized(const std::string& label) override;
    std::expected<void, std::string> maximize(const std::string& label) override;
    std::expected<void, std::string> unmaximize(const std::string& label) override;
    std::expected<void, std::string> show(const std::string& label) override;
    std::expected<void, std::string> focus(const std::string& label) override;
    std::expected<void, std::string> close(const std::string& label) override;
    std::expected<void, std::string> create_main_window() override;
    bool has_window_config(const std::string& label) override;
    bool reveal(const std::string& label) override;

private:
    viewhost::Application& m_application;
};

class DesktopTray final : public TrayPort {
public:
    explicit DesktopTray(viewhost::Application& application) : m_application(application) {}
    bool exists(const std::string& id) override;
    bool is_reachable(const std::string& id) override;
    bool on_gui_thread() override;
    std::expected<void, std::string> load_image(const std::filesystem::path& path) override;
    std::expected<TrayMenuHandle, std::string> create(const TrayIconSpec& spec) override;
    std::expected<void, std::string> set_icon(const std::string& id,
                                              const std::filesystem::path& icon) override;
    std::expected<void, std::string> set_tooltip(const std::string& id, const std::string& tooltip) override;
    std::expected<TrayMenuHandle, std::string> set_menu(const std::string& id,
                                                        const std::vector<MenuEntry>& menu) override;
    std::expected<TrayMenuHandle, std::string> update_menu(const std::string& id,
                                                           const std::vector<MenuEntry>& menu) override;
    bool remove_and_hide(const std::string& id) override;

private:
    viewhost::Application& m_application;
    // The icons that exist or whose creation has been handed to the GUI thread.
    std::mutex m_ids_mutex;
    std::set<std::string> m_ids;
};

} // namespace tamri
