#include "runtime/linux/local_runtime.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>

#include "account/login_state.h"
#include "account/store_file.h"
#include "common/file_read.h"
#include "common/json_util.h"
#include "common/process_stat.h"
#include "common/tasks.h"
#include "fixtures/download_server.h"
#include "fixtures/file_facts.h"
#include "fixtures/local_server.h"
#include "fixtures/log_capture.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_app.h"
#include "runtime/control_api.h"
#include "runtime/default_platform.h"
#include "runtime/linux/linux_platform.h"
#include "runtime/linux/output_limiter.h"
#include "runtime/linux/runtime_record.h"
#include "runtime/runtime_operation.h"
#include "runtime/runtime_platform.h"
#include "runtime/selector_switch.h"
#include "runtime/vpn_status.h"
#include "singbox/config_renderer.h"
#include "singbox/config_write.h"
#include "singbox/runtime_layout.h"
#include "singbox/tun_identity.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* k_secret = "runtime-test-secret";

std::string loopback(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// The state letter of /proc/PID/stat; '-' once the pid is gone.
char process_state(unsigned pid) {
    const auto stat = read_process_stat(pid);
    return stat ? stat->state : '-';
}

bool process_alive(unsigned pid) {
    const char state = process_state(pid);
    return state != '-' && state != 'Z' && state != 'X';
}

template <class Predicate> bool eventually(Predicate predicate, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return predicate();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line + "\n";
    }
    return out;
}

// One HTTP request through sing-box's mixed inbound (as a proxy) to 127.0.0.1:target; gives
// whether an answer came back.
bool request_through_proxy(int proxy_port, int target_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    UniqueFd socket_fd(fd);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(proxy_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return false;
    }
    const std::string request = "GET http://127.0.0.1:" + std::to_string(target_port) +
                                "/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    char reply[64] = {};
    return ::recv(fd, reply, sizeof(reply) - 1, 0) > 0 && std::string_view(reply).starts_with("HTTP/1.1");
}

// A sing-box with a TUN inbound (in the test's own network namespace), a mixed inbound and the
// control API, both on loopback. The client's own link routes the namespace's traffic, with the
// client's table and rule index, as a rendered configuration does; a link of another name routes
// nothing.
json singbox_config(int controller_port, bool logs = true,
                    const std::string& tun_name = k_tun_interface_name) {
    const json tun = tun_name == k_tun_interface_name ? test::own_tun_inbound() : test::tun_inbound(tun_name);
    return json{
        {"log", logs ? json{{"level", "info"}} : json{{"disabled", true}}},
        {"inbounds", json::array({tun, json{{"type", "mixed"},
                                            {"tag", "mixed-in"},
                                            {"listen", "127.0.0.1"},
                                            {"listen_port", test::free_loopback_port()}}})},
        {"outbounds", json::array({json{{"type", "direct"}, {"tag", "direct"}}})},
        {"experimental",
         {{"clash_api", {{"external_controller", loopback(controller_port)}, {"secret", k_secret}}}}}};
}

class LocalRuntimeTest : public ::testing::Test {
protected:
    LocalRuntimeTest()
        : port(test::free_loopback_port()),
          address_env("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", loopback(port).c_str()),
          secret_env("SINGBOX_CLASH_API_SECRET", k_secret), url_env("SINGBOX_CLASH_API_URL", nullptr) {
        fs::create_directories(runtime_dir());
    }
    void SetUp() override { TAMRI_REQUIRE_OWN_NETNS(); }
    ~LocalRuntimeTest() override {
        (void)force_stop_local_runtime(t.app);
        wait_for_tasks(5s);
        wait_for_stream_loggers(5s);
        // A stand-in's TUN link outlives it, and would be another tunnel to the next test.
        test::run_command({"/usr/sbin/ip", "link", "del", k_tun_interface_name});
    }

    fs::path runtime_dir() { return t.app.paths.data_dir / "sing-box"; }

    // The client renders an empty configuration with `renderer`; `each_render` runs after each.
    void render_empty_configurations(ConfigRenderer& renderer,
                                     std::function<void(const App&)> each_render = nullptr) {
        renderer.regenerate_config_from_state =
            [this, each_render](const App& app, const json&, const Settings&,
                                const UserSelection&) -> Result<std::optional<RuntimeConfigBuildResult>> {
            RuntimeConfigBuildResult result;
            result.config_path = *runtime_config_path(app);
            test::write_file(result.config_path, "{}");
            if (each_render) {
                each_render(app);
            }
            return std::optional<RuntimeConfigBuildResult>(std::move(result));
        };
        t.app.renderer = &renderer;
    }

    // The download server serves `executable` as sing-box, with its digest published.
    void serve_executable(test::DownloadServer& server, const std::string& executable) {
        server.set_file("binaries/linux-x64/sing-box", executable);
        server.start();
        t.app.settings.download_prefix = server.prefix();
        t.app.settings.singbox_sha256["linux-x64"] = test::sha256_hex(executable);
    }
    fs::path config_path() { return runtime_dir() / "config.json"; }
    fs::path record_path() { return runtime_dir() / "runtime-process.json"; }

    // A stand-in for sing-box; by default it brings up the client's TUN link first, routing the
    // namespace's traffic, as sing-box does before its control API answers (left behind when it
    // ends: the next start removes it, the namespace goes with the run).
    fs::path script(const std::string& name, const std::string& body, unsigned mode = 0755,
                    bool with_tun = true) {
        const fs::path path = t.sandbox / name;
        const std::string tun = with_tun ? "ip tuntap add dev tamri0 mode tun && ip link set tamri0 up && "
                                           "ip route add default dev tamri0 table 2380 && "
                                           "{ ip rule add pref 8600 lookup 2380 2>/dev/null; true; }\n"
                                         : "";
        test::write_file(path, "#!/bin/sh\n" + tun + body + "\n");
        ::chmod(path.c_str(), mode);
        return path;
    }

    // The executable of this client's runtime, as a link to `target`: what the client runs and
    // what a record must name to be adopted.
    fs::path own_binary(const fs::path& target) {
        const fs::path path = *runtime_binary_path(t.app, k_platform_key_linux_x64);
        fs::create_directories(path.parent_path());
        std::error_code ignored;
        fs::remove(path, ignored);
        fs::create_symlink(target, path);
        return path;
    }

    VoidResult start(const fs::path& binary) {
        // A stand-in's link outlives it (sing-box's own goes with its process).
        test::run_command({"/usr/sbin/ip", "link", "del", k_tun_interface_name});
        return start_local_runtime(t.app, http, "n1", binary, config_path());
    }

    unsigned stored_pid() {
        auto guard = t.state.vpn_process.lock();
        return *guard ? (*guard)->pid() : 0;
    }

    std::vector<std::string> statuses() { return t.events.vpn_statuses(); }

    std::string state_text() { return current_vpn_status_value(t.state)["state"]; }

    int port;
    test::ScopedEnv address_env;
    test::ScopedEnv secret_env;
    test::ScopedEnv url_env;
    test::TestApp t;
    std::shared_ptr<HttpClient> http = t.state.http_client;
};

