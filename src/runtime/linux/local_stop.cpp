// The stop, the force stop, the exit monitor and the status sync of the sing-box child.
#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <functional>

#include "account/settings.h"
#include "common/clock.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/process_stat.h"
#include "common/tasks.h"
#include "runtime/control_api.h"
#include "runtime/linux/local_runtime.h"
#include "runtime/linux/runtime_record.h"
#include "runtime/selector_switch.h"
#include "runtime/traffic_snapshot.h"
#include "runtime/vpn_status.h"
#include "singbox/config_write.h"
#include "singbox/runtime_layout.h"
#include "singbox/tun_identity.h"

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

std::function<void()>& monitor_hook() {
    static std::function<void()> hook;
    return hook;
}

// How long a lost link waits for the child's own end: a killed sing-box loses its link as the
// kernel closes its descriptors, a moment before its pidfd reports the exit.
constexpr int k_exit_after_lost_link_ms = 150;

std::string exit_detail(const ExitStatus& status) {
    return status.code ? "sing-box exited with code=Some(" + std::to_string(*status.code) + ")"
                       : std::string("sing-box exited with code=None");
}

// The link of the own child is gone: when the child is ending, its exit's text. The kernel
// states an ending process's exit status at once to a reader that may trace it; otherwise the
// pidfd is waited on for a short bound, and the exit, if it came, is collected by the caller.
// None while the child runs on (another program removed the link).
std::optional<std::string> ending_exit_detail(unsigned pid, const UniqueFd& pidfd) {
    const auto stat = read_process_stat(pid);
    if (stat && (stat->flags & k_process_exiting) == 0 && stat->state != 'Z') {
        return std::nullopt;
    }
    if (stat && stat->exit_code && *stat->exit_code != 0) {
        const int code = *stat->exit_code;
        return exit_detail(WIFSIGNALED(code) ? ExitStatus{std::nullopt, WTERMSIG(code)}
                                             : ExitStatus{WEXITSTATUS(code), std::nullopt});
    }
    pollfd exit{pidfd.get(), POLLIN, 0};
    while (::poll(&exit, 1, k_exit_after_lost_link_ms) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

} // namespace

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
        if (!end_child_process(*target)) {
            core_logger()->warn("[vpn] Failed to fully terminate sing-box process pid={}", pid);
        }
        remove_runtime_record(app, pid);
    }
    note_runtime_tunnel(app.state, std::nullopt, false);
    app.state.runtime_active.exchange(false);
    reset_traffic_snapshot(app.state);
    // Dropping the handles reaps a child that is still ending on a thread of its own.
    return {};
}

Result<json> stop_local_runtime(App& app, const std::shared_ptr<HttpClient>& http) {
    // A sing-box that an earlier run of this client left behind is ours to end; one that
    // another program started is never signalled.
    (void)adopt_recorded_local_runtime(app);
    bool has_child = false;
    {
        auto guard = app.state.vpn_process.lock();
        if (guard.poisoned()) {
            return fail(bridge_state_lock_error(k_label_vpn_process));
        }
        has_child = static_cast<bool>(*guard);
    }
    if (!has_child) {
        // Something that still holds the control port is not reported as stopped; nor is it
        // shown as this client's "connected": where its traffic goes is not this client's to
        // say. The look only connects: nothing, least of all the secret, is sent to it.
        if (control_port_in_use(http)) {
            return fail(app_error("VPN_STOP_FAILED", "sing-box runtime is still running after stop"));
        }
        set_vpn_status_runtime_ended(app, VpnState::disconnected, std::nullopt);
        return current_vpn_status_value(app.state);
    }
    app.state.stop_requested.exchange(true);
    set_vpn_status_stopping(app);
    TRY(force_stop_local_runtime(app));
    app.state.stop_requested.exchange(false);
    set_vpn_status_stopped(app);
    return current_vpn_status_value(app.state);
}

