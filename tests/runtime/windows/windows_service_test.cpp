/*
 * Tests the client of the Windows VPN service: how a status reply maps to a VPN state, the service
 * name and start body, the fallback used off Windows, and the start, stop, status and readiness
 * flows. WindowsFlow wires an HttpWindowsService to a loopback HTTP server in this process. Its
 * process checks pass only while the fixture's service_pid names this process. WindowsPlatformFlow
 * drives WindowsRuntimePlatform over ScriptedService, using fixed file preparation and fixed
 * digests. Time limits come from environment variables, which each test sets or unsets through
 * ScopedEnv objects.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "account/store_file.h"
#include "common/json_util.h"
#include "common/tasks.h"
#include "fixtures/control_api_stub.h"
#include "fixtures/listener_process.h"
#include "fixtures/local_server.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "fixtures/test_app.h"
#include "lib/kernel/fake_host.h"
#include "runtime/control_api.h"
#include "runtime/vpn_status.h"
#include "runtime/windows/windows_service.h"
#include "singbox/config_write.h"
#include "singbox/render_fixtures.h"

namespace tamri {
namespace {

// Each expected text is the state's text, a space, then connected_at_ms or "-" when it is absent.
// For example, a startedAt of 1.9 is cut to 1, and a negative or non-numeric one gives "-". A
// startedAt of 1e30 saturates to 18446744073709551615, the largest 64-bit unsigned value.
TEST(WindowsServiceTest, StatusReplyMapping) {
    struct Case {
        const char* name;
        const char* reply;
        const char* expected; // state, then the connection time or "-"
    };
    // The table pins these rules. "running" or "stopping" give connected unless running is false.
    // States are trimmed but compared case-sensitively, so "Running" is unknown and disconnected
    // even with running true. "starting" gives connecting. With no state at all, the boolean
    // running alone decides; the string "true" and a non-object reply both count as disconnected.
    const Case cases[] = {
        {"running and running", R"({"running":true,"state":"running","startedAt":1700000000000})",
         "connected 1700000000000"},
        {"running but not running", R"({"running":false,"state":"running","startedAt":5})", "disconnected -"},
        {"stopping counts as connected", R"({"state":"stopping","startedAt":"  1700000000000 "})",
         "connected 1700000000000"},
        {"starting", R"({"state":"starting","startedAt":5})", "connecting -"},
        {"error", R"({"state":"error","detail":"  broke  "})", "error -"},
        {"stopped", R"({"state":"stopped"})", "disconnected -"},
        {"case matters", R"({"state":"Running","running":true})", "disconnected -"},
        {"state trimmed", R"({"state":" running ","running":true})", "connected -"},
        {"no state, running", R"({"running":true})", "connected -"},
        {"no state, not running", R"({})", "disconnected -"},
        {"running must be true itself", R"({"running":"true"})", "disconnected -"},
        {"not an object", R"([1,2])", "disconnected -"},
        {"fraction cut", R"({"running":true,"state":"running","startedAt":1.9})", "connected 1"},
        {"negative", R"({"running":true,"state":"running","startedAt":-5})", "connected -"},
        {"other text", R"({"running":true,"state":"running","startedAt":"abc"})", "connected -"},
        {"saturates", R"({"running":true,"state":"running","startedAt":1e30})",
         "connected 18446744073709551615"},
    };
    // Every case is checked before failing, and the case name tags any mismatch.
    for (const Case& c : cases) {
        const VpnStatusSnapshot snapshot = windows_status_from_reply(*parse_json(c.reply));
        const std::string got = std::string(to_text(snapshot.state)) + " " +
                                (snapshot.connected_at_ms ? std::to_string(*snapshot.connected_at_ms) : "-");
        EXPECT_EQ(c.expected, got) << c.name;
    }
    // The error detail is trimmed, so "  broke  " becomes "broke". The two checks below show that
    // a blank detail or a non-string one leaves detail empty rather than holding an empty string.
    EXPECT_EQ("broke",
              windows_status_from_reply(*parse_json(R"({"state":"error","detail":"  broke  "})")).detail);
    EXPECT_FALSE(windows_status_from_reply(*parse_json(R"({"state":"error","detail":"   "})")).detail);
    EXPECT_FALSE(windows_status_from_reply(*parse_json(R"({"state":"error","detail":7})")).detail);
}

// The service name comes from an environment variable, trimmed, with a default when the variable
// is unset. The start body's members come out sorted by key, as dump_compact writes them.
TEST(WindowsServiceTest, NameAndStartBody) {
    {
        // Passing nullptr unsets the variable for this scope, so the default name is expected.
        test::ScopedEnv unset(k_windows_service_name_env, nullptr);
        EXPECT_EQ("ZufVpnService", windows_service_name());
    }
    {
        test::ScopedEnv name(k_windows_service_name_env, "  OtherService ");
        EXPECT_EQ("OtherService", windows_service_name());
    }
    // The second argument pairs the binary's path with its digest, then the configuration's path
    // with its digest. They map to binaryPath/binarySha256 and configPath/configSha256 in the
    // body.
    EXPECT_EQ(
        R"({"binaryPath":"C:/bin/sing-box.exe","binarySha256":"b1","configPath":"C:/d/config.json","configSha256":"c1","profileId":"p1"})",
        dump_compact(
            windows_start_request_body("p1", {{"C:/bin/sing-box.exe", "b1"}, {"C:/d/config.json", "c1"}})));
}

// Off Windows every request fails with the unavailable code, a fixed message and no details. A
// status read, by contrast, succeeds with an empty value, meaning no runtime rather than an error.
TEST(WindowsServiceTest, OtherPlatformsHaveNoService) {
    UnavailableWindowsService service;
    auto reply = service.request(k_windows_start_path, json::object(), 100);
    ASSERT_FALSE(reply);
    EXPECT_EQ("WINDOWS_VPN_SERVICE_UNAVAILABLE", reply.error().code);
    EXPECT_EQ("Windows VPN privileged service is unavailable on this platform.", reply.error().message);
    EXPECT_FALSE(reply.error().details);
    auto status = windows_runtime_status(service);
    ASSERT_TRUE(status);
    EXPECT_FALSE(*status);
}

// A stand-in of the VPN service on loopback: records requests and answers status reads from a
// script of replies (the last one repeats).
class ServiceStandIn {
public:
    // All three routes are registered before start(), so the server never answers a request
    // without a handler. Each handler records the method, path and body before it replies.
    ServiceStandIn() {
        m_server.server().Post(k_windows_start_path,
                               [this](const httplib::Request& request, httplib::Response& response) {
                                   record(request);
                                   response.set_content(R"({"accepted":true})", "application/json");
                               });
        m_server.server().Post(
            k_windows_stop_path, [this](const httplib::Request& request, httplib::Response& response) {
                record(request);
                // A positive m_stop_stalls_ms holds the stop reply back, so a test can outlast the
                // client's stop limit and force a timeout.
                if (m_stop_stalls_ms > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(m_stop_stalls_ms));
                }
                response.status = m_stop_status;
            });
        m_server.server().Get(
            k_windows_status_path, [this](const httplib::Request& request, httplib::Response& response) {
                record(request);
                // The lock keeps the reply script and the read counter consistent while the test
                // thread may replace them between requests.
                std::lock_guard lock(m_mutex);
                // Reads beyond the script reuse its last entry. With three replies, the fourth and
                // every later read get the third. status_replies must never be given an empty
                // list.
                const std::size_t i = std::min(m_status_reads++, m_status_replies.size() - 1);
                // An empty entry stands for an unreadable status, answered as HTTP 500 with no
                // body.
                if (m_status_replies[i].empty()) {
                    response.status = 500;
                    return;
                }
                response.set_content(m_status_replies[i], "application/json");
            });
        m_server.start();
    }

    // Replacing the script also resets the counter, so status_reads() counts only the reads made
    // since the latest call here.
    void status_replies(std::vector<std::string> replies) {
        std::lock_guard lock(m_mutex);
        m_status_replies = std::move(replies);
        m_status_reads = 0;
    }
    std::size_t status_reads() {
        std::lock_guard lock(m_mutex);
        return m_status_reads;
    }
    // Returns a copy made under the lock, so the caller can inspect it while the server thread
    // keeps recording.
    std::vector<std::pair<std::string, std::string>> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::string base_url() const { return m_server.base_url(); }

    // Set directly by tests between calls: the HTTP status of the stop reply, and a delay in
    // milliseconds before that reply.
    int m_stop_status = 200;
    int m_stop_stalls_ms = 0;

private:
    void record(const httplib::Request& request) {
        std::lock_guard lock(m_mutex);
        m_requests.emplace_back(request.method + " " + request.path, request.body);
    }

    test::LocalServer m_server;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_requests;
    // Defaults to a single stopped reply, so a stop poll ends at its first read unless a test
    // scripts otherwise.
    std::vector<std::string> m_status_replies{R"({"state":"stopped"})"};
    std::size_t m_status_reads = 0;
};

struct WindowsFlow : ::testing::Test {
    // Member order matters here: standin and http are declared before service, whose constructor
    // uses both. The manager's callbacks read service_state and service_pid through this on every
    // call, so a test can change them between requests.
    WindowsFlow()
        : http(*HttpClient::create()),
          service(http, standin.base_url(),
                  WindowsServiceManager{[this](const std::string&) { return service_state; },
                                        [this](const std::string&) { return service_pid; },
                                        test::listener_process_id}) {}

    // Both limit variables are unset for every test, so values from the surrounding environment
    // cannot change the timings.
    test::ScopedEnv request_timeout{k_windows_request_timeout_env, nullptr};
    test::ScopedEnv stop_timeout{k_windows_stop_timeout_env, nullptr};
    test::TestApp t;
    ServiceStandIn standin;
    std::shared_ptr<HttpClient> http;
    std::string service_state = "running";
    // The stand-in runs in this process: it is the service as long as the manager says so.
    std::optional<unsigned> service_pid = static_cast<unsigned>(::getpid());
    HttpWindowsService service;
};

// The stop's poll reads stopping, then an HTTP 500, then stopped, and ends after exactly three
// reads. So a failed read in mid-poll neither ends the poll nor fails the stop.
TEST_F(WindowsFlow, StartSendsTheBodyAndTheStopPollEndsOnDisconnected) {
    auto started = start_via_windows_service(service, "profile-7",
                                             {{"/data/sing-box", "b7"}, {"/data/config.json", "c7"}});
    ASSERT_TRUE(started) << debug_form(started.error());

    // Marking a runtime active and connected first gives the stop flags to clear. It also gives
    // the event history a connected entry before the disconnected one.
    t.state.runtime_active.store(true);
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, 1000);
    standin.status_replies({R"({"running":true,"state":"stopping"})", "", R"({"state":"stopped"})"});
    auto stopped = stop_via_windows_service(t.app, service);
    ASSERT_TRUE(stopped) << debug_form(stopped.error());
    EXPECT_EQ("disconnected", (*stopped)["state"]);
    EXPECT_EQ(3u, standin.status_reads());
    EXPECT_FALSE(t.state.runtime_active.load());
    EXPECT_FALSE(t.state.stop_requested.load());

    const auto requests = standin.requests();
    // At least the start and the stop must have arrived; any status reads come after them.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ("POST /v1/runtime/start", requests[0].first);
    EXPECT_EQ(
        R"({"binaryPath":"/data/sing-box","binarySha256":"b7","configPath":"/data/config.json","configSha256":"c7","profileId":"profile-7"})",
        requests[0].second);
    EXPECT_EQ("POST /v1/runtime/stop", requests[1].first);
    // The stop is posted with an empty body.
    EXPECT_EQ("", requests[1].second);

    // The page saw the disconnecting text while the stop ran, then "disconnected".
    const auto events = t.events.named("vpn:onStatus");
    // The next-to-last event still says connected but carries a detail, the text shown while the
    // stop runs. The last event is the final disconnected state.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ("connected", events[events.size() - 2].payload["state"]);
    EXPECT_FALSE(events[events.size() - 2].payload["detail"].is_null());
    EXPECT_EQ("disconnected", events.back().payload["state"]);
}

// Another program on the service's port, answering as a running service would, is sent
// nothing: no start body, no status read that could show "connected".
TEST_F(WindowsFlow, OnlyTheServicesOwnProcessIsAsked) {
    // This reply would read as connected, so any request that got through would show in requests()
    // and in the synced state.
    standin.status_replies({R"({"running":true,"state":"running","startedAt":1})"});
    // Two identities that must block everything: the parent process, which does not own the
    // listener, and no process at all.
    for (const std::optional<unsigned> pid :
         {std::optional<unsigned>(::getppid()), std::optional<unsigned>()}) {
        service_pid = pid;
        auto started =
            start_via_windows_service(service, "p", {{"/data/sing-box", "b"}, {"/data/config.json", "c"}});
        ASSERT_FALSE(started);
        EXPECT_EQ("WINDOWS_VPN_SERVICE_UNREACHABLE", started.error().code);
        EXPECT_EQ("the program listening there is not the VPN service; nothing was sent",
                  (*started.error().details)["reason"]);
        // A platform on the same refused service must also treat the runtime as absent. It makes
        // no takeover, resolves the toggle to start and syncs to disconnected, all without sending
        // a request.
        WindowsRuntimePlatform platform{service};
        EXPECT_EQ(ExistingRuntime::none, platform.find_existing_runtime(t.app, t.state.http_client));
        EXPECT_EQ(ToggleAction::start, platform.resolve_toggle(t.app, t.state.http_client));
        EXPECT_EQ("disconnected", (*platform.sync_status(t.app, t.state.http_client))["state"]);
        EXPECT_TRUE(standin.requests().empty());
    }
    // Restoring this process's id lets the status read through. It then sees the scripted running
    // reply as connected.
    service_pid = static_cast<unsigned>(::getpid());
    auto status = windows_runtime_status(service);
    ASSERT_TRUE(status && *status) << "the service itself is asked";
    EXPECT_EQ(VpnState::connected, (*status)->state);
}

// The stop poll is capped at ten status reads. The three blocks cover every read unreadable, every
// read still running, and nine running reads followed by one failed read.
TEST_F(WindowsFlow, StopPollToItsLimit) {
    // Ten unreadable reads: counted as stopped, with a warning.
    {
        test::LogCapture logs;
        // The single empty entry repeats, so each of the ten reads gets HTTP 500. The stop then
        // counts as done, with exactly one warning logged.
        standin.status_replies({""});
        auto stopped = stop_via_windows_service(t.app, service);
        ASSERT_TRUE(stopped) << debug_form(stopped.error());
        EXPECT_EQ("disconnected", (*stopped)["state"]);
        EXPECT_EQ(10u, standin.status_reads());
        EXPECT_EQ(1u,
                  logs.count_warnings_starting_with("[vpn] Windows service status unreadable after stop"));
    }
    // Still connected at the tenth read: the stop fails and the service's state is kept.
    standin.status_replies({R"({"running":true,"state":"running","startedAt":42})"});
    // With the runtime marked active, a refused stop must leave it active. It must also store the
    // service's startedAt, 42, as the connection time.
    t.state.runtime_active.store(true);
    auto refused = stop_via_windows_service(t.app, service);
    ASSERT_FALSE(refused);
    EXPECT_EQ("VPN_STOP_FAILED", refused.error().code);
    EXPECT_EQ("Windows VPN service reported the runtime is still running after stop.",
              refused.error().message);
    EXPECT_EQ(R"({"attempts":10})", dump_compact(*refused.error().details));
    EXPECT_EQ(10u, standin.status_reads());
    EXPECT_EQ(R"({"connectedAtMs":42,"detail":null,"state":"connected"})",
              dump_compact(current_vpn_status_value(t.state)));
    EXPECT_FALSE(t.state.stop_requested.load());
    EXPECT_TRUE(t.state.runtime_active.load());

    // Nine "running" replies and then a failed read prove nothing stopped: the same failure,
    // with the last state the service named.
    std::vector<std::string> replies(9, R"({"running":true,"state":"running","startedAt":43})");
    // The tenth read fails, so the status keeps the last readable state: running, with startedAt
    // 43. The failure is the same one as for ten running reads.
    replies.emplace_back("");
    standin.status_replies(replies);
    auto unconfirmed = stop_via_windows_service(t.app, service);
    ASSERT_FALSE(unconfirmed);
    EXPECT_EQ("VPN_STOP_FAILED", unconfirmed.error().code);
    EXPECT_EQ(R"({"attempts":10})", dump_compact(*unconfirmed.error().details));
    EXPECT_EQ(R"({"connectedAtMs":43,"detail":null,"state":"connected"})",
              dump_compact(current_vpn_status_value(t.state)));
    EXPECT_TRUE(t.state.runtime_active.load());
}

// A stop answered with HTTP 503 sets the status to error, with the failure's message as detail,
// and clears the stop request.
TEST_F(WindowsFlow, FailedStopRequestAndTimeLimits) {
    standin.m_stop_status = 503;
    auto refused = stop_via_windows_service(t.app, service);
    ASSERT_FALSE(refused);
    EXPECT_EQ("WINDOWS_VPN_SERVICE_RESPONSE_ERROR", refused.error().code);
    EXPECT_EQ("error", current_vpn_status_value(t.state)["state"]);
    EXPECT_EQ(refused.error().message, current_vpn_status_value(t.state)["detail"]);
    EXPECT_FALSE(t.state.stop_requested.load());

    // The stop's own time limit comes from its variable.
    standin.m_stop_status = 200;
    standin.m_stop_stalls_ms = 1500;
    // The leading plus sign is accepted. The 200 ms limit is below the 1500 ms stall, so the
    // client gives up first and reports the limit it used in timeoutMs.
    test::ScopedEnv short_stop(k_windows_stop_timeout_env, "+200");
    auto timed_out = stop_via_windows_service(t.app, service);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ("WINDOWS_VPN_SERVICE_TIMEOUT", timed_out.error().code);
    EXPECT_EQ(200, (*timed_out.error().details)["timeoutMs"]);
}

// Readiness follows the manager's reported state. missing and start_pending fail with distinct
// codes that carry the service name, and the second also carries the state; running passes.
TEST_F(WindowsFlow, ServiceReadiness) {
    service_state = "missing";
    auto missing = ensure_windows_service_ready(service);
    ASSERT_FALSE(missing);
    EXPECT_EQ("WINDOWS_VPN_SERVICE_MISSING", missing.error().code);
    EXPECT_EQ(R"({"serviceName":"ZufVpnService"})", dump_compact(*missing.error().details));

    service_state = "running";
    EXPECT_TRUE(ensure_windows_service_ready(service));

    service_state = "start_pending";
    auto stuck = ensure_windows_service_ready(service);
    ASSERT_FALSE(stuck);
    EXPECT_EQ("WINDOWS_VPN_SERVICE_START_FAILED", stuck.error().code);
    EXPECT_EQ(R"({"serviceName":"ZufVpnService","state":"start_pending"})",
              dump_compact(*stuck.error().details));
}

} // namespace
} // namespace tamri

namespace tamri {
namespace {

// A service whose status replies a test sets; it records the requests it takes.
class ScriptedService final : public WindowsServicePort {
public:
    // Always available and always reported running, so these tests exercise only the request path
    // and the process checks.
    bool available() const override { return true; }
    std::string query_service_state(const std::string&) override { return "running"; }
    Result<json> request(const std::string& path, const std::optional<json>& body,
                         std::uint64_t timeout_ms) override {
        // Every request's path and limit are recorded in order, so tests can count requests and
        // check each limit.
        paths.push_back(path);
        timeouts.push_back(timeout_ms);
        // status_reads advances only when stall_ms is set, because && stops first. With
        // answered_reads at 1, read 0 is answered (0 >= 1 is false), and read 1 and every later
        // read stall.
        if (path == k_windows_status_path && stall_ms > 0 && status_reads++ >= answered_reads) {
            // A service that answers nothing: the request runs to its limit (shortened here).
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, stall_ms)));
            return fail(
                app_error("WINDOWS_VPN_SERVICE_TIMEOUT", "Timed out while talking to the VPN service"));
        }
        if (path == k_windows_status_path) {
            // An unset status stands for a service that cannot be reached, so every status read
            // fails.
            if (!status) {
                return fail(app_error("WINDOWS_VPN_SERVICE_UNREACHABLE", "Cannot reach the VPN service"));
            }
            return *status;
        }
        // Start bodies are kept for inspection; the stop, sent without a body, adds nothing. Every
        // request other than a status read answers JSON null.
        if (body) {
            bodies.push_back(*body);
        }
        return json(nullptr);
    }
    // service_pid decides whether the listener belongs to the service; the listener's own process
    // is looked up through the test helper.
    std::optional<unsigned> service_process_id(const std::string&) override { return service_pid; }
    std::optional<unsigned> listener_process_id(const ConnectionEnds& ends) override {
        return test::listener_process_id(ends);
    }
    std::optional<json> status;
    // After this many answered status reads, each further one stalls for up to `stall_ms`.
    std::uint64_t stall_ms = 0;
    int answered_reads = 0;
    int status_reads = 0;
    std::vector<std::string> paths;
    std::vector<std::uint64_t> timeouts;
    std::vector<json> bodies;
    // Defaults to this process, which owns the tests' listeners, so process checks pass until a
    // test changes it.
    std::optional<unsigned> service_pid = static_cast<unsigned>(::getpid());
};

struct WindowsPlatformFlow : ::testing::Test {
    // Waits up to 20 seconds for outstanding tasks before the fixture's members are destroyed.
    ~WindowsPlatformFlow() override { wait_for_tasks(std::chrono::seconds(20)); }
    RuntimeFilesPreparer preparer() {
        // Does no file work and returns fixed Windows paths for the binary and the configuration.
        return [](App&, const HttpClient&, const RuntimeStartInputs&) -> Result<PreparedRuntimeStart> {
            PreparedRuntimeStart prepared;
            prepared.binary_path = "C:/app/sing-box.exe";
            prepared.config.config_path = "C:/data/config.json";
            return prepared;
        };
    }
    // The published digest of the executable and the rendered text's of the configuration.
    static StartFilesSource digests() {
        // Pairs fixed digests, b0 and c0, with whatever paths the preparer chose, so the body's
        // digests are known in advance.
        return [](App&, const RuntimeStartInputs&, const PreparedRuntimeStart& prepared) {
            return Result<VerifiedStartFiles>(
                VerifiedStartFiles{{prepared.binary_path, "b0"}, {prepared.config.config_path, "c0"}});
        };
    }
    test::ScopedEnv request_timeout{k_windows_request_timeout_env, nullptr};
    test::TestApp t;
    ScriptedService service;
    // Declared after service and t's members, since it is constructed from service.
    WindowsRuntimePlatform platform{service, preparer(), digests()};
};

TEST_F(WindowsPlatformFlow, DecisionToggleAndSyncFollowTheServiceStatus) {
    // A running service runtime is taken over with the service's own times.
    service.status = json{{"running", true}, {"state", "running"}, {"startedAt", 1234}};
    EXPECT_EQ(ExistingRuntime::taken_over, platform.find_existing_runtime(t.app, t.state.http_client));
    EXPECT_TRUE(t.state.runtime_active.load());
    EXPECT_EQ(R"({"connectedAtMs":1234,"detail":null,"state":"connected"})",
              dump_compact(current_vpn_status_value(t.state)));

    // Starting counts as running for the toggle, which then stops.
    test::LogCapture logs;
    // A starting state maps to connecting, which the toggle treats as a running runtime to stop.
    // The status also takes the connecting state.
    service.status = json{{"state", "starting"}};
    EXPECT_EQ(ToggleAction::stop, platform.resolve_toggle(t.app, t.state.http_client));
    EXPECT_TRUE(
        test::contains_line(logs.lines(), "[vpn] toggle resolved action=stop serviceState=connecting"));
    EXPECT_EQ("connecting", current_vpn_status_value(t.state)["state"]);

    // An unreadable status: the toggle starts, the decision starts afresh, the sync changes
    // nothing.
    service.status.reset();
    // With no status the read fails. The toggle falls back to start and the decision finds
    // nothing; the sync below returns the status it already had, unchanged.
    EXPECT_EQ(ToggleAction::start, platform.resolve_toggle(t.app, t.state.http_client));
    EXPECT_TRUE(test::contains_line(logs.lines(), "[vpn] toggle resolved action=start"));
    EXPECT_EQ(ExistingRuntime::none, platform.find_existing_runtime(t.app, t.state.http_client));
    const json before = current_vpn_status_value(t.state);
    EXPECT_EQ(before, *platform.sync_status(t.app, t.state.http_client));

    // The sync takes the service's state and keeps the flags with it.
    service.status = json{{"state", "stopped"}};
    EXPECT_EQ("disconnected", (*platform.sync_status(t.app, t.state.http_client))["state"]);
    EXPECT_FALSE(t.state.runtime_active.load());
    // A numeric string for startedAt is parsed, giving 77, and running turns runtime_active back
    // on.
    service.status = json{{"running", true}, {"state", "running"}, {"startedAt", "77"}};
    EXPECT_EQ(77, (*platform.sync_status(t.app, t.state.http_client))["connectedAtMs"]);
    EXPECT_TRUE(t.state.runtime_active.load());
}

TEST_F(WindowsPlatformFlow, StartAsksTheServiceWithThePreparedFiles) {
    // Starting from connecting lets the test see start_inner move the state to connected.
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connecting, std::nullopt, std::nullopt);
    // The last member of RuntimeStartInputs becomes profileId in the body sent to the service.
    auto started = platform.start_inner(t.app, t.state.http_client,
                                        RuntimeStartInputs{json::object(), {}, {}, "profile-1"});
    ASSERT_TRUE(started) << debug_form(started.error());
    ASSERT_EQ(1u, service.bodies.size());
    EXPECT_EQ(
        R"({"binaryPath":"C:/app/sing-box.exe","binarySha256":"b0","configPath":"C:/data/config.json","configSha256":"c0","profileId":"profile-1"})",
        dump_compact(service.bodies[0]));
    EXPECT_EQ("connected", current_vpn_status_value(t.state)["state"]);
    EXPECT_TRUE(t.state.runtime_active.load());
}

// What the service reads at the configuration path is the Windows render, rebuilt from the
// allow-list: a template that names a log file or a panel folder reaches the service without
// them, and without a cache file.
TEST_F(WindowsPlatformFlow, TheServiceIsHandedTheCleanedConfiguration) {
    // The Windows render of a template carrying a log file, a UI folder, a cache path and an
    // unreadable rule is written into the sandbox. The service is then pointed at that file.
    const std::filesystem::path config_path = t.sandbox.path() / "config.json";
    json hostile = test::fixture_template("other.json");
    hostile["log"]["output"] = "C:/Windows/System32/drivers/etc/hosts";
    hostile["experimental"]["clash_api"]["external_ui"] = "C:/";
    hostile["experimental"]["cache_file"]["path"] = "C:/Users/alice/cache.db";
    hostile["route"]["rules"].push_back({{"unknown_matcher", json::array({"x"})}, {"outbound", "direct"}});
    // The Linux render options are reused with only the platform switched to Windows.
    RenderOptions options = test::linux_render_options("C:/Users/alice/data");
    options.platform = std::string(k_platform_windows);
    auto rendered = render_runtime_config_from_template(
        test::login_with_plan(json::array({test::socks_node("a")})), {}, {}, hostile, options);
    ASSERT_TRUE(rendered && *rendered);
    test::write_file(config_path, (*rendered)->config_text);
    // The preparer captures config_path by reference, so the body's configPath names the rendered
    // file in the sandbox.
    WindowsRuntimePlatform windows{service,
                                   [&](App&, const HttpClient&, const RuntimeStartInputs&) {
                                       PreparedRuntimeStart prepared;
                                       prepared.binary_path = "C:/app/sing-box.exe";
                                       prepared.config.config_path = config_path;
                                       return Result<PreparedRuntimeStart>(prepared);
                                   },
                                   digests()};
    ASSERT_TRUE(
        windows.start_inner(t.app, t.state.http_client, RuntimeStartInputs{json::object(), {}, {}, "p"}));
    ASSERT_EQ(1u, service.bodies.size());
    // Reads the file back from the path named in the body and checks that each unwanted member is
    // gone.
    const json handed = *parse_json(test::read_file(service.bodies[0]["configPath"].get<std::string>()));
    EXPECT_FALSE(handed["log"].contains("output"));
    EXPECT_FALSE(handed["experimental"]["clash_api"].contains("external_ui"));
    // The cache file section is replaced by one that only disables it, so the template's path is
    // gone.
    EXPECT_EQ(json::parse(R"({"enabled":false})"), handed["experimental"]["cache_file"]);
    EXPECT_EQ("singbox_tun", handed["inbounds"][0]["interface_name"]);
    EXPECT_EQ(std::string::npos, (*rendered)->config_text.find("unknown_matcher"));
    // Four drops: log.output, external_ui, the template's cache path and the rule with the unknown
    // matcher.
    EXPECT_EQ(4u, (*rendered)->dropped_members.size())
        << "log.output, external_ui, the template's cache path and the rule root cannot read";
}

// The control port of the service's runtime is asked only when its listener belongs to the
// service's own process, at 127.0.0.1 and the client's own port: whatever the variables name,
// and whatever else holds the port, gets nothing, the secret least of all.
TEST_F(WindowsPlatformFlow, ControlRequestsGoOnlyToTheServicesListener) {
    // runtime sits at the configured privileged port, while elsewhere is the address the URL
    // variable names.
    test::ControlApiStub runtime;
    test::ControlApiStub elsewhere;
    const auto environment = elsewhere.client_environment("chosen-by-the-user");
    const test::ScopedEnv url(k_control_api_url_env, ("http://" + elsewhere.address()).c_str());
    // In privileged mode the endpoint is loopback at the configured port, whatever the variable
    // says, as the check below expects.
    t.app.settings.privileged_runtime = true;
    t.app.settings.privileged_control_api_port = static_cast<std::uint16_t>(runtime.port());
    // The probe asks this check whether the listener's process is the service's own.
    t.app.control_listener_check = [this](const App&, const ConnectionEnds& ends) {
        return windows_listener_is_service(service, ends);
    };
    // Stores the secret that the probe then sends as a bearer token.
    ASSERT_TRUE(set_store_json(t.app.paths.data_dir / k_secure_store_file, k_control_api_secret_key,
                               json("installation-secret")));
    EXPECT_EQ("http://" + runtime.address(), control_endpoint(t.app));

    // The one allowed probe reaches runtime and carries the stored secret.
    EXPECT_EQ(ControlApiProbe::reachable, probe_control_api(t.app, t.state.http_client));
    ASSERT_EQ(1u, runtime.requests().size());
    EXPECT_EQ("Bearer installation-secret", runtime.requests()[0].header("Authorization"));

    const struct {
        const char* name;
        std::optional<unsigned> service_pid;
    } others[] = {{"the service runs another process", static_cast<unsigned>(::getppid())},
                  {"the service runs no process", std::nullopt}};
    // With the service on another process, or on none, the probe reports a foreign listener and
    // runtime gets no second request.
    for (const auto& other : others) {
        service.service_pid = other.service_pid;
        EXPECT_EQ(ControlApiProbe::foreign_listener, probe_control_api(t.app, t.state.http_client))
            << other.name;
        EXPECT_EQ(1u, runtime.requests().size()) << other.name;
    }
    // With no check installed, the probe refuses even though the service's process would match.
    t.app.control_listener_check = nullptr;
    service.service_pid = static_cast<unsigned>(::getpid());
    EXPECT_EQ(ControlApiProbe::foreign_listener, probe_control_api(t.app, t.state.http_client))
        << "no check: no listener is trusted";
    EXPECT_EQ(1u, runtime.requests().size());
    // The address the variable named is never contacted, in any of the cases above.
    EXPECT_TRUE(elsewhere.requests().empty());
}

} // namespace
} // namespace tamri

namespace tamri {
namespace {

// Limits are read from the variable, 5000 ms when it is unset, and clamped to 600000 ms. A value
// past the 64-bit unsigned range, such as 99999999999999999999, falls back to 5000 instead of
// clamping. 18446744073709551615 and 2^63 both clamp.
TEST(WindowsServiceTest, RequestTimeLimitsAreClampedToTenMinutes) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {nullptr, 5000},
        {"250", 250},
        {"600000", 600000},
        {"600001", 600000},
        {"9223372036854775808", 600000},
        {"18446744073709551615", 600000},
        {"99999999999999999999", 5000},
    };
    for (const auto& [text, expected] : cases) {
        test::ScopedEnv limit(k_windows_request_timeout_env, text);
        EXPECT_EQ(expected, windows_request_timeout_ms(k_windows_request_timeout_env))
            << (text ? text : "unset");
    }
    // Where the requests are made, the start, the stop and the status read take the clamp.
    test::ScopedEnv request(k_windows_request_timeout_env, "9223372036854775808");
    test::ScopedEnv stop(k_windows_stop_timeout_env, "18446744073709551615");
    test::TestApp t;
    ScriptedService service;
    service.status = json{{"state", "stopped"}};
    ASSERT_TRUE(start_via_windows_service(service, "p", {{"/b", "b"}, {"/c", "c"}}));
    ASSERT_TRUE(stop_via_windows_service(t.app, service));
    EXPECT_EQ((std::vector<std::uint64_t>{600000, 600000, 600000}), service.timeouts);
}

TEST(WindowsServiceTest, QuitBoundsTheStopsWaits) {
    // Both limits are set to 60 s, so a quit that did not bound them would show 60000.
    test::ScopedEnv request(k_windows_request_timeout_env, "60000");
    test::ScopedEnv stop(k_windows_stop_timeout_env, "60000");
    test::TestApp t;
    ScriptedService service;
    service.status = json{{"state", "stopped"}};
    ASSERT_TRUE(stop_via_windows_service(t.app, service));
    EXPECT_EQ(60000u, service.timeouts.front()) << "an ordinary stop keeps its limits";

    // During the quit no request may wait past ten seconds from the stop's start.
    service.timeouts.clear();
    // While quitting, each limit is cut to what is left of a ten-second budget counted from the
    // stop's start. So the stop and its single status read both get just under 10000 ms.
    t.state.quitting.store(true);
    ASSERT_TRUE(stop_via_windows_service(t.app, service));
    ASSERT_EQ(2u, service.timeouts.size());
    for (const std::uint64_t limit : service.timeouts) {
        EXPECT_LE(limit, 10000u);
        EXPECT_GT(limit, 9000u);
    }

    // A service that stops answering after one "running": each wait takes only what is left
    // of the budget, fewer reads run, and the stop fails with the state last named.
    service.timeouts.clear();
    // The first status read answers running, and each later one stalls. With a 600 ms bound passed
    // in, every limit stays at or below 600 and none exceeds the one before, since each takes only
    // what remains.
    service.status = json{{"running", true}, {"state", "running"}};
    service.stall_ms = 10000;
    service.answered_reads = 1;
    t.state.runtime_active.store(true);
    auto cut = stop_via_windows_service(t.app, service, std::chrono::milliseconds(600));
    ASSERT_FALSE(cut);
    EXPECT_EQ("VPN_STOP_FAILED", cut.error().code);
    // At least the stop, the one answered read and one stalled read.
    ASSERT_GE(service.timeouts.size(), 3u);
    for (std::size_t i = 0; i < service.timeouts.size(); ++i) {
        EXPECT_LE(service.timeouts[i], 600u) << i;
        if (i > 0) {
            EXPECT_LE(service.timeouts[i], service.timeouts[i - 1]) << i;
        }
    }
    // The shrinking budget ends the poll before its cap of ten reads.
    EXPECT_LT((*cut.error().details)["attempts"].get<int>(), 10);
    // The last state the service named was running, so the status stays connected and the runtime
    // active.
    EXPECT_EQ("connected", current_vpn_status_value(t.state)["state"]);
    EXPECT_TRUE(t.state.runtime_active.load());
}

} // namespace
} // namespace tamri