TEST_F(LocalRuntimeTest, RealSingboxStartsLogsAndStopsWithNothingLeft) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    test::LogCapture log;
    test::write_file(config_path(), dump_pretty(singbox_config(port)));
    const fs::path binary = own_binary(singbox);
    auto started = start(binary);
    ASSERT_TRUE(started) << debug_form(started.error());
    const unsigned pid = stored_pid();
    ASSERT_NE(0u, pid);
    EXPECT_EQ("connected", state_text());
    EXPECT_TRUE(t.state.runtime_active.load());
    EXPECT_TRUE(is_local_runtime_process_running(t.state));
    const auto record = read_runtime_record(t.app);
    ASSERT_TRUE(record);
    EXPECT_EQ(pid, record->pid);
    EXPECT_TRUE(runtime_record_matches_process(*record, *own_runtime_paths(t.app)));
    ASSERT_TRUE(record->tun_link);
    EXPECT_EQ("tamri0", record->tun_link->name);
    EXPECT_EQ(record->tun_link, stored_runtime_tun_link(t.state));

    auto stopped = stop_local_runtime(t.app, http);
    ASSERT_TRUE(stopped) << debug_form(stopped.error());
    EXPECT_EQ("disconnected", (*stopped)["state"]);
    EXPECT_EQ((std::vector<std::string>{"connected", "connected|Disconnecting...", "disconnected"}),
              statuses());
    EXPECT_EQ('-', process_state(pid));
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_FALSE(t.state.runtime_active.load());
    EXPECT_FALSE(t.state.stop_requested.load());

    ASSERT_TRUE(wait_for_stream_loggers(10s));
    const auto lines = log.lines();
    const std::string all = joined(lines);
    EXPECT_NE(std::string::npos,
              all.find("[info] [sing-box] Process started pid=" + std::to_string(pid) +
                       " profile=n1 binary=" + binary.string() + " config=" + config_path().string()))
        << all;
    // sing-box writes its own log to standard error.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("[info] [sing-box][stderr] ") &&
               line.find("sing-box started") != std::string::npos;
    })) << all;
}

// While a start reads its selectors back, its sing-box already answers the control API but may
// still serve the choices of an earlier run: the status sync never calls that "connected".
TEST_F(LocalRuntimeTest, TheSyncLeavesAStartReadingItsSelectorsBackToTheStart) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    // The configuration has no selectors, so every read-back fails and the start keeps trying.
    test::write_file(config_path(), dump_pretty(singbox_config(port, false)));
    RunningConfiguration running;
    running.plan_id = 1;
    running.node_tags = {"n1"};
    running.mode_key = ConnectionMode::global;
    running.node = "n1";
    keep_running_configuration(t.state, running, begin_runtime_generation(t.state));
    const fs::path binary = own_binary(singbox);
    std::atomic<bool> done = false;
    std::vector<std::string> seen;
    int answered_while_starting = 0;
    std::thread watcher([&] {
        while (!done.load()) {
            const bool answers = probe_control_api(t.app, http) == ControlApiProbe::reachable;
            auto synced = sync_vpn_runtime_status(t.app, http);
            if (synced) {
                seen.push_back((*synced)["state"]);
                answered_while_starting += answers && !done.load() ? 1 : 0;
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    auto started = start(binary);
    done.store(true);
    watcher.join();
    ASSERT_FALSE(started);
    EXPECT_EQ("SINGBOX_SELECTOR_SYNC_FAILED", started.error().code);
    EXPECT_GT(answered_while_starting, 3) << "the sync never ran while the control API answered";
    EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), "connected"));
    const auto shown = statuses();
    EXPECT_EQ(shown.end(), std::find(shown.begin(), shown.end(), "connected"));
}

TEST_F(LocalRuntimeTest, ASingboxKilledFromOutsideShowsAsError) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    test::write_file(config_path(), dump_pretty(singbox_config(port)));
    ASSERT_TRUE(start(singbox));
    const unsigned pid = stored_pid();
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(pid), SIGKILL));
    ASSERT_TRUE(eventually([&] { return state_text() == "error"; }));
    // Its TUN link goes a moment before its exit is reported: the exit's text is the detail.
    EXPECT_EQ("sing-box exited with code=None", current_vpn_status_value(t.state)["detail"]);
    EXPECT_EQ(2u, statuses().size());
    EXPECT_EQ(0u, stored_pid());
    EXPECT_TRUE(eventually([&] { return !fs::exists(record_path()); }, 10s));
    EXPECT_FALSE(t.state.runtime_active.load());
}

// Stand-ins for sing-box that end in each way a start must survive.
TEST_F(LocalRuntimeTest, StandInsThatFailTheStart) {
    test::write_file(config_path(), "{}");
    // None gets as far as the TUN link.
    const fs::path runs = script("runs-at-once", "exit 2", 0755, false);
    ASSERT_EQ(0, ::symlink(runs.c_str(), (t.sandbox / "link").c_str()));
    const struct {
        const char* name;
        fs::path binary;
        const char* code;
        const char* message;
        json status; // the "status" detail, when the start got as far as the early check
    } cases[] = {
        {"missing",
         t.sandbox / "missing",
         "SINGBOX_BINARY_NOT_EXECUTABLE",
         "sing-box binary is not executable",
         {}},
        {"without an execute bit",
         script("plain", "exit 0", 0644, false),
         "SINGBOX_BINARY_NOT_EXECUTABLE",
         "sing-box binary is not executable",
         {}},
        {"a link to an executable", t.sandbox / "link", "VPN_START_FAILED",
         "sing-box exited immediately after start", 2},
        {"only the others' execute bit", script("others", "exit 1", 0601, false), "VPN_START_FAILED",
         "sing-box exited immediately after start", 1},
        {"killed at once", script("killed", "kill -9 $$", 0755, false), "VPN_START_FAILED",
         "sing-box exited immediately after start", nullptr},
        {"exits after the first look",
         script("late", "sleep 0.5; exit 1", 0755, false),
         "SINGBOX_CONTROL_UNREACHABLE",
         "Cannot reach sing-box control API after process start",
         {}},
    };
    for (const auto& c : cases) {
        auto started = start(c.binary);
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(c.code, started.error().code) << c.name;
        EXPECT_EQ(c.message, started.error().message) << c.name;
        if (!c.status.is_object() && std::string(c.code) == "VPN_START_FAILED") {
            EXPECT_EQ(c.status, (*started.error().details)["status"]) << c.name;
        }
        if (std::string(c.code) == "SINGBOX_BINARY_NOT_EXECUTABLE") {
            EXPECT_EQ(json({{"binaryPath", c.binary.string()}}), *started.error().details) << c.name;
        }
        EXPECT_EQ(0u, stored_pid()) << c.name;
        EXPECT_FALSE(t.state.runtime_active.load()) << c.name;
    }
    EXPECT_TRUE(statuses().empty());
}

