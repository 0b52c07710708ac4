/*
 * Tests node latency measurement: how a node's TCP target is resolved, how ids are split into
 * batches, the sign-in and payload checks of the nodeLatency:test invoke, TCP connects to loopback
 * ports, reuse of stored login inputs across calls, how control API delay replies are read, and a
 * connect-mode run through two real sing-box processes. Most tests build a TestApp and persist a
 * login whose single package lists the nodes. They choose the mode through saved settings and
 * point the control API environment variables at a local server. Each reply carries a "results"
 * array of nodeId/latencyMs entries, which latencies_of turns into a map keyed by node id.
 */
#include "runtime/latency.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "account/login_state.h"
#include "account/settings.h"
#include "common/json_util.h"
#include "common/url.h"
#include "fixtures/local_server.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_app.h"
#include "fixtures/test_ca.h"
#include "lib/channels/dispatch.h"
#include "runtime/control_api.h"
#include "singbox/config_write.h"
#include "singbox/node_rows.h"
#include "singbox/node_servers.h"
#include "singbox/outbounds.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;

// The same secret goes into the control API environment and into sing-box's clash_api section, and
// the delay test expects every request to carry it as a Bearer token.
constexpr const char* k_test_secret = "latency-test-secret";

// Builds the login reply shape that persist_login_state stores: one package with sid 1 holding the
// given nodes, plus a user email; the tests below pick nodes by their "id".
json login_with_nodes(json nodes) {
    return json{{"packages", json::array({{{"sid", 1}, {"node", std::move(nodes)}}})},
                {"user", {{"email", "alice@example.test"}}}};
}

// EXPECT rather than ASSERT because gtest's ASSERT only works in functions returning void; a
// failed creation records a failure and hands back nullptr.
std::shared_ptr<HttpClient> plain_client() {
    auto client = HttpClient::create();
    EXPECT_TRUE(client.has_value());
    return client ? *client : nullptr;
}

// A failing ASSERT here returns only from this helper, and the calling test runs on. Only the mode
// is set; every other setting keeps its default.
void use_mode(const App& app, LatencyTestMode mode) {
    Settings settings;
    settings.latency_test_mode = mode;
    ASSERT_TRUE(save_settings(app, settings));
}

// The entries as id -> latency (null or a number), for comparisons that name the node.
std::map<std::string, json> latencies_of(const json& reply) {
    // A later entry with the same nodeId replaces an earlier one; latencyMs stays json so that
    // both null and numbers compare directly.
    std::map<std::string, json> out;
    for (const auto& entry : reply["results"]) {
        out[entry["nodeId"].get<std::string>()] = entry["latencyMs"];
    }
    return out;
}

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes connects to it.
class LoopbackListener {
public:
    // The zero-filled address asks for port 0, so the kernel picks a free port, and getsockname
    // reads it back. A connect finishes in the backlog of 16 without any accept. Any failing step
    // throws, and the constructor never completes.
    LoopbackListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        m_port = ntohs(address.sin_port);
    }
    // Closing the descriptor ends the listener, so later connects to the port are refused.
    ~LoopbackListener() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Addresses and text ports are trimmed. Brackets around IPv6 are dropped, and a leading + is
