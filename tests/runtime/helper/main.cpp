// A helper that the runtime tests spawn as a child:
//   runtime-test-helper fds                      prints its open descriptors ("0 1 2") and exits
//   runtime-test-helper start DATA BINARY CONFIG starts sing-box the way the client does, prints
//                                                "started PID" and waits to be killed
//   runtime-test-helper listen PORT ipv4|dual    a listener on the control port that answers 200
//                                                to anything (on 127.0.0.1, or on [::] for IPv4
//                                                and IPv6); prints "listening", then "received N"
//                                                with the bytes each connection sent; until killed
//   runtime-test-helper client DATA BINARY CONFIG
//                                                the client's start, toggle, stop and status sync
//                                                against what holds the control port, one JSON
//                                                line per step; then, once the port is free, a
//                                                start of sing-box with CONFIG, the TUN links
//                                                then in its namespace, and a stop
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "account/login_state.h"
#include "common/http_client.h"
#include "common/json_util.h"
#include "common/tasks.h"
#include "fixtures/memory_password_store.h"
#include "fixtures/test_app.h"
#include "fixtures/tun_links.h"
#include "lib/kernel/app.h"
#include "runtime/control_api.h"
#include "runtime/default_platform.h"
#include "runtime/linux/linux_platform.h"
#include "runtime/linux/local_runtime.h"
#include "runtime/runtime_operation.h"
#include "runtime/runtime_platform.h"

