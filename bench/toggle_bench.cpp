// How long "vpn:toggle" takes from the request to "connected" with the client's real
// configuration (the renderer's output from the test templates: the TUN inbound, the selectors,
// the control API on loopback), beside sing-box's own time from its spawn to its control API
// answering with the same configuration file. The client's own share is the toggle minus the
// longer of that time and the 300 ms pause after the spawn; the phases say where it goes, from
// the core's phase trace: the inputs, the render and the write, the two digest checks, the
// capability probe, the spawn, the pause, the readiness probes and the read-back with their
// tries. Medians of several runs; prints figures only.
//
// It runs in a network namespace of its own, made at the start and deleted at the end: the
// TUN interface and its routes never touch the machine's own network. Needs root (the
// namespace, the TUN interface, the capability grant) and the real sing-box: without them it
// fails when CI=true and is skipped (exit 77) elsewhere.
//
// Usage: toggle-bench [--smoke] [--trace] [SING-BOX] [RUNS]   (default: $SINGBOX_TEST_BINARY, 7 runs)
// --smoke makes one counted run and fails unless every figure and phase was found; --trace
// prints every point of each start's trace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "account/login_state.h"
#include "account/store_file.h"
#include "common/child_process.h"
#include "common/file_read.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/phase_trace.h"
#include "common/tasks.h"
#include "memory_passwords.h"
#include "root_bench.h"
#include "runtime/control_api.h"
#include "runtime/default_platform.h"
#include "runtime/linux/control_listener.h"
#include "runtime/runtime_operation.h"
#include "singbox/runtime_layout.h"

namespace {

using namespace tamri;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* k_secret = "toggle-bench-secret";
// The pause after the spawn that the start always waits before its first readiness probe.
constexpr double k_start_pause_ms = 300.0;

using bench_support::MemoryPasswords;

// ---- the phase trace -------------------------------------------------------------------

struct TracePoint {
    std::string point;
    std::string detail;
    Clock::time_point at;
};

std::mutex g_trace_mutex;
std::vector<TracePoint> g_trace;

void record_point(std::string_view point, std::string_view detail) {
    const auto now = Clock::now();
    std::lock_guard lock(g_trace_mutex);
    g_trace.push_back({std::string(point), std::string(detail), now});
}

std::vector<TracePoint> take_trace() {
    std::lock_guard lock(g_trace_mutex);
    return std::exchange(g_trace, {});
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The phases of one start, each ending at a point of the trace; a phase lasts from the end of
// the one before (the first from the toggle).
struct PhaseSpec {
    const char* label;
    const char* point;
};
constexpr PhaseSpec k_phases[] = {
    {"existing runtime check", "existing-checked"},
    {"inputs (login, settings, selection)", "inputs"},
    {"templates check", "templates"},
    {"digest check (preparation)", "binary-ready"},
    {"render", "rendered"},
    {"write", "written"},
    {"digest check (before the grant)", "digest-checked"},
    {"capability probe", "capabilities"},
    {"spawn", "spawned sing-box"},
    {"pause", "first readiness probe"},
    {"readiness probes", "control API ready"},
    {"read-back (selectors set and read)", "connected"},
};
constexpr std::size_t k_phase_count = std::size(k_phases);

struct RunFigures {
    double toggle_ms = 0;
    int store_reads = 0;  // of the store file during the start
    int record_reads = 0; // of the runtime record during the start
    double spawn_to_api_ms = 0;
    std::vector<std::optional<double>> phase_ms = std::vector<std::optional<double>>(k_phase_count);
    int readiness_tries = 0;
    int read_back_tries = 0;
    int selector_switches = 0;
};

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The reads of the store file and of the runtime record, counted from the seam of the file reader.
std::atomic<int> g_store_reads{0};
std::atomic<int> g_record_reads{0};

void count_read(const fs::path& path) {
    const fs::path name = path.filename();
    if (name == k_secure_store_file) {
        g_store_reads.fetch_add(1);
    } else if (name == "runtime-process.json") {
        g_record_reads.fetch_add(1);
    }
}

// Finds each phase's end in the trace of one start that began at `toggled`.
void read_phases(const std::vector<TracePoint>& trace, Clock::time_point toggled, RunFigures& figures) {
    std::vector<std::optional<Clock::time_point>> ends(k_phase_count);
    const auto set_end = [&](std::string_view point, Clock::time_point at) {
        for (std::size_t i = 0; i < k_phase_count; ++i) {
            if (point == k_phases[i].point && !ends[i]) {
                ends[i] = at;
            }
        }
    };
    bool spawned = false;
    bool ready = false;
    for (const TracePoint& entry : trace) {
        if (entry.point == "spawned") {
            if (entry.detail == "sing-box") {
                spawned = true;
                set_end("spawned sing-box", entry.at);
            }
            continue;
        }
        if (entry.point == "status") {
            if (entry.detail == "connected") {
                set_end("connected", entry.at);
            }
            continue;
        }
        if (spawned && !ready && entry.point == "control-request" && entry.detail == "GET /version") {
            ++figures.readiness_tries;
            set_end("first readiness probe", entry.at);
            continue;
        }
        if (spawned && !ready && entry.point == "control-reply" &&
            starts_with(entry.detail, "GET /version 2")) {
            ready = true;
            set_end("control API ready", entry.at);
            continue;
        }
        if (ready && entry.point == "control-request") {
            if (entry.detail == "GET /proxies") {
                ++figures.read_back_tries;
            } else if (starts_with(entry.detail, "PUT /proxies/")) {
                ++figures.selector_switches;
            }
            continue;
        }
        if (!spawned) {
            set_end(entry.point, entry.at);
        }
    }
    Clock::time_point previous = toggled;
    for (std::size_t i = 0; i < k_phase_count; ++i) {
        if (!ends[i]) {
            continue;
        }
        figures.phase_ms[i] = ms_between(previous, *ends[i]);
        previous = *ends[i];
    }
}

// ---- the namespace -----------------------------------------------------------------------

std::string g_namespace;
char g_ip_path[64] = "/usr/sbin/ip";

bool run_ip(const fs::path& ip, const std::vector<std::string>& args) {
    return run_ip_tool("toggle-bench", ip, args);
}

void delete_namespace() {
    if (g_namespace.empty()) {
        return;
    }
    if (const auto ip = find_ip_tool()) {
        (void)run_to_completion(*ip, {"netns", "del", g_namespace});
    }
    g_namespace.clear();
}

// An interrupted run still deletes its namespace; the sing-box in it has the same signal.
void on_interrupt(int) {
    char* const path = g_ip_path;
    if (!g_namespace.empty()) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            char* const argv[] = {path, const_cast<char*>("netns"), const_cast<char*>("del"),
                                  g_namespace.data(), nullptr};
            ::execv(path, argv);
            ::_exit(127);
        }
        int status = 0;
        if (pid > 0) {
            ::waitpid(pid, &status, 0);
        }
    }
    ::_exit(130);
}

