/*
 * Tests run_vpn_runtime_operation and stop_runtime_before_exit over a scriptable FakePlatform.
 * They check that concurrent operations are refused, that the in-progress guard is freed after
 * success, errors and exceptions, how a toggle resolves to start or stop, the start decision for
 * each kind of existing runtime, and that a quit during a start still ends the launched child.
 * FakePlatform counts each call and lets a test replace start and at_exit. The fixture signs in on
 * demand and, on teardown, waits for background tasks, which may still touch its state.
 */
#include "runtime/runtime_operation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "account/login_state.h"
#include "common/tasks.h"
#include "fixtures/log_capture.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_app.h"
#include "runtime/linux/local_runtime.h"
#include "runtime/vpn_status.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const json k_login = {{"packages", json::array({json{{"sid", 11}}})},
                      {"user", {{"email", "alice@example.test"}}}};

// A platform whose answers a test sets, recording what the operation asks of it.
class FakePlatform final : public RuntimePlatform {
public:
    ExistingRuntime existing = ExistingRuntime::none;
    bool running = false;
    // By default a start succeeds and reports connected without launching anything.
    std::function<VoidResult(App&, const RuntimeStartInputs&)> start = [](App& app,
                                                                          const RuntimeStartInputs&) {
        set_vpn_status_with_connected_at_ms(app, VpnState::connected, std::nullopt, std::nullopt);
        return VoidResult{};
    };
    std::function<void(App&)> at_exit = [](App&) {
    };
    // Atomics, because the operation under test may call the platform from another thread than the
    // test body.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> restarts{0};
    std::atomic<int> exits{0};
    std::atomic<int> adoptions{0};
    std::optional<RuntimeStartInputs> last_inputs;

    ExistingRuntime find_existing_runtime(App&, const std::shared_ptr<HttpClient>&) override {
        return existing;
    }
    VoidResult sync_adopted_runtime(App&, const std::shared_ptr<HttpClient>&, std::uint64_t) override {
        ++adoptions;
        return {};
    }
    VoidResult end_unusable_runtime(App&) override {
        ++restarts;
        return {};
    }
    bool runtime_running(App&, const std::shared_ptr<HttpClient>&) override { return running; }
    // Records the inputs before delegating, so an exception thrown by start still leaves them set
    // and propagates through the operation.
    VoidResult start_inner(App& app, const std::shared_ptr<HttpClient>&,
                           const RuntimeStartInputs& inputs) override {
        ++starts;
        last_inputs = inputs;
        return start(app, inputs);
    }
    // Stopping always succeeds, reports disconnected and returns the current status.
    Result<json> stop_inner(App& app, const std::shared_ptr<HttpClient>&) override {
        ++stops;
        set_vpn_status_with_connected_at_ms(app, VpnState::disconnected, std::nullopt, std::nullopt);
        return current_vpn_status_value(app.state);
    }
    Result<json> sync_status(App& app, const std::shared_ptr<HttpClient>&) override {
        return current_vpn_status_value(app.state);
    }
    void end_runtime_at_exit(App& app) override {
        ++exits;
        at_exit(app);
    }
};

class RuntimeOperationTest : public ::testing::Test {
protected:
    // Waits up to 5 seconds for tasks left by operations before the fixture state is destroyed.
    ~RuntimeOperationTest() override { wait_for_tasks(5s); }

    void sign_in() { ASSERT_TRUE(persist_login_state(t.app, "alice-password", k_login)); }

    Result<json> run(const VpnRuntimeOperation& operation) {
        return run_vpn_runtime_operation(platform, t.app, t.state.http_client, operation);
    }

    std::vector<std::string> statuses() { return t.events.vpn_statuses(); }

