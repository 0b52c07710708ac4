#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/build_settings.h"
#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/bridge_state.h"

namespace tamri {

using json = nlohmann::json;

class PasswordStore;
class RuntimePlatform;
struct ConfigRenderer;

// The per-user directories of the application.
struct AppPaths {
    std::filesystem::path data_dir;  // store files and the sing-box runtime directory
    std::filesystem::path cache_dir; // avatar pictures
    std::filesystem::path log_dir;
    std::filesystem::path resource_dir; // the application's resources (tray pictures); empty when unknown
};

// The directories under $XDG_DATA_HOME and $XDG_CACHE_HOME named after the application.
AppPaths default_app_paths();

// Sends named events with a JSON payload to every web view of the application.
// Callable from any thread; a failure to send is ignored.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(const std::string& event, const json& payload) = 0;
};

// The windows of the application, reached by label. Implementations hop to the GUI thread
// themselves; questions wait for the answer, commands do not. A failure is the framework's
// error text. Callable from any thread but never from the exit path.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual bool exists(const std::string& label) = 0;
    virtual std::expected<void, std::string> minimize(const std::string& label) = 0;
    virtual std::expected<bool, std::string> is_minimized(const std::string& label) = 0;
    virtual std::expected<void, std::string> unminimize(const std::string& label) = 0;
    virtual std::expected<bool, std::string> is_maximized(const std::string& label) = 0;
    virtual std::expected<void, std::string> maximize(const std::string& label) = 0;
    virtual std::expected<void, std::string> unmaximize(const std::string& label) = 0;
    virtual std::expected<void, std::string> show(const std::string& label) = 0;
    virtual std::expected<void, std::string> focus(const std::string& label) = 0;
    virtual std::expected<void, std::string> close(const std::string& label) = 0;
    // Builds the main window again from the manifest's entry, hidden.
    virtual std::expected<void, std::string> create_main_window() = 0;
    // Whether the manifest has a window entry with this label.
    virtual bool has_window_config(const std::string& label) { return label == "main"; }
    // Unminimizes the window when it is minimized, shows it and gives it the focus, each step
    // tried even when the one before failed; false when there is no such window. A host whose
    // window operations hop to the GUI thread does all of it in one hop.
    virtual bool reveal(const std::string& label) {
        if (!exists(label)) {
            return false;
        }
        const auto minimized = is_minimized(label);
        if (minimized && *minimized) {
            (void)unminimize(label);
        }
        (void)show(label);
        (void)focus(label);
        return true;
    }
};

class TrayPort;

// The application handle that every channel handler, listener and task receives.
struct App {
    BridgeState& state;
    BuildSettings settings;
    AppPaths paths;
    EventSink* events = nullptr;
    WindowHost* windows = nullptr;
    TrayPort* tray = nullptr; // none where the process shows no tray (tools, tests)
    // Asks the application's event loop to end with an exit code; callable from any thread.
    std::function<void(int)> request_exit = nullptr;
    // Where the account password is kept (the desktop's Secret Service in the application);
    // none fails every password operation.
    PasswordStore* passwords = nullptr;
    // The configuration render and write; none takes the build's own (config_renderer.h).
    const ConfigRenderer* renderer = nullptr;
    // The tray's redraw, for the status setter, which sits below the tray: a status change
    // redraws the icon. Set before any status change (the tray sets its own when it creates its
    // icon; a process without a tray may set it to have the failed redraw logged); none redraws
    // nothing.
    std::function<VoidResult(App&)> redraw_tray = nullptr;
    // The VPN runtime of the platform this process runs on, over which every VPN operation and
    // status sync runs: the one the composition root attaches (runtime/default_platform.h);
    // none refuses every VPN operation.
    RuntimePlatform* runtime_platform = nullptr;
    // Whether the listener on the other end of a control connection may receive the control
    // API's secret, asked before a control request sends a byte: for a privileged runtime
    // (settings.privileged_runtime) that it is that runtime's own (root's on macOS, the VPN
    // service's process on Windows), for a runtime of the user's that it is this client's
    // sing-box. Filled by the composition root with the platform's check. None trusts no
    // privileged listener, and every listener of a user's runtime. Any thread.
    std::function<bool(const App&, const ConnectionEnds&)> control_listener_check = nullptr;

    void emit(const std::string& event, const json& payload) const {
        if (events != nullptr) {
            events->emit(event, payload);
        }
    }
};

} // namespace tamri