// accepted. A type of hysteria2, in any case and with blanks, resolves to port 22 whatever
// client_port says, even when none is given. Ports of 0, above 65535, negative, fractional or in
// hex give no target. So do a missing port, empty brackets, a blank address and an address that is
// not text.
TEST(LatencyTcpTargetTest, HostAndPortOfANode) {
    struct Case {
        const char* name;
        json node;
        std::optional<TcpTestTarget> expected;
    };
    const Case cases[] = {
        {"port as text",
         {{"address", " node.example.test "}, {"client_port", " 443 "}},
         {{"node.example.test", 443}}},
        {"bracketed IPv6", {{"address", "[2001:db8::1]"}, {"client_port", "443"}}, {{"2001:db8::1", 443}}},
        {"brackets with blanks inside", {{"address", "[ ::1 ]"}, {"client_port", 8080}}, {{"::1", 8080}}},
        {"plus sign", {{"address", "10.0.0.1"}, {"client_port", "+65535"}}, {{"10.0.0.1", 65535}}},
        {"hysteria2 uses 22",
         {{"address", "h.test"}, {"type", " Hysteria2 "}, {"client_port", 8443}},
         {{"h.test", 22}}},
        {"hysteria2 without port", {{"address", "h.test"}, {"type", "hysteria2"}}, {{"h.test", 22}}},
        {"port 0", {{"address", "a.test"}, {"client_port", 0}}, std::nullopt},
        {"port too large", {{"address", "a.test"}, {"client_port", "70000"}}, std::nullopt},
        {"negative port", {{"address", "a.test"}, {"client_port", -1}}, std::nullopt},
        {"fractional port", {{"address", "a.test"}, {"client_port", 443.5}}, std::nullopt},
        {"hex port", {{"address", "a.test"}, {"client_port", "0x1bb"}}, std::nullopt},
        {"no port", {{"address", "a.test"}}, std::nullopt},
        {"empty brackets", {{"address", "[ ]"}, {"client_port", 443}}, std::nullopt},
        {"blank address", {{"address", "  "}, {"client_port", 443}}, std::nullopt},
        {"address not text", {{"address", 7}, {"client_port", 443}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, resolve_tcp_test_target(c.node)) << c.name;
    }
}

// Twelve ids go out as 5, 5 and 2 tasks. Each task waits (bounded) until every task of its
// batch has started, so a batch of another size shows in the counts below.
TEST(LatencyBatchTest, TwelveIdsRunAsFiveFiveAndTwo) {
    // Zero padding keeps the ids in string order: 7 gives "n07", 10 gives "n10".
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) {
        ids.push_back("n" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    }
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int in_flight = 0;
    int most_in_flight = 0;
    int finished = 0;
    // When batches run strictly one after another, the first batch starts with 0 tasks finished,
    // the second with 5 and the third with 10. An overlap would put an id under another key.
    std::map<int, std::set<std::string>> started_after; // finished count at start -> ids
    // How many tasks have started once the batch of this id is complete.
    const auto started_with_batch = [&](const std::string& id) {
        // Worked example: "n07" has index 7, so 7 / 5 + 1 = 2 and 2 * 5 = 10. Its wait ends once
        // 10 tasks have started. "n11" gives 15, clamped to 12.
        const auto index = static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
        return std::min<int>(12, (index / 5 + 1) * 5);
    };
    const auto results = run_in_latency_batches(ids, [&](const std::string& id) {
        std::unique_lock lock(mutex);
        started_after[finished].insert(id);
        ++started;
        most_in_flight = std::max(most_in_flight, ++in_flight);
        changed.notify_all();
        // wait_for releases the lock, so the other tasks of the batch can record their start. The
        // 2 s bound turns wrong batching into failed counts instead of a hang.
        changed.wait_for(lock, 2s, [&] { return started >= started_with_batch(id); });
        --in_flight;
        ++finished;
        // The throw comes after the counters are updated, so n07's batch still reaches 10 finished
        // and the third batch can start.
        if (id == "n07") {
            throw std::runtime_error("measurement crashed");
        }
        return json{{"latencyMs", 1}, {"nodeId", id}};
    });
    // Five is both the size of a full batch and the most tasks that may run together.
    EXPECT_EQ(5, most_in_flight);
    const std::map<int, std::set<std::string>> expected = {{0, {"n00", "n01", "n02", "n03", "n04"}},
                                                           {5, {"n05", "n06", "n07", "n08", "n09"}},
                                                           {10, {"n10", "n11"}}};
    EXPECT_EQ(expected, started_after);
    // The task that threw adds no entry; the others keep the order of the ids.
    std::vector<std::string> answered;
    for (const auto& entry : results) {
        answered.push_back(entry["nodeId"]);
    }
    std::vector<std::string> without_thrown = ids;
    std::erase(without_thrown, "n07");
    EXPECT_EQ(without_thrown, answered);
}

// The checks are tried in order. With no login the call fails with AUTH_REAUTH_REQUIRED. Once
// signed in but still in the default mode, which is not tcp here, it needs a running runtime and
// fails with LATENCY_CONNECT_REQUIRES_VPN. Only after switching to tcp mode is the payload read.
TEST(LatencyTest, ChecksComeBeforeAnyMeasurement) {
    test::TestApp t;
    const auto http = plain_client();
    // Nothing answers on this control API address, so a status sync finds no runtime.
    const std::string nowhere = "127.0.0.1:" + std::to_string(test::free_loopback_port());
    test::ScopedEnv no_url(k_control_api_url_env, nullptr);
    test::ScopedEnv address(k_control_api_address_env, nowhere.c_str());

    auto signed_out = handle_invoke(t.app, "main", "nodeLatency:test", json{{"nodeIds", {"a"}}});
    ASSERT_FALSE(signed_out);
    EXPECT_EQ((AppError{"AUTH_REAUTH_REQUIRED", "Please login again to continue", std::nullopt}),
              signed_out.error());

    ASSERT_TRUE(persist_login_state(t.app, "password", login_with_nodes(json::array())));
    // Called directly with a null payload; the mode check comes before payload parsing, so the
    // payload does not matter here.
    auto down = test_node_latency(t.app, nullptr, http);
    ASSERT_FALSE(down);
    EXPECT_EQ((AppError{"LATENCY_CONNECT_REQUIRES_VPN", "Connect latency test requires VPN connection",
                        std::nullopt}),
              down.error());

    use_mode(t.app, LatencyTestMode::tcp);
    struct Case {
        const char* name;
        json payload;
        const char* results;
    };
    // A missing payload or a non-array nodeIds gives an empty results list, not an error. Ids are
    // trimmed, and blank or non-text ids are dropped. Duplicates merge and the rest are sorted.
    // Ids with no node in the login (both here) still get a null entry.
    const Case cases[] = {
        {"no payload", nullptr, "[]"},
        {"ids not an array", {{"nodeIds", "a"}}, "[]"},
        {"ids trimmed, sorted and unique",
         {{"nodeIds", {"b", " a ", "b", "", 7}}},
         R"([{"latencyMs":null,"nodeId":"a"},{"latencyMs":null,"nodeId":"b"}])"},
    };
    for (const auto& c : cases) {
        auto reply = handle_invoke(t.app, "main", "nodeLatency:test", c.payload);
        ASSERT_TRUE(reply) << c.name << ": " << debug_form(reply.error());
        EXPECT_EQ("tcp", (*reply)["mode"]) << c.name;
        EXPECT_EQ(c.results, dump_compact((*reply)["results"])) << c.name;
    }
}

// Four outcomes. A listening port gives a number. A refused port gives null, even with a bracketed
// address and a port as text. An out-of-range port gives null, as does an id that is not in the
// login data.
TEST(LatencyTest, TcpModeConnectsToTheNodeServer) {
    test::TestApp t;
    const LoopbackListener listener;
    // Nothing listens on this port, so the connect is refused at once instead of running into the
    // timeout.
    const int closed_port = test::free_loopback_port();
    ASSERT_TRUE(persist_login_state(
        t.app, "password",
        login_with_nodes(
            {{{"id", "open"}, {"address", "127.0.0.1"}, {"client_port", listener.port()}},
             {{"id", "closed"}, {"address", "[127.0.0.1]"}, {"client_port", std::to_string(closed_port)}},
             {{"id", "bad port"}, {"address", "127.0.0.1"}, {"client_port", "70000"}}})));
    use_mode(t.app, LatencyTestMode::tcp);
    auto reply = test_node_latency(t.app, json{{"nodeIds", {"open", "closed", "bad port", "missing"}}},
                                   plain_client());
    ASSERT_TRUE(reply) << debug_form(reply.error());
    EXPECT_EQ("tcp", (*reply)["mode"]);
    auto latencies = latencies_of(*reply);
    // A loopback connect takes well under a millisecond; the result is still at least 1.
    ASSERT_TRUE(latencies["open"].is_number_unsigned()) << reply->dump();
    EXPECT_GE(latencies["open"].get<std::uint64_t>(), 1u);
    // Below the connect timeout shows the result came from a completed connect, not from waiting
    // out the limit.
    EXPECT_LT(latencies["open"].get<std::uint64_t>(), k_tcp_connect_timeout_ms);
    for (const char* id : {"closed", "bad port", "missing"}) {
        EXPECT_TRUE(latencies[id].is_null()) << id << ": " << reply->dump();
    }
}

// Shows that the login data is cached between calls. A write to the store or the password drops
// the cache, while the keyring is still consulted on each call.
TEST(LatencyTest, CallsReuseTheStoredInputsUntilTheStoreOrThePasswordChanges) {
    test::TestApp t;
    const LoopbackListener listener;
    // Node "a" has only an id, and every call asks for "b", which is missing from this first
    // login.
    ASSERT_TRUE(persist_login_state(t.app, "password", login_with_nodes({{{"id", "a"}}})));
    use_mode(t.app, LatencyTestMode::tcp);
    const auto test = [&] {
        return test_node_latency(t.app, json{{"nodeIds", {"b"}}}, plain_client());
    };
    // This first call reads the store and the keyring and keeps what it read.
    ASSERT_TRUE(test());

    // Later calls keep the store's inputs ("b" is still no node of the login read first) and
    // ask the keyring once each.
    const int asked = t.passwords.loads();
    auto reused = test();
    ASSERT_TRUE(reused) << debug_form(reused.error());
    EXPECT_TRUE(latencies_of(*reused)["b"].is_null());
    // Exactly one keyring load per call, even when the rest of the inputs come from the cache.
    EXPECT_EQ(asked + 1, t.passwords.loads());
    // A keyring that fails now fails the call.
    t.passwords.set_failure("locked");
    EXPECT_FALSE(test());
    // Clearing the failure restores the keyring for the steps below.
    t.passwords.set_failure(std::nullopt);

    // A store write: everything is read again.
    ASSERT_TRUE(persist_login_state(
        t.app, "password",
        login_with_nodes({{{"id", "b"}, {"address", "127.0.0.1"}, {"client_port", listener.port()}}})));
    auto fresh = test();
    ASSERT_TRUE(fresh) << debug_form(fresh.error());
    EXPECT_TRUE(latencies_of(*fresh)["b"].is_number_unsigned()) << fresh->dump();

    // A password write alone: without a password nobody is signed in.
    ASSERT_TRUE(clear_login_password(t.app));
    auto signed_out = test();
    ASSERT_FALSE(signed_out);
    EXPECT_EQ("AUTH_REAUTH_REQUIRED", signed_out.error().code);

    // A password removed by another process, which changes nothing this process counts.
    ASSERT_TRUE(persist_login_state(t.app, "password", login_with_nodes({{{"id", "a"}}})));
    ASSERT_TRUE(test());
    t.passwords.put(std::nullopt);
    auto removed_elsewhere = test();
    ASSERT_FALSE(removed_elsewhere);
    EXPECT_EQ("AUTH_REAUTH_REQUIRED", removed_elsewhere.error().code);
}

// A stand-in control API: each node id gets a canned reply to its delay test.
TEST(LatencyTest, DelayRepliesOfTheControlApi) {
    struct Canned {
        int status;
        const char* body;
        json expected;
    };
    // Expected readings. The "delay" member is used, and a zero counts as failure. A number given
    // as text is trimmed. Any status other than 200 gives null even with a delay. Without "delay"
    // the code falls back to "latency" and then "value". Fractions are truncated, so 12.7 becomes
    // 12. A zero delay falls through to latency 7. Bodies that are not JSON, or that lack every
    // member, give null.
    const std::map<std::string, Canned> canned = {
        {"delay", {200, R"({"delay":35})", 35}},
        {"delay zero", {200, R"({"delay":0})", nullptr}},
        {"delay as text", {200, R"({"delay":" 123 "})", 123}},
        {"gateway timeout", {504, R"({"delay":50})", nullptr}},
        {"latency member", {200, R"({"latency":40})", 40}},
        {"fractional value", {200, R"({"value":12.7})", 12}},
        {"zero, then latency", {200, R"({"delay":0,"latency":7})", 7}},
        {"not JSON", {200, "fast", nullptr}},
        {"no delay member", {200, R"({"message":"ok"})", nullptr}},
        {"a/b", {200, R"({"delay":9})", 9}},
    };
    // What the stand-in was asked: each request's raw target and its Authorization header.
    struct Asked {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> requests;
        std::vector<std::pair<std::string, std::string>> take() {
            std::lock_guard lock(mutex);
            return std::exchange(requests, {});
        }
    } asked;
    test::LocalServer control;
    control.server().set_tcp_nodelay(true);
    // The capture runs from after /proxies/ up to /delay. It is looked up in the decoded form, so
    // "a/b" finds its entry although the raw target encodes the slash.
    control.server().Get(
        R"(/proxies/(.+)/delay)", [&](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(asked.mutex);
                // The raw target keeps its percent-encoding, which the target checks below depend
                // on.
                asked.requests.emplace_back(request.target, request.get_header_value("Authorization"));
            }
            const auto found = canned.find(request.matches[1].str());
            // Any tag without a canned entry gets a 404.
            if (found == canned.end()) {
                response.status = 404;
                return;
            }
            response.status = found->second.status;
            response.set_content(found->second.body, "application/json");
        });
    control.start();
    const std::string controller = "127.0.0.1:" + std::to_string(control.port());
    test::ScopedEnv no_url(k_control_api_url_env, nullptr);
    test::ScopedEnv address(k_control_api_address_env, controller.c_str());
    test::ScopedEnv secret(k_control_api_secret_env, k_test_secret);
    // The canned control API stands in for the client's own runtime.
    test::TrustedStandIn trusted;

    test::TestApp t;
    const std::string probe = "https://probe.example.test/generate_204";
    t.app.settings.latency_probe_url = probe;
    json nodes = json::array();
    json ids = json::array();
    for (const auto& [id, reply] : canned) {
        // In connect mode only the node's presence in the login data matters. The delay request
        // goes to the control API, so port 1 is never dialed.
        nodes.push_back({{"id", id}, {"address", "127.0.0.1"}, {"client_port", 1}});
        ids.push_back(id);
    }
    ids.push_back("not in the login data");
    ASSERT_TRUE(persist_login_state(t.app, "password", login_with_nodes(nodes)));
    // Marks the runtime as running, which lets connect mode go ahead, as the earlier VPN error
    // showed.
    t.state.runtime_active.store(true);

    const auto http = plain_client();
    auto reply = test_node_latency(t.app, json{{"nodeIds", ids}}, http);
    ASSERT_TRUE(reply) << debug_form(reply.error());
    EXPECT_EQ("connect", (*reply)["mode"]);
    auto latencies = latencies_of(*reply);
    // One entry per canned id, plus one for the id outside the login data.
    EXPECT_EQ(canned.size() + 1, latencies.size());
    for (const auto& [id, c] : canned) {
        EXPECT_EQ(c.expected, latencies[id]) << id;
    }
    EXPECT_TRUE(latencies["not in the login data"].is_null());

    const auto requests = asked.take();
    EXPECT_EQ(canned.size(), requests.size()) << "a node outside the login data is not asked for";
    std::set<std::string> targets;
    for (const auto& [target, authorization] : requests) {
        targets.insert(target);
        EXPECT_EQ(std::string("Bearer ") + k_test_secret, authorization) << target;
    }
    // Each request carries timeout=8000 and the form-encoded probe URL. The tag in the path is
    // percent-encoded, so "delay zero" becomes delay%20zero.
    const std::string query = "/delay?timeout=8000&url=" + form_urlencode(probe);
    EXPECT_TRUE(targets.contains("/proxies/delay%20zero" + query)) << "a space in the tag is %20, never +";
    EXPECT_TRUE(targets.contains("/proxies/a%2Fb" + query)) << "a slash cannot add a path segment";

    // Without an https probe URL built in, nothing is asked and every node is null.
    for (const char* unusable : {"", "http://probe.example.test/generate_204", "not a URL"}) {
        t.app.settings.latency_probe_url = unusable;
        auto unprobed = test_node_latency(t.app, json{{"nodeIds", {"delay"}}}, http);
        ASSERT_TRUE(unprobed) << unusable;
        EXPECT_EQ(R"([{"latencyMs":null,"nodeId":"delay"}])", dump_compact((*unprobed)["results"]))
            << unusable;
        // take() also empties the record, so every round starts counting from zero.
        EXPECT_TRUE(asked.take().empty()) << unusable;
    }
}

