// What the tunnel watch costs the client: the CPU of a thread that does what the runtime
// monitor does (waits on the watch's netlink socket and looks at every change), idle and under
// route churn of 50 changes a second with 5,000 routes in the main table, beside the idle floor.
// Each look asks where the probes go, as a look while connected does; none may find a fault,
// as the churn touches no route a probe takes.
//
// It runs in a network namespace of its own (unshare: it ends with the process), holding a
// tunnel as sing-box sets it up (a TUN link, its table and its policy rules) beside an uplink,
// so nothing of the machine's own routing is touched. Needs root: without it it fails when
// CI=true and is skipped (exit 77) elsewhere.
//
// Usage: watch-bench [--smoke]   (--smoke: 1 s per phase instead of 10 s; fails unless every
// figure was taken)
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "root_bench.h"
#include "runtime/linux/tun_watch.h"

namespace {

using namespace tamri;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int k_main_routes = 5000;
constexpr int k_changes_per_second = 50;
constexpr double k_goal_percent = 2.0;

int cannot_run(const char* message) {
    return tamri::cannot_run("watch-bench", message);
}

double thread_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The tunnel and the network around it, as sing-box and a desktop leave them: an uplink with
// the default routes, a TUN link with its own table and sing-box's rules, and many routes in
// main (a machine with container and VPN routes).
bool build_network(const fs::path& ip, const fs::path& folder) {
    const auto run = [&](std::vector<std::string> args) {
        return run_ip_tool("watch-bench", ip, args);
    };
    if (!(run({"link", "set", "lo", "up"}) &&
          run({"link", "add", "bench-up", "type", "veth", "peer", "name", "bench-peer"}) &&
          run({"link", "set", "bench-up", "up"}) && run({"link", "set", "bench-peer", "up"}) &&
          run({"addr", "add", "10.9.0.2/24", "dev", "bench-up"}) &&
          run({"-6", "addr", "add", "2001:db8:9::2/64", "dev", "bench-up", "nodad"}) &&
          run({"route", "add", "default", "via", "10.9.0.1"}) &&
          run({"-6", "route", "add", "default", "via", "2001:db8:9::1"}) &&
          run({"tuntap", "add", "dev", "bench-tun", "mode", "tun"}) &&
          run({"link", "set", "bench-tun", "up"}) &&
          run({"addr", "add", "172.18.0.1/30", "dev", "bench-tun"}) &&
          run({"-6", "addr", "add", "fdfe:dcba:9876::1/126", "dev", "bench-tun", "nodad"}))) {
        return false;
    }
    // `ip -batch` takes one family a file.
    const fs::path batch = folder / ("watch-bench-" + std::to_string(::getpid()) + ".batch");
    const fs::path batch6 = folder / ("watch-bench-" + std::to_string(::getpid()) + ".batch6");
    {
        std::ofstream out(batch);
        out << "route add default dev bench-tun table 2380\n"
               "rule add pref 8600 to 172.18.0.0/30 lookup 2380\n"
               "rule add pref 8601 lookup 2380 suppress_prefixlength 0\n"
               "rule add pref 8602 not dport 53 lookup main suppress_prefixlength 0\n"
               "rule add pref 8602 iif bench-tun goto 8610\n"
               "rule add pref 8603 not iif lo lookup 2380\n"
               "rule add pref 8603 from 0.0.0.0 iif lo lookup 2380\n"
               "rule add pref 8610 nop\n";
        // In 198.18.0.0/15, the benchmarking range: no probe address falls in it.
        for (int i = 0; i < k_main_routes; ++i) {
            out << "route add 198.18." << i / 250 << "." << i % 250 + 1 << "/32 via 10.9.0.1\n";
        }
        std::ofstream out6(batch6);
        out6 << "route add default dev bench-tun table 2380\n"
                "rule add pref 8600 lookup 2380 suppress_prefixlength 0\n"
                "rule add pref 8601 not dport 53 lookup main suppress_prefixlength 0\n"
                "rule add pref 8601 iif bench-tun goto 8610\n"
                "rule add pref 8603 lookup 2380\n"
                "rule add pref 8610 nop\n";
    }
    const bool made = run({"-batch", batch.string()}) && run({"-6", "-batch", batch6.string()});
    fs::remove(batch);
    fs::remove(batch6);
    return made;
}

// Adds and deletes /32 routes in main through the uplink at a steady pace, by netlink.
class Churn {
public:
    Churn() : m_fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}