TEST_F(LocalRuntimeTest, OutputLinesAreTrimmedDecodedLossilyAndCut) {
    test::LogCapture log;
    test::write_file(config_path(), "{}");
    const fs::path noisy = script("noisy", "printf '  a  \\r\\n   \\n\\n\\377\\376b\\n'\n"
                                           "printf 'warn line\\n' >&2\n"
                                           "head -c 70000 /dev/zero | tr '\\000' x; printf '\\n'\n"
                                           "printf 'tail'\nexit 3");
    auto started = start(noisy);
    ASSERT_FALSE(started);
    EXPECT_EQ(json({{"status", 3}}), *started.error().details);
    ASSERT_TRUE(wait_for_stream_loggers(10s));
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        if (line.find("[sing-box][") != std::string::npos) {
            lines.push_back(line.size() > 60 ? line.substr(0, 40) + "..." + std::to_string(line.size())
                                             : line);
        }
    }
    const std::string prefix = "[info] [sing-box][stdout] ";
    const std::string piece = prefix + std::string(40 - prefix.size(), 'x') + "...";
    std::vector<std::string> stdout_lines;
    std::vector<std::string> stderr_lines;
    for (const auto& line : lines) {
        (line.find("[stderr]") != std::string::npos ? stderr_lines : stdout_lines).push_back(line);
    }
    EXPECT_EQ((std::vector<std::string>{prefix + "a",
                                        prefix + "\xEF\xBF\xBD\xEF\xBF\xBD"
                                                 "b",
                                        piece + std::to_string(prefix.size() + k_stream_line_cap),
                                        piece + std::to_string(prefix.size() + 70000 - k_stream_line_cap),
                                        prefix + "tail"}),
              stdout_lines);
    EXPECT_EQ((std::vector<std::string>{"[warning] [sing-box][stderr] warn line"}), stderr_lines);
}

// sing-box's own lines are logged at the level they carry, with the templates' timestamps or
// without them, in colour or not; its other lines stay warnings.
TEST_F(LocalRuntimeTest, SingboxLinesAreLoggedAtTheirLevel) {
    test::LogCapture log;
    test::write_file(config_path(), "{}");
    const fs::path leveled = script("leveled", "printf '+0000 2026-12-18 02:16:49 INFO [3525883041 0ms] a\n"
                                               "\033[36mDEBUG\033[0m[0000] b\n"
                                               "WARN[0000] c\n"
                                               "-0500 2026-12-18 02:16:49.123 ERROR [1 2ms] d\n"
                                               "FATAL[0001] e\n"
                                               "INFORMATION f\n"
                                               "panic: g\n' >&2\nexit 1");
    ASSERT_FALSE(start(leveled));
    ASSERT_TRUE(wait_for_stream_loggers(10s));
    std::vector<std::string> logged;
    for (const auto& line : log.lines()) {
        if (line.find("[sing-box][stderr]") != std::string::npos) {
            logged.push_back(line.substr(0, line.find(']')) + "] " + line.substr(line.size() - 1));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"[info] a", "[debug] b", "[warning] c", "[error] d", "[critical] e",
                                        "[warning] f", "[warning] g"}),
              logged);
}

// A start that sing-box refuses says why with sing-box's last ERROR or FATAL line, without the
// node credential sing-box echoes back.
TEST_F(LocalRuntimeTest, ARefusedStartCarriesSingboxReasonWithoutCredentials) {
    test::LogCapture log;
    const std::string uuid = "0b4e3c52-not-a-uuid";
    test::write_file(config_path(),
                     dump_pretty(json{{"outbounds", json::array({{{"tag", "node-a"}, {"uuid", uuid}}})}}));
    const fs::path refusing =
        script("refusing", "printf 'INFO[0000] starting\n"
                           "ERROR[0000] first\n"
                           "FATAL[0000] decode config: outbounds[0].uuid: invalid UUID " +
                               uuid +
                               "\n"
                               "\n' >&2\nexit 1");
    auto refused = start(refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ("VPN_START_FAILED", refused.error().code);
    EXPECT_EQ(
        json({{"reason", "FATAL decode config: outbounds[0].uuid: invalid UUID [hidden]"}, {"status", 1}}),
        *refused.error().details);
}

// sing-box's log files are the client's alone: one that shares its inode with a file elsewhere
// (a hard link made before the start, or while it runs) is neither written nor emptied through.
// A flood reaches the client's log bounded: repeats counted, distinct lines limited per second.
TEST_F(LocalRuntimeTest, OutputFilesAreNeverSharedAndTheFloodIsBounded) {
    test::LogCapture log;
    test::write_file(config_path(), "{}");
    const fs::path before = t.sandbox / "linked-before";
    const fs::path later = t.sandbox / "linked-later";
    test::write_file(before, "keep\n");
    ASSERT_EQ(0, ::link(before.c_str(), (runtime_dir() / k_runtime_stderr_log).c_str()));
    constexpr int k_distinct = 1000;
    constexpr std::size_t k_flood_bytes = 6'000'000; // beyond the follower's cap on the file
    const std::string loop_line = "read packet: read tun: not pollable"; // 35 bytes and a line feed
    const fs::path flood =
        script("flood", "ln '" + (runtime_dir() / k_runtime_stdout_log).string() + "' '" + later.string() +
                            "'\n" + "i=0; while [ $i -lt " + std::to_string(k_distinct) +
                            " ]; do echo \"distinct $i\" >&2; " + "i=$((i+1)); done\n" + "yes '" + loop_line +
                            "' | head -c " + std::to_string(k_flood_bytes) + "\nexit 3");
    auto started = start(flood);
    ASSERT_FALSE(started);
    ASSERT_TRUE(wait_for_stream_loggers(30s));

    EXPECT_EQ("keep\n", test::read_file(before)) << "written through a link made before the start";
    EXPECT_NE(test::inode_of(before), test::inode_of(runtime_dir() / k_runtime_stderr_log));
    std::error_code ec;
    EXPECT_EQ(k_flood_bytes, fs::file_size(later, ec)) << "emptied through a link made while it ran";

    std::uint64_t repeats = 0;
    std::uint64_t dropped = 0;
    int distinct_logged = 0;
    int loop_logged = 0;
    std::vector<std::string> other;
    for (const auto& line : log.lines()) {
        std::uint64_t n = 0;
        if (line.find("[sing-box][stderr] distinct ") != std::string::npos) {
            ++distinct_logged;
        } else if (line.ends_with("[sing-box][stdout] " + loop_line)) {
            ++loop_logged;
        } else if (std::sscanf(line.c_str(), "[warning] [sing-box][stderr] %lu lines dropped", &n) == 1) {
            dropped += n;
        } else if (std::sscanf(line.c_str(), "[info] [sing-box][stdout] previous line repeated %lu times",
                               &n) == 1) {
            repeats += n;
        } else if (line.find("[sing-box][std") != std::string::npos) {
            other.push_back(line);
        }
    }
    const std::uint64_t loop_lines = k_flood_bytes / (loop_line.size() + 1);
    EXPECT_EQ(1, loop_logged);
    EXPECT_EQ(loop_lines - 1, repeats);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(k_distinct), distinct_logged + dropped);
    // The flood's cut-off last line is all that is left.
    EXPECT_EQ(
        (std::vector<std::string>{"[info] [sing-box][stdout] " +
                                  loop_line.substr(0, k_flood_bytes - loop_lines * (loop_line.size() + 1))}),
        other);
}

