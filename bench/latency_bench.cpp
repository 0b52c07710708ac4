// The latency test of a plan of 50 and 500 nodes in the "connect" mode, asked as the page asks
// it (calls of five node ids, one after another), beside its floor: the same batches of five
// delay requests sent straight to the control API. A stand-in answers each delay request after
// a fixed time, as sing-box does once its probe returns, so the floor is the batches' waits and
// whatever the test adds on top is the client's own cost. Also printed: the first call, which
// reads the settings, the login and the password. Prints figures only; nothing asserts a time.
//
// Usage: latency-bench [--smoke]
// --smoke tests the 50-node plan once, and fails unless every node got its delay.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/login_state.h"
#include "account/settings.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "lib/kernel/bridge_state.h"
#include "loopback_control_api.h"
#include "memory_passwords.h"
#include "runtime/control_api.h"
#include "runtime/latency.h"
#include "singbox/config_write.h"

namespace {

using namespace tamri;
using Clock = std::chrono::steady_clock;

// How long the stand-in takes to answer one delay test.
constexpr auto k_answer_time = std::chrono::milliseconds(30);
constexpr std::uint64_t k_answered_delay = 25;

json login_with_nodes(int count) {
    json nodes = json::array();
    for (int i = 0; i < count; ++i) {
        nodes.push_back({{"id", "node-" + std::to_string(10000 + i)},
                         {"name", "Node " + std::to_string(i)},
                         {"type", "vless"},
                         {"address", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)},
                         {"client_port", 443},
                         {"country", "DE"}});
    }
    return {{"packages", json::array({{{"sid", 1}, {"node", std::move(nodes)}}})},
            {"user", {{"email", "bench@example.test"}}}};
}

std::vector<std::string> ids_of(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back("node-" + std::to_string(10000 + i));
    }
    return ids;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    http_global_init();

    httplib::Server server;
    server.new_task_queue = [] {
        return new httplib::ThreadPool(16);
    };
    server.Get(R"(/proxies/([^/]+)/delay)", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(k_answer_time);
        response.set_content(R"({"delay":)" + std::to_string(k_answered_delay) + "}",
                             "application/json; charset=utf-8");
    });
    const bench_support::LoopbackControlApi control_api(server);
    if (!control_api.listening()) {
        std::fprintf(stderr, "latency-bench: cannot listen on loopback\n");
        return 2;
    }
    const std::string& address = control_api.address();
    ::unsetenv(k_control_api_secret_env);

    char folder_template[] = "/tmp/tamri-latency-bench-XXXXXX";
    if (::mkdtemp(folder_template) == nullptr) {
        std::fprintf(stderr, "latency-bench: cannot make a folder\n");
        return 2;
    }
    const std::filesystem::path folder = folder_template;

    std::printf("%8s %10s %10s %8s %14s\n", "nodes", "test ms", "floor ms", "ratio", "first call ms");
    bool all_measured = true;
    const std::vector<int> sizes = smoke ? std::vector<int>{50} : std::vector<int>{50, 500};
    for (const int count : sizes) {
        const std::filesystem::path data = folder / std::to_string(count);
        BridgeState state;
        bench_support::MemoryPasswords passwords;
        BuildSettings build;
        build.latency_probe_url = "https://probe.example.test/generate_204";
        App app{state, build, AppPaths{data / "data", data / "cache", data / "logs", {}}};
        app.passwords = &passwords;
        Settings settings;
        settings.latency_test_mode = LatencyTestMode::connect;
        if (!persist_login_state(app, "bench-password", login_with_nodes(count)) ||
            !save_settings(app, settings)) {
            std::fprintf(stderr, "latency-bench: cannot store the sign-in\n");
            return 2;
        }
        // A running runtime, as a start leaves it: active, its configuration with its secret kept.
        RunningConfiguration running;
        running.control_secret = "bench-secret";
        running.generation = state.runtime_generation.fetch_add(1) + 1;
        *state.running_config.lock() = running;
        state.runtime_active.store(true);

        const std::vector<std::string> ids = ids_of(count);
        double first_call = 0;
        const auto test_start = Clock::now();
        for (std::size_t first = 0; first < ids.size(); first += k_latency_batch_size) {
            json call = json::array();
            for (std::size_t i = first; i < std::min(ids.size(), first + k_latency_batch_size); ++i) {
                call.push_back(ids[i]);
            }
            const auto call_start = Clock::now();
            const auto reply = test_node_latency(app, json{{"nodeIds", call}}, state.http_client);
            if (first == 0) {
                first_call = ms_since(call_start);
            }
            if (!reply) {
                all_measured = false;
                continue;
            }
            for (const auto& entry : (*reply)["results"]) {
                all_measured = all_measured && entry["latencyMs"] == k_answered_delay;
            }
        }
        const double test = ms_since(test_start);

        // The floor: the same batches of delay requests, each batch in parallel, nothing else.
        HttpRequest request;
        request.headers = control_headers(false, std::string("bench-secret"));
        request.timeout = std::chrono::milliseconds(k_control_delay_timeout_ms);
        const auto floor_start = Clock::now();
        for (std::size_t first = 0; first < ids.size(); first += k_latency_batch_size) {
            std::vector<std::future<bool>> batch;
            for (std::size_t i = first; i < std::min(ids.size(), first + k_latency_batch_size); ++i) {
                HttpRequest one = request;
                one.url = "http://" + address + "/proxies/" + ids[i] + "/delay?timeout=8000&url=x";
                batch.push_back(std::async(std::launch::async, [&state, one] {
                    const auto reply = state.http_client->send(one);
                    return reply && reply->status == 200;
                }));
            }
            for (auto& answered : batch) {
                all_measured = answered.get() && all_measured;
            }
        }
        const double floor = ms_since(floor_start);
        std::printf("%8d %10.1f %10.1f %8.2f %14.1f\n", count, test, floor, test / floor, first_call);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!all_measured) {
        std::fprintf(stderr, "latency-bench: a node got no delay\n");
        return 1;
    }
    return 0;
}