    bool change(int step) {
        struct {
            nlmsghdr header;
            rtmsg body;
            char attributes[64];
        } request{};
        const bool add = step % 2 == 0;
        request.header.nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
        request.header.nlmsg_seq = static_cast<unsigned>(step + 1);
        request.body.rtm_family = AF_INET;
        request.body.rtm_dst_len = 32;
        request.body.rtm_table = RT_TABLE_MAIN;
        request.body.rtm_protocol = RTPROT_STATIC;
        request.body.rtm_scope = RT_SCOPE_UNIVERSE;
        request.body.rtm_type = RTN_UNICAST;
        std::size_t length = NLMSG_LENGTH(sizeof(rtmsg));
        const auto attribute = [&](unsigned short type, const char* text) {
            auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(length));
            attr->rta_type = type;
            attr->rta_len = RTA_LENGTH(4);
            ::inet_pton(AF_INET, text, RTA_DATA(attr));
            length = NLMSG_ALIGN(length) + RTA_ALIGN(attr->rta_len);
        };
        // Each added route is deleted by the next change.
        const int slot = step / 2;
        const std::string destination =
            "198.19." + std::to_string(slot / 250 % 250) + "." + std::to_string(slot % 250 + 1);
        attribute(RTA_DST, destination.c_str());
        attribute(RTA_GATEWAY, "10.9.0.1");
        request.header.nlmsg_len = static_cast<unsigned>(length);
        if (::send(m_fd.get(), &request, length, 0) < 0) {
            return false;
        }
        char answer[4096];
        const ssize_t got = ::recv(m_fd.get(), answer, sizeof(answer), 0);
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        return got > 0 && header->nlmsg_type == NLMSG_ERROR &&
               static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == 0;
    }

private:
    UniqueFd m_fd;
};

struct Phase {
    double cpu_percent = 0;
    int looks = 0;
    int faults = 0;
    double median_look_us = 0;
};

// The monitor's loop over `watch` for `seconds`, while `changes_per_second` routes change (0:
// idle). Its own thread, so that its CPU is the watch's alone.
Phase run_phase(TunnelWatch& watch, double seconds, int changes_per_second, bool& churned) {
    Phase phase;
    std::atomic<bool> stop{false};
    std::vector<double> look_us;
    std::thread watcher([&] {
        const double cpu_before = thread_cpu_seconds();
        const auto started = Clock::now();
        while (!stop.load()) {
            pollfd entry{watch.fd(), POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) {
                continue;
            }
            const auto before = Clock::now();
            if (watch.look().loss != TunnelLoss::none) {
                ++phase.faults;
            }
            look_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
            ++phase.looks;
        }
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        phase.cpu_percent = 100.0 * (thread_cpu_seconds() - cpu_before) / wall;
    });
    Churn churn;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    int step = 0;
    churned = true;
    while (Clock::now() < until) {
        if (changes_per_second > 0) {
            churned = churn.change(step++) && churned;
            std::this_thread::sleep_until(Clock::now() +
                                          std::chrono::microseconds(1000000 / changes_per_second));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (step % 2 == 1) {
        churned = churn.change(step) && churned; // the last added route goes again
    }
    stop.store(true);
    watcher.join();
    std::sort(look_us.begin(), look_us.end());
    phase.median_look_us = look_us.empty() ? 0 : look_us[look_us.size() / 2];
    return phase;
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    const double seconds = smoke ? 1.0 : 10.0;
    if (::geteuid() != 0) {
        return cannot_run("needs root (it makes a network namespace)");
    }
    const auto ip = find_ip_tool();
    if (!ip) {
        return cannot_run("the ip tool is missing");
    }
    // Before any thread: every thread and child made later is in the namespace too.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "watch-bench: FAIL: cannot make a network namespace: %s\n",
                     std::strerror(errno));
        return 1;
    }
    if (!build_network(*ip, fs::temp_directory_path())) {
        std::fprintf(stderr, "watch-bench: FAIL: cannot build the tunnel's network\n");
        return 1;
    }
    std::string error;
    auto watch = TunnelWatch::open(error);
    if (!watch) {
        std::fprintf(stderr, "watch-bench: FAIL: cannot open the watch: %s\n", error.c_str());
        return 1;
    }
    const TunLink link{::if_nametoindex("bench-tun"), "bench-tun"};
    if (const TunnelFault fault = watch->watch(link); fault.loss != TunnelLoss::none) {
        std::fprintf(stderr, "watch-bench: FAIL: the tunnel is not whole at the start: %s\n",
                     tunnel_fault_detail(fault, link).c_str());
        return 1;
    }
    bool churned = false;
    const Phase idle = run_phase(*watch, seconds, 0, churned);
    const Phase busy = run_phase(*watch, seconds, k_changes_per_second, churned);
    std::printf("watch-bench: %d routes in main, %.0f s a phase\n", k_main_routes, seconds);
    std::printf("  idle (floor):            watch CPU %.3f %% of a core, %d looks\n", idle.cpu_percent,
                idle.looks);
    std::printf("  %d route changes/s:      watch CPU %.3f %% of a core (goal under %.0f %%), %d looks, "
                "a look %.0f us (median)\n",
                k_changes_per_second, busy.cpu_percent, k_goal_percent, busy.looks, busy.median_look_us);
    if (!churned || busy.looks == 0) {
        std::fprintf(stderr, "watch-bench: FAIL: no figure under churn (%s)\n",
                     churned ? "the watch never looked" : "the routes could not be changed");
        return 1;
    }
    if (idle.faults + busy.faults > 0) {
        std::fprintf(stderr, "watch-bench: FAIL: %d looks found a fault that the churn did not make\n",
                     idle.faults + busy.faults);
        return 1;
    }
    return 0;
}