// The real flood: a sing-box whose TUN link was deleted (in a network namespace of its own)
// logs "read packet: read tun: not pollable" in a tight loop. What its follower logs stays
// within the limiter's bound for the time it ran, the line before the flood is there, and the
// counts account for the flood.
TEST_F(LocalRuntimeTest, ALostTunLinksFloodReachesTheLogBounded) {
    TAMRI_REQUIRE_ROOT("a TUN link in a network namespace of its own");
    TAMRI_REQUIRE_SINGBOX(singbox);
    test::LogCapture log;
    const json config{{"log", {{"level", "info"}, {"timestamp", true}}},
                      {"inbounds", json::array({json{{"type", "tun"},
                                                     {"tag", "tun-in"},
                                                     {"interface_name", "tun0"},
                                                     {"address", json::array({"172.19.0.1/30"})},
                                                     {"auto_route", true},
                                                     {"stack", "system"}}})},
                      {"outbounds", json::array({json{{"type", "direct"}, {"tag", "direct"}}})}};
    test::write_file(config_path(), dump_pretty(config));
    const fs::path err_log = runtime_dir() / k_runtime_stderr_log;
    UniqueFd err(::open(err_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(err.valid());
    SpawnRequest request{
        "/usr/bin/unshare",
        {"-n", "sh", "-c",
         "ip link set lo up && exec '" + singbox.string() + "' run -c '" + config_path().string() + "'"},
        std::nullopt};
    request.standard_output = ChildOutput::file;
    request.standard_output_file = err.get();
    request.standard_error = ChildOutput::file;
    request.standard_error_file = err.get();
    auto spawned = ChildProcess::spawn(request);
    ASSERT_TRUE(spawned) << spawned.error().message();
    std::shared_ptr<ChildProcess> child = std::move(*spawned);
    struct EndChild {
        ChildProcess& child;
        ~EndChild() { end_child_process(child); }
    } end_child{*child};
    ASSERT_TRUE(spawn_runtime_log_follower(err_log, "stderr", child->duplicate_process_fd(), 0));
    const auto logged = [&](std::string_view text) {
        const auto lines = log.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    ASSERT_TRUE(eventually([&] { return logged("inbound/tun[tun-in]: started at tun0"); }));
    const auto flood_start = std::chrono::steady_clock::now();
    const auto deleted = test::run_command(
        {"/usr/bin/nsenter", "-t", std::to_string(child->pid()), "-n", "ip", "link", "del", "tun0"});
    ASSERT_EQ(0, deleted.exit_status) << deleted.output;
    std::this_thread::sleep_for(2s);
    end_child_process(*child);
    ASSERT_TRUE(wait_for_stream_loggers(60s));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();

    std::uint64_t counted = 0;
    std::size_t stderr_lines = 0;
    for (const auto& line : log.lines()) {
        if (line.find("[sing-box][stderr] ") == std::string::npos) {
            continue;
        }
        ++stderr_lines;
        EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
        std::uint64_t n = 0;
        const auto at = line.find("[sing-box][stderr] ") + std::strlen("[sing-box][stderr] ");
        if (std::sscanf(line.c_str() + at, "previous line repeated %lu times", &n) == 1 ||
            std::sscanf(line.c_str() + at, "%lu lines dropped", &n) == 1) {
            counted += n;
        }
    }
    // Seconds begin at a first line: at most one more of them than whole seconds went by, each
    // with its lines and at most its two counts.
    const double bound = (seconds + 2) * (k_output_lines_per_second + 2);
    EXPECT_LE(static_cast<double>(stderr_lines), bound);
    EXPECT_GT(counted, 1000u) << "no flood was seen";
    std::error_code ec;
    std::cout << "flood: " << counted << " lines counted, " << stderr_lines << " lines logged in " << seconds
              << " s; sing-box wrote " << fs::file_size(err_log, ec) << " bytes\n";
}

// A stand-in whose control API answers (a loopback server on the controller port) ends
// after the start: the exit monitor reports it, as an error whatever its code, since no stop
// of the client asked for it.
TEST_F(LocalRuntimeTest, TheExitMonitorReportsTheEndOfTheChild) {
    test::LocalServer api;
    api.server().Get("/version", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"version":"stand-in"})", "application/json");
    });
    api.start(port);
    test::write_file(config_path(), "{}");
    const struct {
        const char* name;
        const char* body;
        const char* status;
    } cases[] = {{"exit 0", "sleep 1.5; exit 0", "error|sing-box exited with code=Some(0)"},
                 {"exit 2", "sleep 1.5; exit 2", "error|sing-box exited with code=Some(2)"}};
    for (const auto& c : cases) {
        t.events.clear();
        auto started = start(script("ends", c.body));
        ASSERT_TRUE(started) << c.name << " " << debug_form(started.error());
        EXPECT_TRUE(fs::exists(record_path())) << c.name;
        ASSERT_TRUE(eventually([&] { return stored_pid() == 0; })) << c.name;
        ASSERT_TRUE(eventually([&] { return statuses().size() == 2; })) << c.name;
        EXPECT_EQ((std::vector<std::string>{"connected", c.status}), statuses()) << c.name;
        EXPECT_FALSE(fs::exists(record_path())) << c.name;
        EXPECT_FALSE(t.state.runtime_active.load()) << c.name;
    }
}