// Makes the namespace, enters it with this thread (every thread and child made later is in it
// too) and gives it a network to stand on: loopback, and a veth pair whose far end carries the
// default route, so that sing-box finds a default interface. Nothing leaves the namespace.
bool enter_own_namespace(const fs::path& ip) {
    const std::string name = "tamri-toggle-bench-" + std::to_string(::getpid());
    std::snprintf(g_ip_path, sizeof(g_ip_path), "%s", ip.c_str());
    if (!run_ip(ip, {"netns", "add", name})) {
        return false;
    }
    g_namespace = name;
    ::signal(SIGINT, on_interrupt);
    ::signal(SIGTERM, on_interrupt);
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "toggle-bench: cannot enter the namespace %s: %s\n", name.c_str(),
                     std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    ::close(fd);
    return run_ip(ip, {"link", "set", "lo", "up"}) &&
           run_ip(ip, {"link", "add", "bench0", "type", "veth", "peer", "name", "bench1"}) &&
           run_ip(ip, {"addr", "add", "10.0.0.1/24", "dev", "bench0"}) &&
           run_ip(ip, {"addr", "add", "10.0.0.2/24", "dev", "bench1"}) &&
           run_ip(ip, {"link", "set", "bench0", "up"}) && run_ip(ip, {"link", "set", "bench1", "up"}) &&
           run_ip(ip, {"route", "add", "default", "via", "10.0.0.2", "dev", "bench0"});
}

// ---- helpers -----------------------------------------------------------------------------

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string sha256_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                             bytes.size());
    std::string out(hex);
    g_free(hex);
    return out;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The client's plan (tests/fixtures/login-two-nodes.json): two nodes of a server that is never
// reached (nothing leaves the namespace); the renderer builds the selectors over them.
std::optional<json> login_with_two_nodes() {
    auto text = read_data_file(TAMRI_BENCH_LOGIN_FILE, k_data_file_cap);
    return text ? parse_json(*text) : std::nullopt;
}

int cannot_run(const char* message) {
    return tamri::cannot_run("toggle-bench", message);
}