    // Keeps, in their order, only the lines containing part.
    static std::vector<std::string> containing(const std::vector<std::string>& lines,
                                               const std::string& part) {
        std::vector<std::string> out;
        for (const auto& line : lines) {
            if (line.find(part) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    test::TestApp t;
    FakePlatform platform;
};

// Two toggles over a slow start: the second is refused at once, the first completes, and a
// request after it runs.
TEST_F(RuntimeOperationTest, ASecondOperationIsRefusedWhileOneRuns) {
    sign_in();
    test::LogCapture log;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // entered signals that the first operation is inside start, holding the guard; it then blocks
    // until release is set.
    platform.start = [&](App& app, const RuntimeStartInputs&) {
        entered.set_value();
        released.wait();
        set_vpn_status_with_connected_at_ms(app, VpnState::connected, std::nullopt, std::nullopt);
        return VoidResult{};
    };
    auto first = std::async(std::launch::async, [&] { return run(ToggleOperation{"n1"}); });
    entered.get_future().wait();

    auto second = run(ToggleOperation{"n2"});
    ASSERT_FALSE(second);
    EXPECT_EQ("VPN_OPERATION_IN_PROGRESS", second.error().code);
    EXPECT_EQ("A VPN runtime operation is already in progress", second.error().message);
    EXPECT_FALSE(second.error().details);
    auto refused_stop = run(StopOperation{});
    ASSERT_FALSE(refused_stop);
    // A refused request must not clear the flag held by the running operation.
    EXPECT_TRUE(t.state.operation_in_progress.load()) << "a refused request released the running one's guard";

    release.set_value();
    auto completed = first.get();
    ASSERT_TRUE(completed);
    EXPECT_EQ("connected", (*completed)["state"]);
    EXPECT_FALSE(t.state.operation_in_progress.load());
    EXPECT_EQ(1, platform.starts.load());

    // With the platform reporting running, the next toggle resolves to stop.
    platform.running = true;
    auto stopped = run(ToggleOperation{"n3"});
    ASSERT_TRUE(stopped);
    EXPECT_EQ("disconnected", (*stopped)["state"]);
    EXPECT_EQ(1, platform.stops.load());

    const auto lines = log.lines();
    // Only accepted operations log an operation line, so n2 is absent.
    EXPECT_EQ((std::vector<std::string>{"[info] [vpn] operation=toggle profile=n1",
                                        "[info] [vpn] operation=toggle profile=n3"}),
              containing(lines, "[vpn] operation="));
    EXPECT_EQ((std::vector<std::string>{"[info] [vpn] toggle resolved action=start localRuntime=false",
                                        "[info] [vpn] toggle resolved action=stop localRuntime=true"}),
              containing(lines, "toggle resolved"));
    EXPECT_EQ((std::vector<std::string>{"connecting", "connected", "disconnected"}), statuses());
}

TEST_F(RuntimeOperationTest, TheGuardIsFreedOnEveryWayOut) {
    // A failure before anything starts: no login cache.
    auto refused = run(StartOperation{"n1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ("AUTH_REAUTH_REQUIRED", refused.error().code);
    EXPECT_EQ("Please login again to continue", refused.error().message);
    EXPECT_FALSE(t.state.operation_in_progress.load());
    EXPECT_TRUE(statuses().empty()) << "a start refused before it began changed the status";

    // A fault that throws through the operation.
    sign_in();
    // The exception must pass out of run and still free the guard, so the stop after it is
    // accepted.
    platform.start = [](App&, const RuntimeStartInputs&) -> VoidResult {
        throw std::runtime_error("fault");
    };
    EXPECT_THROW((void)run(StartOperation{"n1"}), std::runtime_error);
    EXPECT_FALSE(t.state.operation_in_progress.load());
    EXPECT_TRUE(run(StopOperation{}));
}

// The status says "connected" while nothing of the client runs: the toggle, meant as "off",
// corrects the status and starts nothing.
TEST_F(RuntimeOperationTest, AToggleOverAConnectedStatusWithNothingRunningStartsNothing) {
    sign_in();
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, std::nullopt);
    // running is false and the status claims connected, so the toggle only rewrites the status to
    // disconnected and calls neither start_inner nor stop_inner.
    auto toggled = run(ToggleOperation{"n1"});
    ASSERT_TRUE(toggled);
    EXPECT_EQ("disconnected", (*toggled)["state"]);
    EXPECT_EQ(0, platform.starts.load());
    EXPECT_EQ(0, platform.stops.load());
    EXPECT_FALSE(t.state.runtime_active.load());
    EXPECT_EQ((std::vector<std::string>{"connected", "disconnected"}), statuses());
}

// What the start decision does with what it finds running.
TEST_F(RuntimeOperationTest, TheStartDecision) {
    const AppError prefix_missing =
        app_error("SINGBOX_DOWNLOAD_PREFIX_MISSING", "sing-box download prefix is not configured");
    const struct {
        const char* name;
        ExistingRuntime existing;
        bool signed_in;
        bool start_fails;
        // An empty error string means the case expects success; the counts are the FakePlatform
        // call counters.
        const char* error; // empty: success
        std::vector<std::string> statuses;
        int starts;
        int stops;
        int restarts;
        const char* log; // a line the decision logs
    } cases[] = {
        {"reuse", ExistingRuntime::own_ready, false, false, "", {"connected"}, 0, 0, 0, ""},
        {"adopt",
         ExistingRuntime::reachable,
         false,
         false,
         "",
         {"connected"},
         0,
         0,
         0,
         "[info] [sing-box] Adopted reachable runtime profile=n1"},
        {"restart without login",
         ExistingRuntime::own_unusable,
         false,
         false,
         "AUTH_REAUTH_REQUIRED",
         {"disconnected"},
         0,
         0,
         1,
         "[warning] [sing-box] Existing runtime is not usable; restarting"},
        {"restart",
         ExistingRuntime::own_unusable,
         true,
         false,
         "",
         {"disconnected", "connecting", "connected"},
         1,
         0,
         1,
         ""},
        {"fresh start", ExistingRuntime::none, true, false, "", {"connecting", "connected"}, 1, 0, 0, ""},
        {"fresh start fails",
         ExistingRuntime::none,
         true,
         true,
         "SINGBOX_DOWNLOAD_PREFIX_MISSING",
         {"connecting", "disconnected", "error|sing-box download prefix is not configured"},
         1,
         1,
         0,
         // The page shows a failed start only as its ring: the log says why.
         "[warning] [vpn] Start failed: AppError { code: \"SINGBOX_DOWNLOAD_PREFIX_MISSING\", message: "
         "\"sing-box download prefix is not configured\", details: None }"},
        {"no login",
         ExistingRuntime::none,
         false,
         false,
         "AUTH_REAUTH_REQUIRED",
         {},
         0,
         0,
         0,
         "[warning] [vpn] Start failed: AppError { code: \"AUTH_REAUTH_REQUIRED\", message: \"Please login "
         "again to continue\", details: None }"},
    };
    // Each case gets a fresh app and platform, so counters and events do not leak between rows.
    // For example, "restart" expects one end_unusable_runtime, then disconnected, connecting and
    // connected with one start.
    for (const auto& c : cases) {
        test::TestApp fresh;
        FakePlatform fake;
        fake.existing = c.existing;
        if (c.start_fails) {
            fake.start = [&](App&, const RuntimeStartInputs&) {
                return VoidResult(fail(prefix_missing));
            };
        }
        // An unusable own runtime is seeded as connected, so ending it emits disconnected.
        if (c.existing == ExistingRuntime::own_unusable) {
            set_vpn_status_with_connected_at_ms(fresh.app, VpnState::connected, std::nullopt, std::nullopt);
        }
        if (c.signed_in) {
            ASSERT_TRUE(persist_login_state(fresh.app, "alice-password", k_login)) << c.name;
        }
        *fresh.state.last_traffic.lock() = TrafficSnapshot{1, 2, 3};
        // Clearing drops the seeded events, so only the decision's statuses are compared.
        fresh.events.clear();
        test::LogCapture log;
        auto result =
            run_vpn_runtime_operation(fake, fresh.app, fresh.state.http_client, StartOperation{"n1"});
        // Waits for tasks the decision started before counters and events are read.
        wait_for_tasks(5s);
        EXPECT_EQ(std::string(c.error).empty(), result.has_value()) << c.name;
        if (!result) {
            EXPECT_EQ(c.error, result.error().code) << c.name;
        }
        const auto seen = fresh.events.vpn_statuses();
        EXPECT_EQ(c.statuses, seen) << c.name;
        EXPECT_EQ(c.starts, fake.starts.load()) << c.name;
        EXPECT_EQ(c.stops, fake.stops.load()) << c.name;
        EXPECT_EQ(c.restarts, fake.restarts.load()) << c.name;
        // Adoption is expected exactly when a reachable runtime is found.
        EXPECT_EQ(c.existing == ExistingRuntime::reachable ? 1 : 0, fake.adoptions.load()) << c.name;
        // An empty log entry means the row checks no log line.
        if (*c.log != '\0') {
            const auto lines = log.lines();
            EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), c.log)) << c.name;
        }
        if (c.start_fails) {
            EXPECT_FALSE(fresh.state.runtime_active.load()) << c.name;
            EXPECT_EQ(0u, fresh.state.last_traffic.lock()->download_total_bytes) << c.name;
        }
        if (c.starts > 0) {
            EXPECT_EQ(k_login, fake.last_inputs->login_data) << c.name;
            EXPECT_EQ("n1", fake.last_inputs->profile_id) << c.name;
        }
    }
}

// A quit while a start holds the guard: the refused stop is logged, and the sing-box that the
// start has launched is ended anyway.
TEST_F(RuntimeOperationTest, AQuitDuringAStartLeavesNoChildRunning) {
    sign_in();
    // A free port with nothing listening means the runtime never becomes ready, so the start keeps
    // holding the guard.
    const std::string closed = "127.0.0.1:" + std::to_string(test::free_loopback_port());
    test::ScopedEnv address("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", closed.c_str());
    test::ScopedEnv url("SINGBOX_CLASH_API_URL", nullptr);
    const fs::path pid_file = t.sandbox / "child.pid";
    const fs::path script = t.sandbox / "never-ready";
    // exec replaces the shell with sleep under the same pid, so the written pid is the
    // long-running child itself.
    test::write_file(script, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
    ::chmod(script.c_str(), 0755);
    fs::create_directories(t.app.paths.data_dir / "sing-box");
    // Runs the real local start with the script as the sing-box binary.
    platform.start = [&](App& app, const RuntimeStartInputs& inputs) {
        return start_local_runtime(app, app.state.http_client, inputs.profile_id, script,
                                   app.paths.data_dir / "sing-box" / "config.json");
    };
    platform.at_exit = [](App& app) {
        (void)force_stop_local_runtime(app);
    };
    auto starting = std::async(std::launch::async, [&] { return run(StartOperation{"n1"}); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls up to 10 seconds for the child to write its pid; the extra 100 ms pause follows before
    // the file is read.
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(pid_file));
    const std::string pid = test::read_file(pid_file).substr(0, test::read_file(pid_file).find('\n'));
    // Reads the child's entry under /proc, so this test depends on Linux.
    ASSERT_TRUE(fs::exists("/proc/" + pid));

    test::LogCapture log;
    t.state.quitting.store(true);
    // The stop is refused by the guard and logged once as a warning, and the platform's exit hook
    // still runs exactly once.
    stop_runtime_before_exit(platform, t.app);
    EXPECT_EQ(
        1u,
        log.count_warnings_starting_with(
            "[app] Failed to stop VPN runtime before exit: AppError { code: \"VPN_OPERATION_IN_PROGRESS\""));
    EXPECT_EQ(1, platform.exits.load());
    // The start returns an error once its child has been force-stopped.
    auto ended = starting.get();
    ASSERT_FALSE(ended);
    // A missing /proc stat entry shows that the child process no longer exists.
    std::ifstream stat("/proc/" + pid + "/stat");
    EXPECT_FALSE(stat.good()) << "the launched child outlived the quit";
}

} // namespace
} // namespace tamri