// A client that started sing-box is killed: sing-box keeps running and logging (its output
// goes to files, not to the dead client's pipes); the next client adopts it through its
// record, watches it and stops it.
TEST_F(LocalRuntimeTest, TheRuntimeOfACrashedClientLivesOnAndIsAdopted) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    const fs::path binary = own_binary(singbox);
    json config = singbox_config(port);
    config["log"]["level"] = "debug";
    test::write_file(config_path(), dump_pretty(config));
    const auto orphan_of_crashed_client = [&]() -> unsigned {
        auto client = ChildProcess::spawn(
            SpawnRequest{TAMRI_RUNTIME_TEST_HELPER,
                         {"start", t.app.paths.data_dir.string(), binary.string(), config_path().string()},
                         std::nullopt,
                         ChildOutput::pipe,
                         ChildOutput::inherit});
        if (!client) {
            return 0;
        }
        UniqueFd out = (*client)->take_stdout();
        std::string line;
        char c = 0;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') {
            line += c;
        }
        (void)(*client)->kill();
        (void)(*client)->wait();
        return line.starts_with("started ") ? static_cast<unsigned>(std::stoul(line.substr(8))) : 0;
    };

    const int proxy_port = config["inbounds"][1]["listen_port"];
    const unsigned orphan = orphan_of_crashed_client();
    ASSERT_NE(0u, orphan);
    // It keeps carrying connections after the crash, and the lines it writes about them do not
    // end it.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(request_through_proxy(proxy_port, port)) << "request " << i << " after the crash";
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(process_alive(orphan)) << "the runtime died with its client";

    test::LogCapture log;
    BridgeState fresh_state(t.state.http_client);
    App fresh{.state = fresh_state, .settings = t.app.settings, .paths = t.app.paths, .events = &t.events};
    auto synced = sync_local_runtime_status(fresh, http);
    ASSERT_TRUE(synced);
    // Adopted and watched, but not shown as "connected": its selectors were never read back
    // (this configuration has none to read).
    EXPECT_EQ("disconnected", (*synced)["state"]);
    EXPECT_FALSE(stored_runtime_serving(fresh_state));
    EXPECT_TRUE(stored_runtime_tun_link(fresh_state));
    {
        auto guard = fresh_state.vpn_process.lock();
        ASSERT_TRUE(*guard);
        EXPECT_EQ(orphan, (*guard)->pid());
        EXPECT_TRUE((*guard)->adopted());
    }
    // Its lines reach the new client's log.
    ASSERT_TRUE(request_through_proxy(proxy_port, port));
    EXPECT_TRUE(
        eventually([&] { return joined(log.lines()).find("[sing-box][stderr]") != std::string::npos; }, 5s));

    // Its end is seen at once, and shown as an error (its exit code cannot be read).
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(orphan), SIGKILL));
    ASSERT_TRUE(eventually([&] { return current_vpn_status_value(fresh_state)["state"] == "error"; }, 5s));
    const std::string detail = current_vpn_status_value(fresh_state)["detail"];
    EXPECT_TRUE(detail == "sing-box exited with code=None" ||
                detail == "sing-box TUN interface tamri0 was lost")
        << detail;
    EXPECT_FALSE(fresh_state.runtime_active.load());
    EXPECT_TRUE(eventually([&] { return !fs::exists(record_path()); }, 10s));

    // A stop adopts and ends the orphan, asking it first.
    const unsigned second = orphan_of_crashed_client();
    ASSERT_NE(0u, second);
    BridgeState third_state(t.state.http_client);
    App third{.state = third_state, .settings = t.app.settings, .paths = t.app.paths, .events = &t.events};
    auto stopped = stop_local_runtime(third, http);
    ASSERT_TRUE(stopped) << debug_form(stopped.error());
    EXPECT_EQ("disconnected", (*stopped)["state"]);
    EXPECT_FALSE(process_alive(second));
    EXPECT_FALSE(fs::exists(record_path()));
    wait_for_tasks(5s);
    EXPECT_TRUE(wait_for_stream_loggers(10s));
}

// Records that name nothing of this client's: nothing is signalled, and the record goes.
TEST_F(LocalRuntimeTest, ARecordIsTrustedOnlyForTheClientsOwnRuntime) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    // Two sing-boxes whose control API is not the client's: one started as the client starts
    // its own (its executable, its configuration), one from another executable and configuration.
    const fs::path binary = own_binary(singbox);
    const fs::path other_config = t.sandbox / "other.json";
    test::write_file(config_path(),
                     dump_pretty(singbox_config(test::free_loopback_port(), false, "tamri-own")));
    test::write_file(other_config,
                     dump_pretty(singbox_config(test::free_loopback_port(), false, "tamri-other")));
    auto as_own =
        ChildProcess::spawn(SpawnRequest{binary, {"run", "-c", config_path().native()}, std::nullopt});
    auto foreign =
        ChildProcess::spawn(SpawnRequest{singbox, {"run", "-c", other_config.native()}, std::nullopt});
    auto sleeper = ChildProcess::spawn(SpawnRequest{"/bin/sleep", {"30"}, std::nullopt});
    ASSERT_TRUE(as_own && foreign && sleeper);
    const unsigned own_pid = (*as_own)->pid();
    const unsigned foreign_pid = (*foreign)->pid();
    const unsigned sleeper_pid = (*sleeper)->pid();
    const fs::path elsewhere = t.sandbox / "record-elsewhere.json";
    const auto record_for = [&](unsigned long long pid, unsigned real_pid, const fs::path& program,
                                const fs::path& config) {
        test::write_file(record_path(), dump_pretty(json{{"binaryPath", program.string()},
                                                         {"configPath", config.string()},
                                                         {"pid", pid},
                                                         {"startTime", *process_start_time(real_pid)},
                                                         {"uid", ::getuid()}}));
    };
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a pid beyond 32 bits that wraps onto the runtime",
         [&] {
             record_for((1ULL << 32) + own_pid, own_pid, binary, config_path());
         }},
        {"a process that matches the record's paths, not the client's",
         [&] {
             record_for(foreign_pid, foreign_pid, singbox, other_config);
         }},
        {"a pid that now belongs to another program",
         [&] {
             record_for(sleeper_pid, sleeper_pid, binary, config_path());
         }},
        {"pid 0",
         [&] {
             record_for(0, own_pid, binary, config_path());
         }},
        {"a FIFO",
         [&] {
             ASSERT_EQ(0, ::mkfifo(record_path().c_str(), 0600));
         }},
        {"a link to a record",
         [&] {
             record_for(own_pid, own_pid, binary, config_path());
             fs::rename(record_path(), elsewhere);
             fs::create_symlink(elsewhere, record_path());
         }},
        {"not JSON",
         [&] {
             test::write_file(record_path(), "{");
         }},
    };
    std::this_thread::sleep_for(300ms); // the command lines are in place once exec has run
    for (const auto& c : cases) {
        c.make();
        BridgeState fresh_state(t.state.http_client);
        App fresh{
            .state = fresh_state, .settings = t.app.settings, .paths = t.app.paths, .events = &t.events};
        auto stopped = stop_local_runtime(fresh, http);
        ASSERT_TRUE(stopped) << c.name << " " << debug_form(stopped.error());
        EXPECT_EQ("disconnected", (*stopped)["state"]) << c.name;
        for (unsigned pid : {own_pid, foreign_pid, sleeper_pid}) {
            EXPECT_TRUE(process_alive(pid)) << c.name << ": pid " << pid << " was signalled";
        }
        EXPECT_EQ(fs::file_type::not_found, fs::symlink_status(record_path()).type()) << c.name;
        EXPECT_FALSE(is_local_runtime_process_running(fresh_state)) << c.name;
    }
    EXPECT_TRUE(fs::exists(elsewhere)) << "the link's target was removed";

    // The same record with the right pid, as a client that crashed at the spawn left it (no
    // TUN link recorded): the first status sync ends the runtime, asking it first, before it
    // answers "disconnected".
    record_for(own_pid, own_pid, binary, config_path());
    auto synced = sync_local_runtime_status(t.app, http);
    ASSERT_TRUE(synced);
    EXPECT_EQ("disconnected", (*synced)["state"]);
    EXPECT_FALSE(process_alive(own_pid));
    EXPECT_EQ(fs::file_type::not_found, fs::symlink_status(record_path()).type());
    EXPECT_FALSE(is_local_runtime_process_running(t.state));
    for (auto* child : {as_own->get(), foreign->get(), sleeper->get()}) {
        end_child_process(*child);
    }
}