// The real sing-box with the rendered outbounds of two Shadowsocks nodes: one served by a
// second sing-box, one on a closed port; a third node of the login data has no outbound there.
TEST(LatencyTest, ConnectModeThroughTheRealSingbox) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    // The test's sing-box stands in for the client's own runtime, which the test marks running.
    test::TrustedStandIn trusted;
    test::Sandbox sandbox;
    // The probe answers a little late, so that a loopback trip never measures 0 ms (which
    // sing-box reports as a failure).
    std::atomic<int> probed{0};
    // sing-box ignores a plain-http probe URL (it falls back to an outside one), so the probe
    // speaks https with the test CA, which the client sing-box trusts through SSL_CERT_FILE.
    test::LocalServer probe(test::Transport::tls);
    probe.server().set_tcp_nodelay(true);
    // Counts every probe request, so the test can show the delay test went through the node.
    probe.server().Get("/generate_204", [&](const httplib::Request&, httplib::Response& response) {
        ++probed;
        std::this_thread::sleep_for(5ms);
        response.status = 204;
    });
    probe.start();

    // The node server's Shadowsocks inbound listens on this free port, and the "live node" row
    // points at it.
    test::ServerSide side;
    side.port = test::free_loopback_port();
    const json node_server = {
        {"log", {{"level", "info"}}},
        {"inbounds", json::array({test::server_inbound("shadowsocks_aes_128_gcm", side)})},
        // Only loopback destinations leave the node: whatever else a test asks for is blocked.
        {"outbounds",
         json::array({{{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}}})},
        {"route",
         {{"rules", json::array({{{"ip_cidr", {"127.0.0.0/8"}}, {"outbound", "direct"}}})},
          {"final", "block"}}},
    };
    const json encryption = {{"encryption", "aes-128-gcm"}};
    const json live = test::row_node("live node", "shadowsocks", side.port, encryption);
    const json closed = test::row_node("closed", "shadowsocks", test::free_loopback_port(), encryption);
    // The third row shares the live node's port but gets no outbound, so sing-box has no proxy
    // under its tag.
    const json absent = test::row_node("not in the configuration", "shadowsocks", side.port, encryption);
    NodeOutboundContext context;
    context.year = test::k_row_year;
    json outbounds = json::array();
    // Only these two rows are turned into outbounds; a build failure stops the test with its
    // reason.
    for (const json& node : {live, closed}) {
        auto outbound = build_node_outbound(node, json{{"sid", 1}}, context);
        ASSERT_TRUE(outbound) << outbound.error().reason;
        outbounds.push_back(*outbound);
    }
    // A plain direct outbound, named as the route's final, so traffic that matches no rule leaves
    // directly.
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    const std::string controller = "127.0.0.1:" + std::to_string(test::free_loopback_port());
    // The clash_api controller at this address, with this secret, is the endpoint the latency code
    // talks to through the environment variables set below.
    const json client_config = {
        {"log", {{"level", "info"}}},
        {"inbounds", json::array({{{"type", "mixed"},
                                   {"tag", "mixed-in"},
                                   {"listen", "127.0.0.1"},
                                   {"listen_port", test::free_loopback_port()}}})},
        {"outbounds", outbounds},
        {"route", {{"final", "direct"}}},
        {"experimental", {{"clash_api", {{"external_controller", controller}, {"secret", k_test_secret}}}}},
    };
    std::string error;
    const auto server =
        test::SingboxProcess::start(singbox, node_server, sandbox.path(), "server", {}, error);
    ASSERT_TRUE(server && server->wait_until_started()) << error << (server ? server->log() : "");
    const auto client =
        test::SingboxProcess::start(singbox, client_config, sandbox.path(), "client",
                                    {{"SSL_CERT_FILE", test::test_certificates().ca_cert.string()}}, error);
    ASSERT_TRUE(client && client->wait_until_started()) << error << (client ? client->log() : "");

    test::ScopedEnv no_url(k_control_api_url_env, nullptr);
    test::ScopedEnv address(k_control_api_address_env, controller.c_str());
    test::ScopedEnv secret(k_control_api_secret_env, k_test_secret);
    test::TestApp t;
    t.app.settings.latency_probe_url = probe.base_url() + "/generate_204";
    ASSERT_TRUE(persist_login_state(t.app, "password", login_with_nodes({live, closed, absent})));
    const auto http = plain_client();
    // Waits until the controller answers before marking the runtime active, so that no request
    // races sing-box's start.
    ASSERT_TRUE(wait_for_control_api_ready(t.app, http)) << client->log();
    t.state.runtime_active.store(true);
    // The invoke path takes its HTTP client from the shared state, not from an argument.
    t.state.http_client = http;

    // Goes through handle_invoke like any call and stays in the default connect mode, since no
    // mode is saved.
    auto reply = handle_invoke(t.app, "main", "nodeLatency:test",
                               json{{"nodeIds", {"live node", "closed", "not in the configuration"}}});
    ASSERT_TRUE(reply) << debug_form(reply.error());
    auto latencies = latencies_of(*reply);
    ASSERT_TRUE(latencies["live node"].is_number_unsigned()) << reply->dump() << client->log();
    EXPECT_GE(latencies["live node"].get<std::uint64_t>(), 1u);
    // A probe hit shows the request passed from the client sing-box, through the live node's
    // server, to the TLS probe.
    EXPECT_GT(probed.load(), 0) << "the delay test asks the probe URL through the node";
    EXPECT_TRUE(latencies["closed"].is_null()) << reply->dump();
    EXPECT_TRUE(latencies["not in the configuration"].is_null()) << reply->dump();
}

} // namespace
// Checks run in a fixed order. The payload must be an object, tested_at must be a positive number,
// and latencies must be an object. After that the keys must not be blank once trimmed, and the
// values must be positive numbers or null. Fractions such as 0.25 and a tested_at of 0.5 are
// accepted.
TEST(LatencyUploadTest, ChecksInOrder) {
    struct Case {
        const char* payload;
        const char* message; // empty: accepted
    };
    const Case cases[] = {
        {"null", "payload is required"},
        {"[]", "payload is required"},
        {R"({"latencies":{}})", "tested_at must be a positive number"},
        {R"({"tested_at":"5","latencies":{}})", "tested_at must be a positive number"},
        {R"({"tested_at":0,"latencies":{}})", "tested_at must be a positive number"},
        {R"({"tested_at":null,"latencies":{}})", "tested_at must be a positive number"},
        {R"({"tested_at":-1.5,"latencies":{}})", "tested_at must be a positive number"},
        {R"({"tested_at":1})", "latencies must be an object"},
        {R"({"tested_at":1,"latencies":[]})", "latencies must be an object"},
        {R"({"tested_at":1,"latencies":{}})", ""},
        {R"({"tested_at":0.5,"latencies":{"a":12,"b":null,"c":0.25}})", ""},
        {R"({"tested_at":1,"latencies":{" ":1}})", "latencies cannot contain empty node ids"},
        {R"({"tested_at":1,"latencies":{"a":-1}})", "latencies values must be positive numbers or null"},
        {R"({"tested_at":1,"latencies":{"a":"5"}})", "latencies values must be positive numbers or null"},
        // Members are walked in ascending key order: " " comes before "b".
        {R"({"tested_at":1,"latencies":{"b":0," ":1}})", "latencies cannot contain empty node ids"},
        {R"({"tested_at":1,"latencies":{"a":0,"b ":1,"\u3000":2}})",
         "latencies values must be positive numbers or null"},
    };
    for (const auto& c : cases) {
        // Every payload here is valid JSON, so the parse result is dereferenced without a check.
        const auto result = validate_latency_upload(*parse_json(c.payload));
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(result.has_value()) << c.payload;
        } else {
            ASSERT_FALSE(result.has_value()) << c.payload;
            EXPECT_EQ("VALIDATION_ERROR", result.error().code);
            EXPECT_EQ(c.message, result.error().message) << c.payload;
            // A validation error carries only a code and a message, never details.
            EXPECT_FALSE(result.error().details.has_value());
        }
    }
}

} // namespace tamri
