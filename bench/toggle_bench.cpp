// How long "vpn:toggle" takes from the request to "connected", beside sing-box's own time from
// its spawn to its control API answering, both with the same configuration (a mixed inbound and
// the control API on loopback, no TUN). The difference is the client's overhead: loading the
// login and settings, checking the files and the executable's digest, the capability probe, the
// pause before the early-exit check and the readiness probes. Medians of several runs; prints
// figures only.
//
// Usage: toggle-bench [SING-BOX] [RUNS]   (default: $SINGBOX_TEST_BINARY, 7 runs)
// Run as root or with password-less sudo: the first start grants the capabilities to a copy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <glib.h>

#include "account/login_state.h"
#include "account/secret_store.h"
#include "common/child_process.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/tasks.h"
#include "runtime/control_api.h"
#include "runtime/runtime_operation.h"
#include "singbox/config_renderer.h"
#include "singbox/config_write.h"
#include "singbox/runtime_layout.h"

namespace {

using namespace tamri;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* k_secret = "toggle-bench-secret";

class MemoryPasswords final : public PasswordStore {
public:
    Result<std::optional<std::string>> load_password() override {
        std::lock_guard lock(m_mutex);
        return m_password;
    }
    VoidResult store_password(std::string_view password) override {
        std::lock_guard lock(m_mutex);
        m_password = std::string(password);
        return {};
    }
    VoidResult clear_password() override {
        std::lock_guard lock(m_mutex);
        m_password.reset();
        return {};
    }

private:
    std::mutex m_mutex;
    std::optional<std::string> m_password;
};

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
    return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const char* from_env = std::getenv("SINGBOX_TEST_BINARY");
    const fs::path singbox = argc > 1 ? fs::path(argv[1]) : fs::path(from_env != nullptr ? from_env : "");
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    if (singbox.empty() || ::access(singbox.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "toggle-bench: name the sing-box executable (or set SINGBOX_TEST_BINARY)\n");
        return 2;
    }
    http_global_init();
    core_logger()->set_level(spdlog::level::err);

    char folder_template[] = "/tmp/tamri-toggle-bench-XXXXXX";
    const fs::path root = ::mkdtemp(folder_template);
    const std::string controller = "127.0.0.1:" + std::to_string(free_port());
    ::setenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", controller.c_str(), 1);
    ::setenv("SINGBOX_CLASH_API_SECRET", k_secret, 1);
    ::unsetenv("SINGBOX_CLASH_API_URL");
    const json config = {
        {"log", {{"level", "warn"}}},
        {"inbounds",
         json::array({json{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", free_port()}}})},
        {"outbounds", json::array({json{{"type", "direct"}, {"tag", "direct"}}})},
        {"experimental", {{"clash_api", {{"external_controller", controller}, {"secret", k_secret}}}}}};

    BridgeState state;
    MemoryPasswords passwords;
    ConfigRenderer renderer;
    renderer.regenerate_config_from_state =
        [&](const App& app, const json&, const Settings&,
            const UserSelection&) -> Result<std::optional<RuntimeConfigBuildResult>> {
        RuntimeConfigBuildResult result;
        result.config_path = *runtime_config_path(app);
        std::ofstream(result.config_path) << dump_pretty(config);
        return std::optional<RuntimeConfigBuildResult>(std::move(result));
    };
    App app{.state = state,
            .settings = BuildSettings{},
            .paths = AppPaths{root / "data", root / "cache", root / "logs", {}},
            .passwords = &passwords,
            .renderer = &renderer};
    // Everything a start needs is in place, as after the first start: templates, the
    // executable with its published digest, a signed-in user.
    for (const auto name : k_template_file_names) {
        const fs::path target = *template_path(app, name);
        fs::create_directories(target.parent_path());
        fs::copy_file(fs::path(TAMRI_BENCH_TEMPLATES_DIR) / name, target);
    }
    const fs::path binary = *runtime_binary_path(app, k_platform_key_linux_x64);
    fs::create_directories(binary.parent_path());
    fs::copy_file(singbox, binary);
    app.settings.singbox_sha256["linux-x64"] = sha256_of(binary);
    (void)persist_login_state(app, "bench-password", json{{"packages", json::array({json{{"sid", 1}}})}});
    const auto http = state.http_client;

    std::vector<double> toggle_ms;
    std::vector<double> spawn_ms;
    for (int run = 0; run <= runs; ++run) {
        // Run 0 grants the capabilities and warms the caches; it is not counted.
        const auto started = Clock::now();
        auto on = run_vpn_runtime_operation(app, http, ToggleOperation{"bench"});
        const double elapsed = ms_since(started);
        if (!on || (*on)["state"] != "connected") {
            std::fprintf(stderr, "toggle-bench: the start failed: %s\n",
                         on ? dump_compact(*on).c_str() : debug_form(on.error()).c_str());
            fs::remove_all(root);
            return 1;
        }
        (void)run_vpn_runtime_operation(app, http, ToggleOperation{"bench"});

        const auto spawned = Clock::now();
        auto child = ChildProcess::spawn(SpawnRequest{binary,
                                                      {"run", "-c", runtime_config_path(app)->native()},
                                                      std::nullopt,
                                                      ChildOutput::inherit,
                                                      ChildOutput::inherit});
        if (!child) {
            std::fprintf(stderr, "toggle-bench: cannot start sing-box\n");
            return 1;
        }
        while (!is_control_api_reachable(app, http) && ms_since(spawned) < 10'000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double own = ms_since(spawned);
        end_child_process(**child);
        if (run > 0) {
            toggle_ms.push_back(elapsed);
            spawn_ms.push_back(own);
        }
    }
    wait_for_tasks(std::chrono::seconds(3));
    fs::remove_all(root);
    const double toggle = median(toggle_ms);
    const double own = median(spawn_ms);
    std::printf("runs: %d\n", runs);
    std::printf("toggle to \"connected\" (median): %.1f ms\n", toggle);
    std::printf("sing-box spawn to control API (median): %.1f ms\n", own);
    std::printf("client overhead: %.1f ms\n", toggle - own);
    return 0;
}