// A stop asks first: a runtime that ends on SIGTERM is never killed, one that ignores it is
// killed after the grace.
TEST_F(LocalRuntimeTest, AStopAsksBeforeItKills) {
    test::LocalServer api;
    api.server().Get("/version", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"version":"stand-in"})", "application/json");
    });
    api.start(port);
    test::write_file(config_path(), "{}");
    const fs::path mark = t.sandbox / "terminated";
    const struct {
        const char* name;
        std::string body;
        bool marked;
    } cases[] = {
        {"ends on SIGTERM",
         "trap 'touch \"" + mark.string() + "\"; exit 0' TERM; while :; do sleep 0.05; done", true},
        {"ignores SIGTERM", "trap '' TERM; while :; do sleep 0.05; done", false},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        fs::remove(mark, ignored);
        ASSERT_TRUE(start(script("stand-in", c.body))) << c.name;
        const unsigned pid = stored_pid();
        auto stopped = stop_local_runtime(t.app, http);
        ASSERT_TRUE(stopped) << c.name;
        EXPECT_EQ("disconnected", (*stopped)["state"]) << c.name;
        EXPECT_FALSE(process_alive(pid)) << c.name;
        EXPECT_EQ(c.marked, fs::exists(mark)) << c.name;
    }
}

// The exit monitor of an ended child reports while a new start stores its child: the start
// waits for the report, so the new child's "connected" is the last word.
TEST_F(LocalRuntimeTest, AnOldChildsReportNeverLandsAfterTheNewChildsConnected) {
    auto first = ChildProcess::spawn(SpawnRequest{"/bin/sleep", {"30"}, std::nullopt});
    auto second = ChildProcess::spawn(SpawnRequest{"/bin/sleep", {"30"}, std::nullopt});
    ASSERT_TRUE(first && second);
    std::shared_ptr<ChildProcess> old_child = std::move(*first);
    std::shared_ptr<ChildProcess> new_child = std::move(*second);
    ASSERT_TRUE(store_started_local_runtime(t.app, old_child));
    std::thread storing;
    std::atomic<bool> hooked{false};
    set_runtime_monitor_hook_for_testing([&] {
        // The old child has been taken; the new start stores its own now.
        storing = std::thread([&] { (void)store_started_local_runtime(t.app, new_child); });
        hooked.store(true);
        std::this_thread::sleep_for(200ms);
    });
    spawn_local_runtime_monitor(t.app, old_child);
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(old_child->pid()), SIGKILL));
    ASSERT_TRUE(eventually([&] { return hooked.load(); }, 5s));
    storing.join();
    set_runtime_monitor_hook_for_testing(nullptr);
    EXPECT_EQ((std::vector<std::string>{"connected", "error|sing-box exited with code=None", "connected"}),
              statuses());
    EXPECT_EQ(new_child->pid(), stored_pid());
    EXPECT_TRUE(t.state.runtime_active.load());
}

// The tunnel lost while the runtime serves traffic, by another program's hand: "error" at once
// with what was lost, the runtime ended by the client and its record gone, no disconnecting
// status on the way and no second report of the end.
TEST_F(LocalRuntimeTest, ALostTunnelIsAnErrorAndEndsTheRuntime) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    test::write_file(config_path(), dump_pretty(singbox_config(port)));
    const std::string lost_link = "error|sing-box TUN interface tamri0 was lost";
    const std::string lost_routing = "error|sing-box routing through TUN interface tamri0 was lost";
    const std::string bypassed =
        "error|Traffic to 4.5.6.7 goes through zz0, outside sing-box TUN interface tamri0";
    // Another program's link, for routes that leave outside the tunnel.
    test::run_command({"/usr/sbin/ip", "tuntap", "add", "dev", "zz0", "mode", "tun"});
    test::run_command({"/usr/sbin/ip", "link", "set", "zz0", "up"});
    const struct {
        const char* name;
        std::function<void(unsigned)> fault;
        std::vector<std::string> details; // any of these
    } cases[] = {
        {"the link deleted",
         [](unsigned) {
             test::run_command({"/usr/sbin/ip", "link", "del", "tamri0"});
         },
         {lost_link}},
        {"the link set down",
         [](unsigned) {
             test::run_command({"/usr/sbin/ip", "link", "set", "tamri0", "down"});
         },
         {lost_link}},
        // Asked to end, sing-box first takes its routing down.
        {"SIGTERM from another process",
         [](unsigned pid) { ::kill(static_cast<pid_t>(pid), SIGTERM); },
         {lost_routing, lost_link, "error|sing-box exited with code=Some(0)"}},
        {"SIGINT from another process",
         [](unsigned pid) { ::kill(static_cast<pid_t>(pid), SIGINT); },
         {lost_routing, lost_link, "error|sing-box exited with code=Some(0)"}},
        // Routing that wins over the tunnel's without touching it, as another VPN adds it.
        {"both halves of IPv4 through another link",
         [](unsigned) {
             test::run_command({"/usr/sbin/ip", "route", "add", "0.0.0.0/1", "dev", "zz0"});
             test::run_command({"/usr/sbin/ip", "route", "add", "128.0.0.0/1", "dev", "zz0"});
         },
         {bypassed}},
        {"a rule before the tunnel's into the main table",
         [](unsigned) {
             // The rule first: alone it changes nothing, so the look after the route is whole.
             test::run_command({"/usr/sbin/ip", "rule", "add", "pref", "100", "lookup", "main"});
             test::run_command({"/usr/sbin/ip", "route", "add", "default", "dev", "zz0"});
         },
         {bypassed}},
    };
    const auto undo_bypass = [] {
        test::run_command({"/usr/sbin/ip", "route", "del", "0.0.0.0/1"});
        test::run_command({"/usr/sbin/ip", "route", "del", "128.0.0.0/1"});
        test::run_command({"/usr/sbin/ip", "route", "del", "default"});
        test::run_command({"/usr/sbin/ip", "rule", "del", "pref", "100"});
    };
    for (const auto& c : cases) {
        t.events.clear();
        undo_bypass();
        ASSERT_TRUE(start(own_binary(singbox))) << c.name;
        const unsigned pid = stored_pid();
        c.fault(pid);
        ASSERT_TRUE(eventually([&] { return state_text() == "error"; }, 5s)) << c.name;
        ASSERT_TRUE(eventually([&] { return !process_alive(pid); }, 10s)) << c.name;
        wait_for_tasks(5s);
        const auto shown = statuses();
        ASSERT_EQ(2u, shown.size()) << c.name << ": " << joined(shown);
        EXPECT_EQ("connected", shown[0]) << c.name;
        EXPECT_NE(c.details.end(), std::find(c.details.begin(), c.details.end(), shown[1]))
            << c.name << ": " << shown[1];
        EXPECT_TRUE(eventually([&] { return !fs::exists(record_path()); }, 10s)) << c.name;
        EXPECT_EQ(0u, stored_pid()) << c.name;
        EXPECT_FALSE(t.state.runtime_active.load()) << c.name;
    }
    // Present before the start, the same routes fail it: it never says "connected".
    t.events.clear();
    undo_bypass();
    test::run_command({"/usr/sbin/ip", "route", "add", "0.0.0.0/1", "dev", "zz0"});
    test::run_command({"/usr/sbin/ip", "route", "add", "128.0.0.0/1", "dev", "zz0"});
    auto refused = start(own_binary(singbox));
    ASSERT_FALSE(refused);
    EXPECT_EQ("VPN_TUNNEL_IN_USE", refused.error().code);
    EXPECT_EQ(bypassed.substr(std::string("error|").size()), refused.error().message);
    EXPECT_TRUE(statuses().empty());
    EXPECT_EQ(0u, stored_pid());
    undo_bypass();
    test::run_command({"/usr/sbin/ip", "link", "del", "zz0"});
}