// sing-box alone on the same configuration: its spawn to its control API answering.
std::optional<double> bare_spawn_to_api(App& app, const std::shared_ptr<HttpClient>& http,
                                        const fs::path& binary, const fs::path& config) {
    // Its output goes nowhere, as the client's goes to files.
    const UniqueFd nothing(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    SpawnRequest request{binary, {"run", "-c", config.native()}, std::nullopt};
    request.standard_output = ChildOutput::file;
    request.standard_error = ChildOutput::file;
    request.standard_output_file = nothing.get();
    request.standard_error_file = nothing.get();
    const auto spawned = Clock::now();
    auto child = ChildProcess::spawn(request);
    if (!child) {
        std::fprintf(stderr, "toggle-bench: cannot start sing-box\n");
        return std::nullopt;
    }
    // This sing-box is none of the client's runtimes: its listener is trusted only for the
    // measurement.
    trust_unrecorded_listener_for_testing(true);
    bool reachable = false;
    while (!(reachable = is_control_api_reachable(app, http)) && ms_between(spawned, Clock::now()) < 10'000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double own = ms_between(spawned, Clock::now());
    trust_unrecorded_listener_for_testing(false);
    end_child_process(**child);
    if (!reachable) {
        std::fprintf(stderr, "toggle-bench: sing-box's control API did not answer within 10 s\n");
        return std::nullopt;
    }
    return own;
}

void print_figures(const std::vector<RunFigures>& runs) {
    const auto column = [&](auto pick) {
        std::vector<double> values;
        for (const RunFigures& run : runs) {
            values.push_back(pick(run));
        }
        return median(values);
    };
    const double toggle = column([](const RunFigures& run) { return run.toggle_ms; });
    const double own = column([](const RunFigures& run) { return run.spawn_to_api_ms; });
    // Each run against the sing-box start measured right after it: the machine's load changes
    // from run to run.
    const double share = column([](const RunFigures& run) {
        return run.toggle_ms - std::max(run.spawn_to_api_ms, k_start_pause_ms);
    });
    std::printf("runs: %zu\n", runs.size());
    std::printf("toggle to \"connected\" (median): %.1f ms\n", toggle);
    std::printf("sing-box spawn to control API (median): %.1f ms\n", own);
    std::printf("client overhead: %.1f ms\n", toggle - own);
    std::printf("client's own share (toggle minus the longer of spawn to control API and the %.0f ms pause, "
                "median): %.1f ms\n",
                k_start_pause_ms, share);
    std::printf("store file reads per start (median): %.0f\n",
                column([](const RunFigures& run) { return double(run.store_reads); }));
    std::printf("runtime record reads per start (median): %.0f\n",
                column([](const RunFigures& run) { return double(run.record_reads); }));
    std::printf("phases (median ms):\n");
    for (std::size_t i = 0; i < k_phase_count; ++i) {
        std::vector<double> values;
        for (const RunFigures& run : runs) {
            if (run.phase_ms[i]) {
                values.push_back(*run.phase_ms[i]);
            }
        }
        std::string note;
        if (std::string_view(k_phases[i].point) == "control API ready") {
            note = "  (tries " +
                   std::to_string(
                       static_cast<int>(column([](const RunFigures& run) { return run.readiness_tries; }))) +
                   ")";
        } else if (std::string_view(k_phases[i].point) == "connected") {
            note = "  (read-back tries " +
                   std::to_string(
                       static_cast<int>(column([](const RunFigures& run) { return run.read_back_tries; }))) +
                   ", selector switches " + std::to_string(static_cast<int>(column([](const RunFigures& run) {
                       return run.selector_switches;
                   }))) +
                   ")";
        }
        if (values.empty()) {
            std::printf("  %-38s %9s%s\n", k_phases[i].label, "-", note.c_str());
        } else {
            std::printf("  %-38s %9.1f%s\n", k_phases[i].label, median(values), note.c_str());
        }
    }
}

bool every_phase_found(const std::vector<RunFigures>& runs) {
    for (const RunFigures& run : runs) {
        for (std::size_t i = 0; i < k_phase_count; ++i) {
            if (!run.phase_ms[i]) {
                std::fprintf(stderr, "toggle-bench: the trace of a start lacks the phase \"%s\"\n",
                             k_phases[i].label);
                return false;
            }
        }
    }
    return true;
}

int bench(const fs::path& singbox, int runs, bool smoke, bool print_traces) {
    http_global_init();
    core_logger()->set_level(spdlog::level::err);
    singbox_logger()->set_level(spdlog::level::err);
    set_phase_sink(&record_point);
    observe_data_file_reads(&count_read);

    char folder_template[] = "/tmp/tamri-toggle-bench-XXXXXX";
    const fs::path root = ::mkdtemp(folder_template);
    const std::string controller = "127.0.0.1:" + std::to_string(free_port());
    ::setenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", controller.c_str(), 1);
    ::setenv("SINGBOX_CLASH_API_SECRET", k_secret, 1);
    ::unsetenv("SINGBOX_CLASH_API_URL");

    BridgeState state;
    MemoryPasswords passwords;
    App app{.state = state,
            .settings = BuildSettings{},
            .paths = AppPaths{root / "data", root / "cache", root / "logs", {}},
            .passwords = &passwords};
    attach_default_platform(app);
    // Everything a start needs is in place, as after the first start: templates, the
    // executable with its published digest, a signed-in user with a plan.
    for (const auto name : k_template_file_names) {
        const fs::path target = *template_path(app, name);
        fs::create_directories(target.parent_path());
        fs::copy_file(fs::path(TAMRI_BENCH_TEMPLATES_DIR) / name, target);
    }
    const fs::path binary = *runtime_binary_path(app, k_platform_key_linux_x64);
    fs::create_directories(binary.parent_path());
    fs::copy_file(singbox, binary);
    app.settings.singbox_sha256[std::string(k_platform_key_linux_x64)] = sha256_of(binary);
    const std::optional<json> login = login_with_two_nodes();
    if (!login) {
        std::fprintf(stderr, "toggle-bench: cannot read the login %s\n", TAMRI_BENCH_LOGIN_FILE);
        fs::remove_all(root);
        return 1;
    }
    if (auto stored = persist_login_state(app, "bench-password", *login); !stored) {
        std::fprintf(stderr, "toggle-bench: cannot store the login: %s\n",
                     debug_form(stored.error()).c_str());
        fs::remove_all(root);
        return 1;
    }
    const auto http = state.http_client;

    std::vector<RunFigures> figures;
    int code = 0;
    for (int run = 0; run <= runs; ++run) {
        // Run 0 grants the capabilities and warms the caches; it is not counted.
        RunFigures measured;
        (void)take_trace();
        g_store_reads.store(0);
        g_record_reads.store(0);
        const auto toggled = Clock::now();
        auto on = run_vpn_runtime_operation(app, http, ToggleOperation{"bench"});
        measured.toggle_ms = ms_between(toggled, Clock::now());
        measured.store_reads = g_store_reads.load();
        measured.record_reads = g_record_reads.load();
        {
            auto trace = take_trace();
            if (print_traces) {
                std::printf("trace of start %d (ms after the toggle):\n", run);
                for (const TracePoint& entry : trace) {
                    std::printf("  %9.1f %s %s\n", ms_between(toggled, entry.at), entry.point.c_str(),
                                entry.detail.c_str());
                }
            }
            read_phases(trace, toggled, measured);
        }
        if (!on || (*on)["state"] != "connected") {
            std::fprintf(stderr, "toggle-bench: the start failed: %s\n",
                         on ? dump_compact(*on).c_str() : debug_form(on.error()).c_str());
            code = 1;
            break;
        }
        (void)run_vpn_runtime_operation(app, http, ToggleOperation{"bench"});
        const auto own = bare_spawn_to_api(app, http, binary, *runtime_config_path(app));
        if (!own) {
            code = 1;
            break;
        }
        measured.spawn_to_api_ms = *own;
        if (run > 0) {
            figures.push_back(std::move(measured));
        }
    }
    wait_for_tasks(std::chrono::seconds(3));
    set_phase_sink(nullptr);
    observe_data_file_reads(nullptr);
    fs::remove_all(root);
    if (code != 0) {
        return code;
    }
    print_figures(figures);
    return smoke && !every_phase_found(figures) ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    bool print_traces = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--smoke") {
            smoke = true;
        } else if (std::string_view(argv[i]) == "--trace") {
            print_traces = true;
        } else {
            positional.emplace_back(argv[i]);
        }
    }
    const char* from_env = std::getenv("SINGBOX_TEST_BINARY");
    const fs::path singbox =
        !positional.empty() ? fs::path(positional[0]) : fs::path(from_env != nullptr ? from_env : "");
    const int runs = smoke ? 1 : positional.size() > 1 ? std::max(1, std::atoi(positional[1].c_str())) : 7;
    if (singbox.empty() || ::access(singbox.c_str(), X_OK) != 0) {
        return cannot_run("name the sing-box executable (or set SINGBOX_TEST_BINARY)");
    }
    if (::geteuid() != 0) {
        return cannot_run("needs root: the network namespace, its TUN interface and the capability grant");
    }
    const auto ip = find_ip_tool();
    if (!ip) {
        return cannot_run("the ip tool (iproute2) is missing");
    }
    int code = 1;
    if (enter_own_namespace(*ip)) {
        code = bench(singbox, runs, smoke, print_traces);
    }
    delete_namespace();
    return code;
}
