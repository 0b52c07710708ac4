// The client CPU of one traffic poll ("vpn:getTraffic") while 100, 1,000 and 10,000 connections
// are open, beside its floor: a raw read of the same reply (the request written on a plain
// socket, the bytes read until the server closes, nothing else), each poll paired with one read
// and the ratio the median of the pairs' ratios. The reply is served on loopback as sing-box
// writes it (the connection list first, the totals after it). Also printed: the HTTP client's
// read of the reply into a string, and that read parsed into a whole document, as the poll once
// did. CPU time is the polling thread's own; the server's threads are not counted. Prints
// figures only; nothing asserts a time.
//
// Usage: traffic-bench [--smoke]
// --smoke polls the two smaller replies a few times, and fails unless every poll read its totals
// and every figure could be taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "common/json_util.h"
#include "lib/kernel/app.h"
#include "lib/kernel/bridge_state.h"
#include "loopback_control_api.h"
#include "runtime/control_api.h"
#include "runtime/traffic_totals.h"
#include "singbox/config_write.h"

namespace {

using namespace tamri;

constexpr std::uint64_t k_upload_total = 123456789;
constexpr std::uint64_t k_download_total = 987654321;

// One connection entry shaped as sing-box lists it.
std::string connection_entry(int i) {
    const std::string n = std::to_string(i);
    return R"({"chains":["node-)" + std::to_string(i % 40) + R"(","selectorMain"],"download":)" +
           std::to_string(4096 + i) + R"(,"id":"6f1c2a3b-4d5e-4f60-8a7b-)" +
           std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n +
           R"(","metadata":{"destinationIP":"198.51.100.)" + std::to_string(i % 250 + 1) +
           R"(","destinationPort":"443","dnsMode":"normal","host":"host-)" + n +
           R"(.example.test","network":"tcp","processPath":"","sourceIP":"172.19.0.1","sourcePort":")" +
           std::to_string(10000 + i % 50000) +
           R"(","type":"tun/tun-in"},"rule":"final => selectorMain","rulePayload":"","start":"2026-12-17T10:00:00.000000000Z","upload":)" +
           std::to_string(512 + i) + "}";
}

std::string connections_reply(int count) {
    std::string body = R"({"connections":[)";
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            body += ',';
        }
        body += connection_entry(i);
    }
    body += R"(],"downloadTotal":)" + std::to_string(k_download_total) +
            R"(,"memory":52428800,"uploadTotal":)" + std::to_string(k_upload_total) + "}";
    return body;
}

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <class Work> double cpu_ms_of(Work work) {
    const double start = thread_cpu_ms();
    work();
    return thread_cpu_ms() - start;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The reply's bytes read as plainly as a reader can: the request on a socket of its own, every
// byte read into one buffer until the server hangs up. Gives the bytes read, 0 on failure.
std::size_t raw_read(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::size_t total = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        static std::array<char, 256 * 1024> buffer;
        for (ssize_t n = 0; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
            total += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return total;
}

template <class Work> double median_cpu_ms(int repeats, Work work) {
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        times.push_back(cpu_ms_of(work));
    }
    return median(std::move(times));
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    http_global_init();

    httplib::Server server;
    std::string body;
    server.Get("/connections", [&body](const httplib::Request&, httplib::Response& response) {
        // Labelled as sing-box labels it, which also keeps the stand-in from compressing it.
        response.set_content(body, "application/json; charset=utf-8");
    });
    const bench_support::LoopbackControlApi control_api(server);
    if (!control_api.listening()) {
        std::fprintf(stderr, "traffic-bench: cannot listen on loopback\n");
        return 2;
    }
    const std::string& address = control_api.address();
    ::setenv(k_control_api_secret_env, "bench-secret", 1);

    BridgeState state;
    App app{state, BuildSettings{}, AppPaths{}};
    state.runtime_active.store(true);

    HttpRequest plain;
    plain.url = "http://" + address + "/connections";
    plain.headers = control_headers(false, std::string("bench-secret"));
    plain.timeout = std::chrono::milliseconds(k_control_traffic_timeout_ms);
    plain.max_body_bytes = k_control_traffic_reply_cap_bytes;

    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    const std::string raw_request = "GET /connections HTTP/1.1\r\nHost: " + address +
                                    "\r\nAuthorization: Bearer bench-secret\r\nConnection: close\r\n\r\n";

    std::printf("%12s %12s %10s %10s %8s %10s %12s\n", "connections", "bytes", "poll ms", "floor ms", "ratio",
                "client ms", "document ms");
    bool all_read = true;
    const std::vector<int> sizes = smoke ? std::vector<int>{100, 1000} : std::vector<int>{100, 1000, 10000};
    for (const int count : sizes) {
        body = connections_reply(count);
        const int repeats = smoke ? 3 : count >= 10000 ? 31 : 51;
        std::vector<double> polls;
        std::vector<double> floors;
        std::vector<double> ratios;
        for (int i = 0; i < repeats; ++i) {
            const double poll = cpu_ms_of([&] {
                const auto reply = get_traffic_snapshot(app, state.http_client);
                if (!reply || (*reply)["uploadTotalBytes"] != k_upload_total ||
                    (*reply)["downloadTotalBytes"] != k_download_total) {
                    all_read = false;
                }
            });
            const double floor = cpu_ms_of([&] {
                if (raw_read(port, raw_request) <= body.size()) {
                    all_read = false;
                }
            });
            polls.push_back(poll);
            floors.push_back(floor);
            ratios.push_back(floor > 0 ? poll / floor : NAN);
        }
        const double client = median_cpu_ms(repeats, [&] {
            const auto reply = state.http_client->send(plain);
            if (!reply || reply->body.size() != body.size()) {
                all_read = false;
            }
        });
        const double document = median_cpu_ms(repeats, [&] {
            const auto reply = state.http_client->send(plain);
            if (!reply || !parse_json(reply->body)) {
                all_read = false;
            }
        });
        // A floor read in no measurable time gives no figure.
        if (std::any_of(ratios.begin(), ratios.end(), [](double r) { return !std::isfinite(r); })) {
            std::fprintf(stderr, "traffic-bench: the raw read of %d connections took no measurable time\n",
                         count);
            return 1;
        }
        std::printf("%12d %12zu %10.3f %10.3f %8.1f %10.3f %12.3f\n", count, body.size(), median(polls),
                    median(floors), median(ratios), client, document);
    }
    if (!all_read) {
        std::fprintf(stderr, "traffic-bench: a poll did not read the totals or a read came back short\n");
        return 1;
    }
    return 0;
}