// Another tunnel on the client's link name or routing: the start fails before it spawns
// anything, and leaves that tunnel as it was.
TEST_F(LocalRuntimeTest, AStartOnAnotherTunnelsRoutingFailsAndTouchesNothing) {
    const fs::path spawned = t.sandbox / "spawned";
    const fs::path stand_in = script("stand-in", "touch '" + spawned.string() + "'", 0755, false);
    const struct {
        const char* name;
        std::vector<std::vector<std::string>> make;
        std::string reason;
    } cases[] = {
        {"a link of the client's name",
         {{"tuntap", "add", "dev", "tamri0", "mode", "tun"}},
         "the link tamri0 exists"},
        {"routes in the client's table",
         {{"tuntap", "add", "dev", "other0", "mode", "tun"},
          {"link", "set", "other0", "up"},
          {"route", "add", "default", "dev", "other0", "table", "2380"}},
         "route table 2380 holds routes"},
    };
    for (const auto& c : cases) {
        for (auto command : c.make) {
            command.insert(command.begin(), "/usr/sbin/ip");
            ASSERT_EQ(0, test::run_command(command).exit_status) << c.name;
        }
        const std::string before =
            test::run_command({"/usr/sbin/ip", "route", "show", "table", "all"}).output;
        auto refused = start_local_runtime(t.app, http, "n1", stand_in, config_path());
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ("VPN_TUNNEL_IN_USE", refused.error().code) << c.name;
        EXPECT_EQ("Another VPN is running: " + c.reason, refused.error().message) << c.name;
        EXPECT_FALSE(fs::exists(spawned)) << c.name;
        EXPECT_FALSE(fs::exists(record_path())) << c.name;
        EXPECT_EQ(before, test::run_command({"/usr/sbin/ip", "route", "show", "table", "all"}).output)
            << c.name;
        test::run_command({"/usr/sbin/ip", "link", "del", c.make.size() > 1 ? "other0" : "tamri0"});
    }
}

// A start fails, and leaves nothing running, when its runtime cannot be recorded or brings no
// TUN link up by the time its control API answers.
TEST_F(LocalRuntimeTest, AStartWithoutItsRecordOrItsTunLinkFails) {
    test::LocalServer api;
    api.server().Get("/version", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"version":"stand-in"})", "application/json");
    });
    api.start(port);
    test::write_file(config_path(), "{}");
    const fs::path pid_file = t.sandbox / "pid";
    const std::string body = "echo $$ > '" + pid_file.string() + "'; while :; do sleep 0.05; done";
    const auto ended = [&] {
        return eventually([&] {
            const std::string text = test::read_file(pid_file);
            return !text.empty() && !process_alive(static_cast<unsigned>(std::stoul(text)));
        });
    };

    auto without_tun = start(script("no-tun", body, 0755, false));
    ASSERT_FALSE(without_tun);
    EXPECT_EQ("sing-box TUN interface did not come up", without_tun.error().message);
    EXPECT_TRUE(ended());
    EXPECT_FALSE(fs::exists(record_path()));

    fs::remove(pid_file);
    fs::create_directories(record_path()); // a record that cannot be written
    auto unrecorded = start(script("with-tun", body));
    ASSERT_FALSE(unrecorded);
    EXPECT_EQ("VPN_START_FAILED", unrecorded.error().code);
    EXPECT_EQ("Failed to record sing-box process", unrecorded.error().message);
    // Ended before its first line ran, or right after.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(!fs::exists(pid_file) || ended());
    EXPECT_EQ(0u, stored_pid());
    EXPECT_TRUE(statuses().empty());
    fs::remove(record_path());
}

// Status setters that race: the flag always follows the record that was stored last.
TEST_F(LocalRuntimeTest, TheActiveFlagFollowsTheStoredStatus) {
    std::atomic<bool> go{false};
    const auto setter = [&](VpnState state) {
        while (!go.load()) {
        }
        for (int i = 0; i < 2000; ++i) {
            set_vpn_status_with_connected_at_ms(t.app, state, std::nullopt, std::nullopt);
        }
    };
    std::thread a(setter, VpnState::connected);
    std::thread b(setter, VpnState::error);
    go.store(true);
    a.join();
    b.join();
    EXPECT_EQ(state_text() == "connected", t.state.runtime_active.load());
}

// A sing-box that another program started answers the control API: the stop does not claim
// it stopped, never signals it, and neither the stop nor the sync shows it as this client's.
TEST_F(LocalRuntimeTest, AStopOfARuntimeStartedElsewhereFails) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    std::string error;
    auto foreign = test::SingboxProcess::start(singbox, singbox_config(port, true, "tamri-foreign"),
                                               t.sandbox.path(), "foreign", {}, error);
    ASSERT_TRUE(foreign) << error;
    ASSERT_TRUE(foreign->wait_until_started());
    ASSERT_TRUE(eventually([&] { return control_port_in_use(http); }));
    // No runtime of this client, no record: it is sent nothing.
    EXPECT_EQ(ControlApiProbe::foreign_listener, probe_control_api(t.app, http));
    auto stopped = stop_local_runtime(t.app, http);
    ASSERT_FALSE(stopped);
    EXPECT_EQ("VPN_STOP_FAILED", stopped.error().code);
    EXPECT_EQ("sing-box runtime is still running after stop", stopped.error().message);
    EXPECT_TRUE(foreign->running());

    t.state.runtime_active.store(true);
    auto synced = sync_vpn_runtime_status(t.app, http);
    ASSERT_TRUE(synced);
    EXPECT_EQ("disconnected", (*synced)["state"]);
    EXPECT_FALSE(t.state.runtime_active.load());
    for (const auto& status : statuses()) {
        EXPECT_FALSE(status.starts_with("connected"))
            << "another program's runtime was shown as this client's";
    }
    EXPECT_TRUE(foreign->running());
}