namespace {

// The state and status of a runtime taken out because its tunnel is gone; the caller holds the
// report mutex.
void report_lost_runtime(App& app, unsigned pid, const std::string& detail) {
    note_runtime_tunnel(app.state, std::nullopt, false);
    core_logger()->warn("[vpn] {}; ending sing-box pid={}", detail, pid);
    set_vpn_status_runtime_ended(app, VpnState::error, detail);
}

// The monitor's question to the control API: how often, within what limit, and how long
// sing-box may leave it unanswered before the status says so. On a loaded machine an answer
// comes a second or two late, never ten.
constexpr std::chrono::milliseconds k_question_period{3000};
// While it does not answer: asked more often, so that "connected" comes back soon after it does.
constexpr std::chrono::milliseconds k_unanswered_question_period{1000};
constexpr std::uint64_t k_question_timeout_ms = 1500;
constexpr std::chrono::milliseconds k_unanswered_bound{10000};
constexpr const char* k_unanswered_detail = "sing-box does not answer";

bool runtime_unanswered(BridgeState& state) {
    auto guard = state.vpn_tunnel.lock();
    return !guard.poisoned() && guard->unanswered;
}

void note_runtime_unanswered(BridgeState& state, bool unanswered) {
    auto guard = state.vpn_tunnel.lock();
    if (!guard.poisoned()) {
        guard->unanswered = unanswered;
    }
}

bool still_stored(BridgeState& state, const std::weak_ptr<ChildProcess>& watched) {
    const auto target = watched.lock();
    auto guard = state.vpn_process.lock();
    return !guard.poisoned() && target && *guard == target;
}

// Asks the control API of a serving runtime every few seconds. A sing-box that does not answer
// for the bound (stopped, or hung) is "error" with its own detail, but it is not ended: its
// rules keep the traffic in the tunnel, where ending it would let it go direct. Once it answers
// again and its selectors are read back serving the running choice, it is "connected" again.
// Ends with the child's end or once another child is stored.
void spawn_runtime_question(App& app, const std::weak_ptr<ChildProcess>& watched, UniqueFd pidfd) {
    auto ended = std::make_shared<UniqueFd>(std::move(pidfd));
    spawn_task("vpn_runtime_question", [&app, watched, ended] {
        using Clock = std::chrono::steady_clock;
        Clock::time_point last_answer = Clock::now();
        for (;;) {
            pollfd entry{ended->get(), POLLIN, 0};
            const auto period =
                runtime_unanswered(app.state) ? k_unanswered_question_period : k_question_period;
            const int ready = ::poll(&entry, 1, static_cast<int>(period.count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            // Its end is the exit monitor's to report.
            if (ready != 0 || !still_stored(app.state, watched)) {
                return;
            }
            const bool unanswered = runtime_unanswered(app.state);
            if (app.state.stop_requested.load() || (!unanswered && !stored_runtime_serving(app.state))) {
                last_answer = Clock::now();
                continue;
            }
            const RuntimeAnswer answer =
                ask_runtime_selectors(app, app.state.http_client, k_question_timeout_ms);
            if (answer != RuntimeAnswer::unanswered) {
                last_answer = Clock::now();
            }
            const bool turns_unanswered = !unanswered && answer == RuntimeAnswer::unanswered &&
                                          Clock::now() - last_answer >= k_unanswered_bound;
            const bool answers_again = unanswered && answer == RuntimeAnswer::serving;
            if (!turns_unanswered && !answers_again) {
                continue;
            }
            std::lock_guard report(runtime_report_mutex());
            if (!still_stored(app.state, watched) || app.state.stop_requested.load()) {
                return;
            }
            note_runtime_unanswered(app.state, turns_unanswered);
            if (turns_unanswered) {
                core_logger()->warn("[vpn] {} for {} s; its rules keep the traffic in the tunnel",
                                    k_unanswered_detail, k_unanswered_bound.count() / 1000);
                set_vpn_status_runtime_unanswered(app, k_unanswered_detail);
            } else {
                core_logger()->info("[vpn] sing-box answers again and serves the running choice");
                set_vpn_status_runtime_serving(app);
            }
        }
    });
}

void end_lost_child(App& app, ChildProcess& lost) {
    const unsigned pid = lost.pid();
    if (!end_child_process(lost)) {
        core_logger()->warn("[vpn] Failed to fully terminate sing-box process pid={}", pid);
    }
    remove_runtime_record(app, pid);
}

} // namespace

void end_lost_local_runtime(App& app, const std::string& detail) {
    std::shared_ptr<ChildProcess> lost;
    {
        std::lock_guard report(runtime_report_mutex());
        bool poisoned = false;
        lost = take_child(app.state.vpn_process, poisoned);
        // Without a stored child (its lock poisoned, or it ended meanwhile) the status still
        // leaves "connected": the runtime does not serve the tunnel.
        report_lost_runtime(app, lost ? lost->pid() : 0, detail);
    }
    if (lost) {
        end_lost_child(app, *lost);
    }
}

void set_runtime_monitor_hook_for_testing(std::function<void()> hook) {
    monitor_hook() = std::move(hook);
}

void spawn_local_runtime_monitor(App& app, const std::shared_ptr<ChildProcess>& child,
                                 std::shared_ptr<TunnelWatch> watch) {
    auto pidfd = std::make_shared<UniqueFd>(child->duplicate_process_fd());
    std::weak_ptr<ChildProcess> watched = child;
    const unsigned pid = child->pid();
    // An adopted runtime's exit code cannot be read: its lost link keeps the link's text.
    const bool exit_readable = !child->adopted();
    spawn_runtime_question(app, watched, child->duplicate_process_fd());
    spawn_task("vpn_runtime_monitor", [&app, watched, pidfd, watch = std::move(watch), pid, exit_readable] {
        // The first look at the tunnel is at once: an adopted runtime may have lost it already.
        bool look_now = watch != nullptr;
        for (;;) {
            // The pidfd turns readable at the end, the watch at any change of links, routes or
            // rules. The timeout only looks whether the child is still the stored one.
            pollfd entries[2] = {{pidfd->get(), POLLIN, 0}, {watch ? watch->fd() : -1, POLLIN, 0}};
            const int ready = look_now ? 0 : ::poll(entries, 2, pidfd->valid() ? 1000 : 500);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            const bool changed = look_now || (ready > 0 && entries[1].revents != 0);
            look_now = false;
            TunnelFault fault = changed && watch ? watch->look() : TunnelFault{};
            if (app.state.stop_requested.load()) {
                fault = {}; // a stop the client asked for takes the tunnel down
            }
            // Its link gone (not only down), sing-box may be ending: then the exit says what
            // happened.
            std::optional<std::string> exit_text;
            if (fault.loss == TunnelLoss::link && exit_readable && pidfd->valid() &&
                !tun_link_exists(watch->link())) {
                exit_text = ending_exit_detail(pid, *pidfd);
            }
            std::optional<ExitStatus> ended;
            std::optional<std::string> question_failed;
            std::shared_ptr<ChildProcess> lost;
            // Held from the look to the report: a start that stores its new child meanwhile
            // waits, so this report can never land after the new child's "connected".
            std::lock_guard report(runtime_report_mutex());
            {
                const auto target = watched.lock();
                auto guard = app.state.vpn_process.lock();
                if (guard.poisoned() || !target || *guard != target) {
                    return;
                }
                auto status = target->try_wait();
                if (status && !*status) {
                    if (fault.loss == TunnelLoss::none) {
                        continue;
                    }
                    // Traffic goes outside the tunnel while this runtime runs on: it is taken
                    // out now, so that its end below is not reported again.
                    lost = target;
                } else if (status) {
                    ended = **status;
                } else {
                    question_failed = status.error().message();
                }
                guard->reset();
            }
            if (monitor_hook()) {
                monitor_hook()();
            }
            if (lost) {
                report_lost_runtime(app, pid, exit_text.value_or(tunnel_fault_detail(fault, watch->link())));
                // Ending it may take up to the stop's bound.
                end_lost_child(app, *lost);
                return;
            }
            remove_runtime_record(app, pid);
            note_runtime_tunnel(app.state, std::nullopt, false);
            const bool stop_was_requested = app.state.stop_requested.exchange(false);
            if (stop_was_requested) {
                set_vpn_status_runtime_ended(app, VpnState::disconnected, std::nullopt);
            } else if (question_failed) {
                set_vpn_status_runtime_ended(app, VpnState::error, *question_failed);
            } else {
                // Only a stop the client asked for ends "disconnected": any other end (code 0
                // after another program's SIGTERM included) left the traffic outside the tunnel.
                set_vpn_status_runtime_ended(app, VpnState::error, exit_detail(*ended));
            }
            return;
        }
    });
}

namespace {

bool launching_process_running(BridgeState& state) {
    auto guard = state.vpn_launching_process.lock();
    if (guard.poisoned() || !*guard) {
        return false;
    }
    auto status = (*guard)->try_wait();
    return status && !*status;
}

} // namespace

bool stored_runtime_serving(BridgeState& state) {
    auto guard = state.vpn_tunnel.lock();
    return !guard.poisoned() && guard->serving && guard->index != 0;
}

std::optional<TunLink> stored_runtime_tun_link(BridgeState& state) {
    auto guard = state.vpn_tunnel.lock();
    if (guard.poisoned() || guard->index == 0) {
        return std::nullopt;
    }
    return TunLink{guard->index, guard->name};
}

void mark_stored_runtime_serving(BridgeState& state) {
    auto guard = state.vpn_tunnel.lock();
    if (!guard.poisoned() && guard->index != 0) {
        guard->serving = true;
    }
}

bool adopted_runtime_serves_recorded_choice(App& app, const std::shared_ptr<HttpClient>& http) {
    // What the running configuration's selectors are to serve, read back without a switch.
    const auto config = runtime_config_path(app);
    if (!config) {
        return false;
    }
    const auto running = read_running_configuration(*config);
    if (!running || !*running) {
        return false;
    }
    const SelectorTargets targets = served_selector_targets(**running);
    auto reply = fetch_control_endpoint(app, http, "GET", "/proxies", ControlTarget::path, std::nullopt,
                                        k_control_selector_timeout_ms);
    const auto body =
        reply && reply->status >= 200 && reply->status <= 299 ? parse_json(reply->body) : std::nullopt;
    const json* proxies = body ? json_member(*body, "proxies") : nullptr;
    if (proxies == nullptr || !proxies->is_object()) {
        return false;
    }
    // The main selectors decide where traffic goes; the blocking ones follow the settings.
    for (const auto& target : {targets[0], targets[1]}) {
        const json* selector = json_member(*proxies, target.selector_tag);
        const json* now = selector != nullptr ? json_member(*selector, "now") : nullptr;
        if (now == nullptr || !now->is_string() ||
            now->get_ref<const std::string&>() != target.outbound_tag) {
            return false;
        }
    }
    return true;
}

Result<json> sync_local_runtime_status(App& app, const std::shared_ptr<HttpClient>& http) {
    (void)adopt_recorded_local_runtime(app);
    // Only what this client runs counts: the stored child. Another program's runtime on the
    // control port says nothing about where traffic goes. A child that a start is still
    // launching is the start's to report: until its selectors are read back, sing-box may
    // still serve the choices it restored from its cache, "direct" among them.
    const bool launching = launching_process_running(app.state);
    // A runtime that does not answer stays "error" until its monitor sees it answer again.
    const auto serving = [&] {
        const auto link = stored_runtime_tun_link(app.state);
        return stored_runtime_serving(app.state) && !runtime_unanswered(app.state) && link &&
               tun_link_is_up(*link);
    };
    if (!launching && is_local_runtime_process_running(app.state) && !stored_runtime_serving(app.state)) {
        // An adopted runtime: it counts once its routing holds and it serves the running choice.
        // Routing damaged while no client watched leaves it serving nothing: it is ended.
        if (const auto link = stored_runtime_tun_link(app.state)) {
            if (const TunnelFault fault = check_adopted_tunnel(*link, k_tun_route_table);
                fault.loss != TunnelLoss::none) {
                end_lost_local_runtime(app, tunnel_fault_detail(fault, *link));
                return current_vpn_status_value(app.state);
            }
            if (adopted_runtime_serves_recorded_choice(app, http)) {
                mark_stored_runtime_serving(app.state);
            }
        }
    }
    std::lock_guard report(runtime_report_mutex());
    if (is_local_runtime_process_running(app.state)) {
        // Not serving (an adopted runtime before its read-back, or a lost link that its monitor
        // is about to report): the status stays as it is.
        if (serving()) {
            set_vpn_status_runtime_serving(app);
        }
    } else if (launching) {
        // Left as the start set it ("connecting").
    } else if (app.state.runtime_active.load()) {
        set_vpn_status_runtime_ended(app, VpnState::disconnected, std::nullopt);
    }
    return current_vpn_status_value(app.state);
}

} // namespace tamri
