// The stop, the force stop, the exit monitor and the status sync of the sing-box child.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "account/settings.h"
#include "common/clock.h"
#include "common/logging.h"
#include "common/tasks.h"
#include "lib/vpn_services.h"
#include "runtime/control_api.h"
#include "runtime/local_runtime.h"
#include "runtime/runtime_record.h"
#include "runtime/traffic_totals.h"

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

// How long a stop waits for the end of one runtime in all.
constexpr std::chrono::milliseconds k_stop_bound{7000};

std::function<void()>& monitor_hook() {
    static std::function<void()> hook;
    return hook;
}

// Link changes of this network namespace. A killed sing-box loses its TUN link (and with it the
// routes into the tunnel) some milliseconds before its exit can be collected; in between, traffic
// would go direct while the status still says "connected".
UniqueFd open_link_watch() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;
    if (fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        fd.reset();
    }
    return fd;
}

// Reads what the watch has; gives whether a link was removed or taken down.
bool link_went_down(int fd) {
    alignas(nlmsghdr) char buffer[16384];
    bool down = false;
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            // Nothing more, or messages were lost: counted as a change, the look is cheap.
            return down || (got < 0 && errno == ENOBUFS);
        }
        auto length = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == RTM_DELLINK) {
                down = true;
            } else if (header->nlmsg_type == RTM_NEWLINK &&
                       header->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
                down = down || (info->ifi_flags & IFF_UP) == 0;
            }
        }
    }
}

// Whether the process has begun to exit (PF_EXITING in the flags of /proc/PID/stat).
bool process_exiting(unsigned pid) {
    constexpr unsigned long k_pf_exiting = 0x4;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 9; ++index) {
        if (!(fields >> field)) {
            return false;
        }
    }
    return (std::strtoul(field.c_str(), nullptr, 10) & k_pf_exiting) != 0;
}

std::string exit_detail(const ExitStatus& status) {
    return status.code ? "sing-box exited with code=Some(" + std::to_string(*status.code) + ")"
                       : std::string("sing-box exited with code=None");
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
        // Asked first: ended by SIGTERM, sing-box removes its routing rules; SIGKILL leaves them.
        const unsigned pid = target->pid();
        (void)target->terminate();
        if (!target->wait_for(k_terminate_grace)) {
            (void)target->kill();
            if (!target->wait_for(k_stop_bound - k_terminate_grace)) {
                core_logger()->warn("[vpn] Failed to fully terminate sing-box process pid={}", pid);
            }
        }
        remove_runtime_record(app, pid);
    }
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
        // A runtime that still answers is not reported as stopped; nor is it shown as this
        // client's "connected": where its traffic goes is not this client's to say.
        if (is_control_api_reachable(app, http)) {
            return fail(app_error("VPN_STOP_FAILED", "sing-box runtime is still running after stop"));
        }
        app.state.runtime_active.exchange(false);
        reset_traffic_snapshot(app.state);
        set_vpn_status_with_connected_at_ms(app, "disconnected", std::nullopt, std::nullopt);
        return current_vpn_status_value(app.state);
    }
    app.state.stop_requested.exchange(true);
    set_vpn_status_with_connected_at_ms(app, "connected", disconnecting_status_text(app), std::nullopt);
    if (auto stopped = force_stop_local_runtime(app); !stopped) {
        return fail(std::move(stopped.error()));
    }
    app.state.stop_requested.exchange(false);
    set_vpn_status_with_connected_at_ms(app, "disconnected", std::nullopt, std::nullopt);
    return current_vpn_status_value(app.state);
}

void set_runtime_monitor_hook_for_testing(std::function<void()> hook) {
    monitor_hook() = std::move(hook);
}

void spawn_local_runtime_monitor(App& app, const std::shared_ptr<ChildProcess>& child) {
    auto pidfd = std::make_shared<UniqueFd>(child->duplicate_process_fd());
    std::weak_ptr<ChildProcess> watched = child;
    const unsigned pid = child->pid();
    auto links = std::make_shared<UniqueFd>(open_link_watch());
    spawn_task("vpn_runtime_monitor", [&app, watched, pidfd, links, pid] {
        for (;;) {
            // The pidfd turns readable at the end; a link taken down while the process exits
            // counts as the end too. The timeout only looks whether the child is still the
            // stored one.
            pollfd entries[2] = {{pidfd->get(), POLLIN, 0}, {links->get(), POLLIN, 0}};
            int ready = pidfd->valid() ? ::poll(entries, 2, 1000) : 1;
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            bool dying = false;
            if (ready > 0 && (entries[0].revents & POLLIN) == 0 && (entries[1].revents & POLLIN) != 0) {
                dying = link_went_down(links->get()) && process_exiting(pid);
                if (!dying) {
                    continue;
                }
            }
            std::optional<ExitStatus> ended;
            std::optional<std::string> question_failed;
            // Held from the look to the report: a start that stores its new child meanwhile
            // waits, so this report can never land after the new child's "connected".
            std::lock_guard report(runtime_report_mutex());
            {
                const auto target = watched.lock();
                auto guard = app.state.vpn_process.lock();
                if (guard.poisoned() || !target || *guard != target) {
                    return;
                }
                if (ready == 0) {
                    continue;
                }
                auto status = target->try_wait();
                if (status && !*status && dying) {
                    // Killed or crashed: its exit status is not collected yet and has no code.
                    status = std::optional<ExitStatus>(ExitStatus{});
                }
                if (status && !*status) {
                    if (!pidfd->valid()) {
                        sleep_ms(500);
                    }
                    continue;
                }
                if (status) {
                    ended = **status;
                } else {
                    question_failed = status.error().message();
                }
                guard->reset();
            }
            if (monitor_hook()) {
                monitor_hook()();
            }
            remove_runtime_record(app, pid);
            app.state.runtime_active.exchange(false);
            reset_traffic_snapshot(app.state);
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

Result<json> sync_local_runtime_status(App& app, const std::shared_ptr<HttpClient>& http) {
    (void)http;
    (void)adopt_recorded_local_runtime(app);
    // Only what this client runs counts: the stored child. Another program's runtime on the
    // control port says nothing about where traffic goes. A child that a start is still
    // launching is the start's to report: until its selectors are read back, sing-box may
    // still serve the choices it restored from its cache, "direct" among them.
    const bool launching = launching_process_running(app.state);
    std::lock_guard report(runtime_report_mutex());
    if (is_local_runtime_process_running(app.state)) {
        app.state.runtime_active.exchange(true);
        set_vpn_status_with_connected_at_ms(app, "connected", std::nullopt, std::nullopt);
    } else if (launching) {
        // Left as the start set it ("connecting").
    } else if (app.state.runtime_active.load()) {
        app.state.runtime_active.exchange(false);
        reset_traffic_snapshot(app.state);
        set_vpn_status_with_connected_at_ms(app, "disconnected", std::nullopt, std::nullopt);
    }
    return current_vpn_status_value(app.state);
}

} // namespace tamri