TEST_F(LocalRuntimeTest, TheSyncFollowsWhatRuns) {
    // Nothing runs and the runtime is not believed up: a stored "error" stays.
    set_vpn_status_with_connected_at_ms(t.app, VpnState::error, std::string("boom"), std::nullopt);
    auto kept = sync_vpn_runtime_status(t.app, http);
    ASSERT_TRUE(kept);
    EXPECT_EQ("error", (*kept)["state"]);
    // Believed up but nothing answers: corrected, traffic zeroed.
    t.state.runtime_active.store(true);
    *t.state.last_traffic.lock() = TrafficSnapshot{5, 6, 7};
    auto corrected = sync_vpn_runtime_status(t.app, http);
    ASSERT_TRUE(corrected);
    EXPECT_EQ("disconnected", (*corrected)["state"]);
    EXPECT_FALSE(t.state.runtime_active.load());
    EXPECT_EQ(0u, t.state.last_traffic.lock()->upload_total_bytes);
}

// The executable is checked against its digest once more right before the capability grant:
// a file swapped after the preparation checked it never gets the capabilities, and the next
// start downloads it again.
TEST_F(LocalRuntimeTest, ASwappedExecutableNeverReachesTheGrant) {
    test::DownloadServer server;
    serve_executable(server, "#!/bin/sh\nexit 2\n");
    auto trusting = test::trusting_http_client();
    int renders = 0;
    ConfigRenderer renderer;
    render_empty_configurations(renderer, [&](const App& app) {
        if (renders++ == 0) {
            // Another file put in place by a rename after the download was checked.
            const fs::path binary = *runtime_binary_path(app, k_platform_key_linux_x64);
            test::write_file(t.sandbox / "swapped", "#!/bin/sh\nexit 0\n");
            ::chmod((t.sandbox / "swapped").c_str(), 0755);
            fs::rename(t.sandbox / "swapped", binary);
        }
    });
    const fs::path tools_log = t.sandbox / "tools.log";
    const fs::path shell = script(
        "fake-bash", "echo run >> '" + tools_log.string() + "'\necho '/b cap_net_admin,cap_net_raw=eip'",
        0755, false);
    LinuxRuntimePlatform platform(LinuxRuntimeOptions{
        CapabilityTools{shell, script("fake-sudo", "exit 1", 0755, false), "/p"}, DownloadLimits{10s}, {}});
    const RuntimeStartInputs inputs{json::object(), Settings{}, UserSelection{}, "n1"};

    auto first = platform.start_inner(t.app, trusting, inputs);
    ASSERT_FALSE(first);
    EXPECT_EQ("SINGBOX_BINARY_DOWNLOAD_FAILED", first.error().code);
    EXPECT_FALSE(fs::exists(tools_log)) << "the capability commands ran for a swapped file";

    auto second = platform.start_inner(t.app, trusting, inputs);
    ASSERT_FALSE(second);
    EXPECT_EQ("sing-box exited immediately after start", second.error().message)
        << debug_form(second.error());
    EXPECT_TRUE(fs::exists(tools_log));
    std::size_t binary_downloads = 0;
    for (const auto& hit : server.hits()) {
        binary_downloads += hit.path == "binaries/linux-x64/sing-box" ? 1 : 0;
    }
    EXPECT_EQ(2u, binary_downloads);
}

// The file started is the file checked: one renamed over it after the checks is refused with
// the digest error and never run.
TEST_F(LocalRuntimeTest, AFileRenamedOverTheCheckedOneIsNeverStarted) {
    test::DownloadServer server;
    serve_executable(server, "#!/bin/sh\nexit 2\n");
    ConfigRenderer renderer;
    render_empty_configurations(renderer);
    const fs::path marker = t.sandbox / "swapped-ran";
    const fs::path shell = script("fake-bash", "echo '/b cap_net_admin,cap_net_raw=eip'", 0755, false);
    LinuxRuntimeOptions options{
        CapabilityTools{shell, script("fake-sudo", "exit 1", 0755, false), "/p"}, DownloadLimits{10s}, {}};
    options.before_start = [&](const fs::path& binary) {
        fs::rename(script("swapped", "touch '" + marker.string() + "'", 0755, false), binary);
    };
    LinuxRuntimePlatform platform(std::move(options));
    const RuntimeStartInputs inputs{json::object(), Settings{}, UserSelection{}, "n1"};

    auto refused = platform.start_inner(t.app, test::trusting_http_client(), inputs);
    ASSERT_FALSE(refused);
    EXPECT_EQ("SINGBOX_BINARY_DOWNLOAD_FAILED", refused.error().code) << debug_form(refused.error());
    EXPECT_EQ("Downloaded sing-box binary does not match its published digest", refused.error().message);
    EXPECT_FALSE(fs::exists(marker)) << "the file renamed over the checked one ran";
    EXPECT_FALSE(is_local_runtime_process_running(t.state));
}

// The reads of the store file and of the runtime record while they are counted.
std::atomic<int> g_store_reads{0};
std::atomic<int> g_record_reads{0};

void count_read(const fs::path& path) {
    if (path.filename() == k_secure_store_file) {
        g_store_reads.fetch_add(1);
    } else if (path.filename() == "runtime-process.json") {
        g_record_reads.fetch_add(1);
    }
}

// A start after the first, as the toggle benchmark measures it: its steps take what the start
// read (its inputs, the record it looked for) instead of reading the store and the record again.
TEST_F(LocalRuntimeTest, AStartReadsTheStoreAtMostEightTimesAndTheRecordOnce) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    for (const auto name : k_template_file_names) {
        const fs::path target = *template_path(t.app, name);
        fs::create_directories(target.parent_path());
        fs::copy_file(fs::path(TAMRI_FIXTURES_DIR) / "templates" / name, target);
    }
    const fs::path binary = *runtime_binary_path(t.app, k_platform_key_linux_x64);
    fs::create_directories(binary.parent_path());
    fs::copy_file(singbox, binary);
    t.app.settings.singbox_sha256[std::string(k_platform_key_linux_x64)] =
        test::sha256_hex(test::read_file(binary));
    const auto login = parse_json(test::read_file(fs::path(TAMRI_FIXTURES_DIR) / "login-two-nodes.json"));
    ASSERT_TRUE(login);
    ASSERT_TRUE(persist_login_state(t.app, "password", *login));
    attach_default_platform(t.app);
    const auto toggle = [&] {
        return run_vpn_runtime_operation(t.app, http, ToggleOperation{"n1"});
    };

    auto first = toggle();
    ASSERT_TRUE(first) << debug_form(first.error());
    ASSERT_EQ("connected", (*first)["state"]);
    ASSERT_TRUE(toggle());
    ASSERT_TRUE(wait_for_tasks(5s));
    g_store_reads.store(0);
    g_record_reads.store(0);
    observe_data_file_reads(&count_read);
    auto second = toggle();
    observe_data_file_reads(nullptr);
    ASSERT_TRUE(second) << debug_form(second.error());
    EXPECT_EQ("connected", (*second)["state"]);
    EXPECT_LE(g_store_reads.load(), 8);
    EXPECT_EQ(1, g_record_reads.load());
}

} // namespace
} // namespace tamri