namespace {

// Reads /proc/self/fd, whose entries are named by descriptor number, and returns 2 when that
// directory cannot be opened.
int report_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 2;
    }
    // The set keeps numbers sorted and unique, so the line reads in ascending order, e.g. "0 1 2".
    std::set<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            fds.insert(std::atoi(name.c_str()));
        }
    }
    // The directory stream holds a descriptor of its own that shows up in the listing; erasing it
    // leaves only descriptors the process had before.
    fds.erase(::dirfd(dir));
    ::closedir(dir);
    std::string line;
    for (int fd : fds) {
        line += (line.empty() ? "" : " ") + std::to_string(fd);
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

// state and app are allocated with new and never freed, so they outlive the started runtime while
// the process sits in pause until it is killed.
int start_runtime(const char* data_dir, const char* binary, const char* config) {
    tamri::http_global_init();
    auto client = tamri::HttpClient::create(tamri::HttpClientOptions{});
    if (!client) {
        return 2;
    }
    auto* state = new tamri::BridgeState(*client);
    auto* app = new tamri::App{.state = *state,
                               .settings = tamri::BuildSettings{},
                               .paths = tamri::AppPaths{data_dir, data_dir, data_dir, {}}};
    tamri::attach_default_platform(*app);
    auto started = tamri::start_local_runtime(*app, *client, "orphan", binary, config);
    if (!started) {
        std::printf("failed %s\n", started.error().code.c_str());
        return 1;
    }
    // The line is flushed at once so a parent reading the pipe sees the pid before this process
    // blocks.
    std::printf("started %u\n", state->vpn_process.lock()->get()->pid());
    std::fflush(stdout);
    // pause returns after any handled signal, so the loop keeps the process waiting.
    for (;;) {
        ::pause();
    }
}

int listen_on_control_port(int port, const std::string& family) {
    const bool dual = family == "dual";
    const int fd = ::socket(dual ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    int bound = -1;
    if (dual) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    // If socket, bind or listen fails, perror is printed and the helper exits 2 before "listening"
    // appears, so a parent waiting for that line sees the failure.
    if (fd < 0 || bound != 0 || ::listen(fd, 16) != 0) {
        std::perror("listen");
        return 2;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        // Failed accepts are retried; the loop runs until the process is killed.
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        // Whatever arrives within a second is the request; a client that sends nothing gets
        // nothing.
        std::string received;
        char buffer[4096];
        pollfd entry{connection, POLLIN, 0};
        // Reading stops at the end of the headers, after a second with no data, at end of stream
        // or on an error; a request body is not waited for.
        while (received.find("\r\n\r\n") == std::string::npos && ::poll(&entry, 1, 1000) > 0) {
            const ssize_t got = ::read(connection, buffer, sizeof(buffer));
            if (got <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(got));
        }
        if (!received.empty()) {
            // Content-Length 2 matches the two-byte "{}" body, and Connection: close fits the
            // close that follows.
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                      "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
            (void)!::write(connection, reply.data(), reply.size());
        }
        ::close(connection);
        // Printed for every connection, 0 for one that sent nothing within a second.
        std::printf("received %zu\n", received.size());
        std::fflush(stdout);
    }
}

// The runtime as on Linux, except that a fresh start runs sing-box on a given configuration
// instead of a downloaded executable on a rendered one.
class GivenConfigPlatform final : public tamri::RuntimePlatform {
public:
    // Every method except start_inner forwards to a LinuxRuntimePlatform member; start_inner runs
    // start_local_runtime with the stored binary and config and the requested profile_id.
    GivenConfigPlatform(std::filesystem::path binary, std::filesystem::path config)
        : m_binary(std::move(binary)), m_config(std::move(config)) {}
    tamri::ExistingRuntime find_existing_runtime(tamri::App& app,
                                                 const std::shared_ptr<tamri::HttpClient>& http) override {
        return m_linux.find_existing_runtime(app, http);
    }
    tamri::VoidResult sync_adopted_runtime(tamri::App& app, const std::shared_ptr<tamri::HttpClient>& http,
                                           std::uint64_t generation) override {
        return m_linux.sync_adopted_runtime(app, http, generation);
    }
    tamri::VoidResult end_unusable_runtime(tamri::App& app) override {
        return m_linux.end_unusable_runtime(app);
    }
    bool runtime_running(tamri::App& app, const std::shared_ptr<tamri::HttpClient>& http) override {
        return m_linux.runtime_running(app, http);
    }
    tamri::VoidResult start_inner(tamri::App& app, const std::shared_ptr<tamri::HttpClient>& http,
                                  const tamri::RuntimeStartInputs& inputs) override {
        return tamri::start_local_runtime(app, http, inputs.profile_id, m_binary, m_config);
    }
    tamri::Result<tamri::json> stop_inner(tamri::App& app,
                                          const std::shared_ptr<tamri::HttpClient>& http) override {
        return m_linux.stop_inner(app, http);
    }
    tamri::Result<tamri::json> sync_status(tamri::App& app,
                                           const std::shared_ptr<tamri::HttpClient>& http) override {
        return m_linux.sync_status(app, http);
    }
    void end_runtime_at_exit(tamri::App& app) override { m_linux.end_runtime_at_exit(app); }

private:
    tamri::LinuxRuntimePlatform m_linux;
    std::filesystem::path m_binary;
    std::filesystem::path m_config;
};

// Prints one JSON line per step: on success the result's "state", on failure the error's code,
// message and details, or null when there are no details.
void print_step(const std::string& step, const tamri::Result<tamri::json>& result) {
    tamri::json line{{"step", step}};
    if (result) {
        line["state"] = (*result)["state"];
    } else {
        line["code"] = result.error().code;
        line["message"] = result.error().message;
        line["details"] = result.error().details.value_or(tamri::json(nullptr));
    }
    std::printf("%s\n", tamri::dump_compact(line).c_str());
    std::fflush(stdout);
}

// unreachable breaks to the shared return, so a value outside the three named ones prints
// "unreachable" too.
const char* probe_text(tamri::ControlApiProbe probe) {
    switch (probe) {
    case tamri::ControlApiProbe::reachable:
        return "reachable";
    case tamri::ControlApiProbe::foreign_listener:
        return "foreign_listener";
    case tamri::ControlApiProbe::unreachable:
        break;
    }
    return "unreachable";
}

void print_probe(const std::string& step, tamri::ControlApiProbe probe) {
    std::printf("%s\n",
                tamri::dump_compact(tamri::json{{"step", step}, {"probe", probe_text(probe)}}).c_str());
    std::fflush(stdout);
}

// The TUN links of this process's network namespace, as {"links": [...]} or {"error": why}.
void print_tun_links(const std::string& step) {
    const auto links = tamri::test::tun_links_here();
    // The line holds either the links or the error text, never both.
    const tamri::json line = links ? tamri::json{{"step", step}, {"links", *links}}
                                   : tamri::json{{"step", step}, {"error", links.error()}};
    std::printf("%s\n", tamri::dump_compact(line).c_str());
    std::fflush(stdout);
}

// A login with one package and a user is persisted first; if that fails the helper exits 2 before
// any step is printed.
int run_client(const char* data_dir, const char* binary, const char* config) {
    using namespace tamri;
    http_global_init();
    auto client = HttpClient::create(HttpClientOptions{});
    if (!client) {
        return 2;
    }
    BridgeState state(*client);
    test::RecordingEvents events;
    test::MemoryPasswordStore passwords;
    App app{.state = state,
            .settings = BuildSettings{},
            .paths = AppPaths{data_dir, data_dir, data_dir, {}},
            .events = &events,
            .passwords = &passwords};
    attach_default_platform(app);
    const json login = {{"packages", json::array({json{{"sid", 11}}})},
                        {"user", {{"email", "u@example.test"}}}};
    if (!persist_login_state(app, "password", login)) {
        return 2;
    }
    // Only the operation steps go through this platform; the probes and status syncs are called
    // with app and http alone.
    GivenConfigPlatform platform(binary, config);
    const auto http = *client;

    print_probe("probe", probe_control_api(app, http));
    print_step("sync", sync_vpn_runtime_status(app, http));
    print_step("start", run_vpn_runtime_operation(platform, app, http, StartOperation{"n1"}));
    print_step("toggle", run_vpn_runtime_operation(platform, app, http, ToggleOperation{"n1"}));
    print_step("stop", run_vpn_runtime_operation(platform, app, http, StopOperation{}));
    print_step("sync", sync_vpn_runtime_status(app, http));
    std::printf("%s\n",
                dump_compact(json{{"step", "statuses"}, {"statuses", events.vpn_statuses()}}).c_str());
    std::fflush(stdout);

    // The test ends the listener now; at most 15 s until nothing holds the port.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (probe_control_api(app, http) != ControlApiProbe::unreachable &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Clearing the recorded events makes the last statuses line list only what the second start
    // and stop produced.
    events.clear();
    print_step("start", run_vpn_runtime_operation(platform, app, http, StartOperation{"n1"}));
    print_tun_links("tun");
    print_probe("probe", probe_control_api(app, http));
    print_step("stop", run_vpn_runtime_operation(platform, app, http, StopOperation{}));
    print_probe("probe", probe_control_api(app, http));
    std::printf("%s\n",
                dump_compact(json{{"step", "statuses"}, {"statuses", events.vpn_statuses()}}).c_str());
    std::fflush(stdout);
    // Waits up to 5 s for background tasks before state, events and passwords on this stack frame
    // are destroyed.
    wait_for_tasks(std::chrono::seconds(5));
    return 0;
}

} // namespace

// Each mode is matched by its exact argument count together with its name; anything else prints
// the usage line and exits 2.
int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "fds") {
        return report_descriptors();
    }
    if (argc == 5 && std::string(argv[1]) == "start") {
        return start_runtime(argv[2], argv[3], argv[4]);
    }
    if (argc == 4 && std::string(argv[1]) == "listen") {
        return listen_on_control_port(std::atoi(argv[2]), argv[3]);
    }
    if (argc == 5 && std::string(argv[1]) == "client") {
        return run_client(argv[2], argv[3], argv[4]);
    }
    std::fprintf(stderr, "usage: runtime-test-helper fds | start DATA BINARY CONFIG | listen PORT ipv4|dual"
                         " | client DATA BINARY CONFIG\n");
    return 2;
}
