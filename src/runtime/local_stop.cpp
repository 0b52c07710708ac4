// The stop, the force stop, the exit monitor and the status sync of the sing-box child.
#include <chrono>

#include "account/settings.h"
#include "common/clock.h"
#include "common/logging.h"
#include "common/tasks.h"
#include "lib/vpn_services.h"
#include "runtime/control_api.h"
#include "runtime/local_runtime.h"
#include "runtime/runtime_record.h"

namespace tamri {

namespace {

std::shared_ptr<ChildProcess> take_child(PoisonableMutex<std::shared_ptr<ChildProcess>>& slot,
                                         bool& poisoned) {
    auto guard = slot.lock();
    if (guard.poisoned()) {
        poisoned = true;
        return nullptr;
    }
    return std::exchange(*guard, nullptr);
}

std::string exit_detail(const ExitStatus& status) {
    return status.code ? "sing-box exited with code=Some(" + std::to_string(*status.code) + ")"
                       : std::string("sing-box exited with code=None");
}

} // namespace

void reset_traffic_totals(BridgeState& state) {
    auto guard = state.last_traffic.lock();
    if (!guard.poisoned()) {
        *guard = TrafficSnapshot{0, 0, now_ms()};
    }
}

std::string disconnecting_detail(const App& app) {
    const auto settings = load_settings(app);
    const Language language = settings ? settings->language : Language::en_us;
    switch (language) {
    case Language::zh_cn:
        return "正在断开连接...";
    case Language::ru_ru:
        return "Отключение...";
    case Language::en_us:
        break;
    }
    return "Disconnecting...";
}

bool is_local_runtime_process_running(BridgeState& state) {
    auto guard = state.vpn_process.lock();
    if (guard.poisoned() || !*guard) {
        return false;
    }
    auto status = (*guard)->try_wait();
    return status && !*status;
}

VoidResult force_stop_local_runtime(App& app) {
    bool poisoned = false;
    std::shared_ptr<ChildProcess> child = take_child(app.state.vpn_process, poisoned);
    if (poisoned) {
        return fail(bridge_state_lock_error(k_label_vpn_process));
    }
    // A start that is still launching its child (only possible while a quit overrides the
    // guard) loses it too.
    bool launching_poisoned = false;
    std::shared_ptr<ChildProcess> launching = take_child(app.state.vpn_launching_process, launching_poisoned);
    if (launching && launching == child) {
        launching.reset();
    }
    if (!child && !launching) {
        return {};
    }
    for (const auto& target : {child, launching}) {
        if (!target) {
            continue;
        }
        const unsigned pid = target->pid();
        (void)target->kill();
        const auto killed_at = std::chrono::steady_clock::now();
        for (;;) {
            auto status = target->try_wait();
            if (status && *status) {
                break;
            }
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::steady_clock::now() - killed_at);
            if (elapsed.count() > 6) {
                core_logger()->warn("[vpn] Failed to fully terminate sing-box process pid={}", pid);
                break;
            }
            sleep_ms(100);
        }
        remove_runtime_record(app, pid);
    }
    app.state.runtime_active.exchange(false);
    reset_traffic_totals(app.state);
    // Dropping the handles reaps a child that is still ending on a thread of its own.
    return {};
}

Result<json> stop_local_runtime(App& app, const std::shared_ptr<HttpClient>& http) {
    bool has_child = false;
    {
        auto guard = app.state.vpn_process.lock();
        if (guard.poisoned()) {
            return fail(bridge_state_lock_error(k_label_vpn_process));
        }
        has_child = static_cast<bool>(*guard);
    }
    if (!has_child) {
        // A sing-box that an earlier run of this client left behind is ours to end; one that
        // another program started is never signalled. Either way, a runtime that still answers
        // is not reported as stopped.
        (void)end_recorded_runtime(app);
        if (is_control_api_reachable(app, http)) {
            app.state.runtime_active.exchange(true);
            set_vpn_status_with_connected_at_ms(app, "connected", std::nullopt, std::nullopt);
            return fail(app_error("VPN_STOP_FAILED", "sing-box runtime is still running after stop"));
        }
        app.state.runtime_active.exchange(false);
        reset_traffic_totals(app.state);
        set_vpn_status_with_connected_at_ms(app, "disconnected", std::nullopt, std::nullopt);
        return current_vpn_status_value(app.state);
    }
    app.state.stop_requested.exchange(true);
    set_vpn_status_with_connected_at_ms(app, "connected", disconnecting_detail(app), std::nullopt);
    if (auto stopped = force_stop_local_runtime(app); !stopped) {
        return fail(std::move(stopped.error()));
    }
    app.state.stop_requested.exchange(false);
    set_vpn_status_with_connected_at_ms(app, "disconnected", std::nullopt, std::nullopt);
    return current_vpn_status_value(app.state);
}

void spawn_local_runtime_monitor(App& app, unsigned pid) {
    spawn_task("vpn_runtime_monitor", [&app, pid] {
        for (;;) {
            sleep_ms(500);
            std::optional<ExitStatus> ended;
            std::optional<std::string> question_failed;
            {
                auto guard = app.state.vpn_process.lock();
                if (guard.poisoned() || !*guard || (*guard)->pid() != pid) {
                    return;
                }
                auto status = (*guard)->try_wait();
                if (status && !*status) {
                    continue;
                }
                if (status) {
                    ended = **status;
                } else {
                    question_failed = status.error().message();
                }
                guard->reset();
            }
            remove_runtime_record(app, pid);
            app.state.runtime_active.exchange(false);
            reset_traffic_totals(app.state);
            const bool stop_was_requested = app.state.stop_requested.exchange(false);
            if (stop_was_requested) {
                set_vpn_status_with_connected_at_ms(app, "disconnected", std::nullopt, std::nullopt);
            } else if (question_failed) {
                set_vpn_status_with_connected_at_ms(app, "error", *question_failed, std::nullopt);
            } else if (ended->success()) {
                set_vpn_status_with_connected_at_ms(app, "disconnected", std::nullopt, std::nullopt);
            } else {
                set_vpn_status_with_connected_at_ms(app, "error", exit_detail(*ended), std::nullopt);
            }
            return;
        }
    });
}

Result<json> sync_local_runtime_status(App& app, const std::shared_ptr<HttpClient>& http) {
    if (is_local_runtime_process_running(app.state) || is_control_api_reachable(app, http)) {
        app.state.runtime_active.exchange(true);
        set_vpn_status_with_connected_at_ms(app, "connected", std::nullopt, std::nullopt);
    } else if (app.state.runtime_active.load()) {
        app.state.runtime_active.exchange(false);
        reset_traffic_totals(app.state);
        set_vpn_status_with_connected_at_ms(app, "disconnected", std::nullopt, std::nullopt);
    }
    return current_vpn_status_value(app.state);
}

} // namespace tamri
