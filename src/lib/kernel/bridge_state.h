#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/http_client.h"
#include "common/poisonable_mutex.h"
#include "lib/kernel/running_config.h"

namespace tamri {

// How a close that waited for the page ended.
enum class PageCloseAnswer { answered, timed_out };

// The close of the main window that waits for its page (lib/page_close.h). `waiting` and `then`
// are written under `mutex`, on which the time-out task sleeps.
struct PageCloseWait {
    std::mutex mutex;
    std::condition_variable settled;
    bool waiting = false;
    std::uint64_t round = 0;
    std::function<void(PageCloseAnswer)> then;
    // How long the page may take; tests shorten it.
    std::chrono::milliseconds limit{3000};
};

class ChildProcess;

// Where the VPN stands, as the window and the tray show it.
enum class VpnState { disconnected, connecting, connected, error };

// The texts the page reads under "state": "disconnected", "connecting", "connected", "error".
// Any thread.
std::string_view to_text(VpnState state);
// The state of one of those texts (compared exactly); none for any other text. Any thread.
std::optional<VpnState> vpn_state_from_text(std::string_view text);

// The VPN status shown in the window and the tray.
struct VpnStatusSnapshot {
    VpnState state = VpnState::disconnected;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> connected_at_ms; // only with VpnState::connected

    bool operator==(const VpnStatusSnapshot&) const = default;
};

// The last traffic totals read from sing-box.
struct TrafficSnapshot {
    std::uint64_t upload_total_bytes = 0;
    std::uint64_t download_total_bytes = 0;
    std::uint64_t ts_ms = 0;
};

// Whether the sing-box executable is being downloaded.
struct SingboxDownloadStatus {
    bool is_downloading = false;

    bool operator==(const SingboxDownloadStatus&) const = default;
};

// The tray's current menu, kept alive here; its content belongs to the tray.
using TrayMenuHandle = std::shared_ptr<void>;

// Labels of the locks whose poisoned state is reported as an error.
inline constexpr const char* k_label_startup_auto_refresh_consumed = "startupAutoRefreshConsumed";
inline constexpr const char* k_label_singbox_download = "singboxDownload";
inline constexpr const char* k_label_tray_refresh = "trayRefresh";
inline constexpr const char* k_label_vpn_process = "vpnProcess";

// The single process-wide state shared by bridge calls, listeners, tray handlers and
// background tasks. Each record has its own lock, held only for a copy, compare or
// replace, never across a network wait, an event or a hop to the GUI thread. The flags are
// changed with sequentially consistent exchanges, so a test-and-set is one step.
// Created once at start-up and never destroyed.
struct BridgeState {
    // Builds the shared HTTP client with the defaults (system CAs only).
    BridgeState();
    explicit BridgeState(std::shared_ptr<HttpClient> client);
    BridgeState(const BridgeState&) = delete;
    BridgeState& operator=(const BridgeState&) = delete;

    std::shared_ptr<HttpClient> http_client;
    PoisonableMutex<bool> startup_auto_refresh_consumed{false};
    PoisonableMutex<SingboxDownloadStatus> singbox_download;
    PoisonableMutex<std::optional<TrayMenuHandle>> tray_menu;
    // Serialises tray redraws. It holds what the attached menu was built from (its language and
    // node list, as the tray module writes it; empty before the first menu): a redraw builds the
    // menu anew only when that changes, and otherwise updates the items in place.
    PoisonableMutex<std::string> tray_refresh;
    PoisonableMutex<VpnStatusSnapshot> vpn_status;
    // The stamp of the stored status: each stored change takes the next one while it holds
    // the status lock, so stamps follow the order of the stored changes.
    std::atomic<std::uint64_t> vpn_status_stamp{0};
    // The newest stamp whose "vpn:onStatus" was handed to the event queue; an older one that
    // comes later is dropped, so the page never goes back to an older state.
    PoisonableMutex<std::uint64_t> vpn_status_emitted_stamp{0};
    PoisonableMutex<TrafficSnapshot> last_traffic;
    PoisonableMutex<std::shared_ptr<ChildProcess>> vpn_process;
    // The sing-box child of a start that is still under way (spawned, not yet stored in
    // vpn_process), so that a quit meanwhile can end it.
    PoisonableMutex<std::shared_ptr<ChildProcess>> vpn_launching_process;
    // The TUN link of the stored runtime (index 0 while none is known), and whether that
    // runtime was seen serving the running choice: an own one once its start read its
    // selectors back, an adopted one only after a read-back of its own.
    struct RuntimeTunnel {
        unsigned index = 0;
        std::string name;
        bool serving = false;
        // Its control API has not answered for a while: "error" until it answers again.
        bool unanswered = false;
    };
    PoisonableMutex<RuntimeTunnel> vpn_tunnel;
    // What the runtime of `runtime_generation` was rendered for, and what its selectors serve
    // now; read only while `runtime_active` is set and the generations agree.
    PoisonableMutex<std::optional<RunningConfiguration>> running_config;
    // Counts the starts (fresh and adopted): work bound to one runtime, such as its selector
    // switches, ends when a later start has taken its place.
    std::atomic<std::uint64_t> runtime_generation{0};
    std::atomic<bool> operation_in_progress{false};
    std::atomic<bool> tray_toggle_busy{false};
    std::atomic<bool> runtime_active{false};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> quitting{false};
    std::atomic<bool> close_to_tray_pending{false};
    std::atomic<bool> window_create_pending{false};
    // The tray's "Enable VPN" while signed out built the window anew: its page says why its
    // sign-in screen shows (told once, with the start-up refresh flag).
    std::atomic<bool> sign_in_to_connect{false};
    // A close of the main window that waits for its page to finish first (page_close.h).
    PageCloseWait page_close;
};

} // namespace tamri
