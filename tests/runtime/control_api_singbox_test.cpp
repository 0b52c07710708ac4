// The control-API client, the selector switches and the traffic totals against the real
// sing-box (tests/fixtures/control_api_singbox.h): loopback only, no TUN.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "account/login_state.h"
#include "account/settings.h"
#include "common/json_util.h"
#include "common/tasks.h"
#include "fixtures/control_api_singbox.h"
#include "fixtures/local_server.h"
#include "fixtures/log_capture.h"
#include "fixtures/test_app.h"
#include "lib/channels/dispatch.h"
#include "runtime/control_api.h"
#include "runtime/runtime_generation.h"
#include "runtime/runtime_operation.h"
#include "runtime/selector_read_back.h"
#include "runtime/selector_start_sync.h"
#include "runtime/selector_switch.h"
#include "tray/tray.h"

namespace tamri {
namespace {

using test::ControlApiSingbox;
using test::ScopedEnv;

class ControlApiSingboxTest : public ::testing::Test {
protected:
    // Starts sing-box and points the client at it; false (the test has already ended) when it
    // cannot run.
    void start_singbox() {
        TAMRI_REQUIRE_SINGBOX(binary);
        std::string error;
        m_singbox = ControlApiSingbox::start(binary, t.sandbox.path(), error);
        ASSERT_NE(nullptr, m_singbox) << error;
        m_environment = m_singbox->client_environment();
    }

    // The outbound a selector uses now, as sing-box reports it.
    std::string now_of(const std::string& selector) {
        auto reply = fetch_control_endpoint(t.app, t.state.http_client, "GET", "/proxies/" + selector,
                                            ControlTarget::path, std::nullopt, 1500);
        if (!reply || reply->status != 200) {
            return "<no reply>";
        }
        const auto parsed = parse_json(reply->body);
        return parsed && (*parsed)["now"].is_string() ? (*parsed)["now"].get<std::string>() : "<no now>";
    }

    std::vector<std::string> selectors_now() {
        return {now_of("selectorMain"), now_of("selectorOther"), now_of("selectorAD"),
                now_of("selectorPrivacy")};
    }

    void sign_in(const json& node_ids) {
        json nodes = json::array();
        for (const auto& id : node_ids) {
            nodes.push_back(json{{"id", id}});
        }
        const json login{{"user", {{"email", "user@example.test"}}},
                         {"packages", json::array({json{{"sid", 1}, {"node", json::array()}},
                                                   json{{"sid", 2}, {"node", nodes}}})}};
        ASSERT_TRUE(persist_login_state(t.app, "secret-password", login).has_value());
    }

    // The runtime of a new start, rendered for `plan` with `nodes`, in smart mode.
    void run_on(std::int64_t plan, std::vector<std::string> nodes) {
        RunningConfiguration running;
        running.plan_id = plan;
        running.node_tags = std::move(nodes);
        running.node = running.node_tags.front();
        running.has_auto = true;
        keep_running_configuration(t.state, std::move(running), begin_runtime_generation(t.state));
        t.state.runtime_active.store(true);
    }

    test::TestApp t;
    std::unique_ptr<ControlApiSingbox> m_singbox;
    std::unique_ptr<ControlApiSingbox::ClientEnvironment> m_environment;
};

TEST_F(ControlApiSingboxTest, ReadyOnlyWithTheRightSecret) {
    start_singbox();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    EXPECT_TRUE(wait_for_control_api_ready(t.app, t.state.http_client).has_value());
    EXPECT_TRUE(is_control_api_reachable(t.app, t.state.http_client));
    {
        ScopedEnv wrong("SINGBOX_CLASH_API_SECRET", "wrong-secret");
        EXPECT_FALSE(is_control_api_reachable(t.app, t.state.http_client));
    }
    {
        // No override and no stored secret: no Authorization, refused.
        ScopedEnv missing("SINGBOX_CLASH_API_SECRET", nullptr);
        EXPECT_FALSE(is_control_api_reachable(t.app, t.state.http_client));
    }
}

TEST_F(ControlApiSingboxTest, SwitchesSeenByTheRunningSingbox) {
    start_singbox();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    // The first plan has no nodes: the switches follow the plan the renderer takes, the second.
    sign_in(json::array({"n2", "n1"}));
    ASSERT_TRUE(save_selection(t.app, UserSelection{ConnectionMode::global, "n2", std::nullopt}).has_value());
    Settings settings;
    settings.ad_block_primary_enabled = true;
    ASSERT_TRUE(save_settings(t.app, settings).has_value());
    run_on(2, {"n1", "n2"});

    // After a start.
    spawn_apply_selectors_after_start(t.app, t.state.http_client);
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(30)));
    EXPECT_EQ((std::vector<std::string>{"n2", "n2", "block", "direct"}), selectors_now());

    // After the page changes the selection or the settings.
    ASSERT_TRUE(
        handle_invoke(t.app, "main", "selection:set", json{{"modeKey", "mode.split"}, {"nodeId", "n1"}}));
    EXPECT_EQ((std::vector<std::string>{"n1", "direct", "block", "direct"}), selectors_now());
    ASSERT_TRUE(handle_invoke(t.app, "main", "settings:set",
                              json{{"adBlockPrimaryEnabled", false}, {"privacyProtectionEnabled", true}}));
    EXPECT_EQ((std::vector<std::string>{"n1", "direct", "direct", "block"}), selectors_now());

    // After a tray pick.
    ASSERT_TRUE(save_selection(t.app, UserSelection{ConnectionMode::smart, "n1", std::nullopt}).has_value());
    spawn_apply_selectors_after_tray_selection(t.app, t.state.http_client, "tray:mode");
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(30)));
    EXPECT_EQ((std::vector<std::string>{"auto", "direct", "direct", "block"}), selectors_now());
}

// sing-box brings back an earlier run's selector choices from its cache file; a start sets its
// own and reads them back from the real control API before it says "connected".
TEST_F(ControlApiSingboxTest, StartBringsTheSelectorsBackFromAnEarlierChoice) {
    start_singbox();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    sign_in(json::array({"n2", "n1"}));
    ASSERT_TRUE(save_selection(t.app, UserSelection{ConnectionMode::global, "n2", 2}).has_value());
    ASSERT_TRUE(wait_for_control_api_ready(t.app, t.state.http_client));
    ASSERT_TRUE(select_outbound(t.app, t.state.http_client, "selectorMain", "direct"));
    run_on(2, {"n1", "n2"});
    ASSERT_TRUE(sync_selectors_for_start(t.app, t.state.http_client, t.sandbox.path() / "config.json",
                                         t.state.runtime_generation.load()));
    EXPECT_EQ((std::vector<std::string>{"n2", "n2", "direct", "direct"}), selectors_now());
}

// sing-box refuses a switch to an outbound outside the selector; it is tried again, then the
// selectors go back to the running choice and are read back from the real control API.
TEST_F(ControlApiSingboxTest, SwitchToAnOutboundOutsideTheSelectorGoesBack) {
    start_singbox();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    sign_in(json::array({"n9"}));
    ASSERT_TRUE(
        save_selection(t.app, UserSelection{ConnectionMode::global, std::nullopt, std::nullopt}).has_value());
    // A running configuration that claims a node the running sing-box lacks.
    run_on(2, {"n9"});
    test::LogCapture logs;
    auto applied = apply_selectors_from_state(t.app, t.state.http_client, "selection:set");
    ASSERT_TRUE(applied.has_value()) << debug_form(applied.error());
    EXPECT_EQ(SelectorApply::rolled_back, *applied);
    const auto warnings = logs.warnings();
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find("code: \"SINGBOX_SELECTOR_RESPONSE_ERROR\""))
        << warnings[0];
    EXPECT_NE(std::string::npos, warnings[0].find("\"selectorTag\":\"selectorMain\"")) << warnings[0];
    EXPECT_NE(std::string::npos, warnings[0].find("\"status\":400")) << warnings[0];
    EXPECT_NE(std::string::npos, warnings[0].find("not found")) << warnings[0];
    EXPECT_EQ((std::vector<std::string>{"auto", "direct", "direct", "direct"}), selectors_now());
    EXPECT_TRUE(t.events.named("vpn:onStatus").empty());
}

TEST_F(ControlApiSingboxTest, TrafficThroughTheProxyRaisesBothTotals) {
    start_singbox();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    constexpr std::size_t k_size = 200 * 1024;
    test::LocalServer target;
    target.server().Get("/blob", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(k_size, 'd'), "application/octet-stream");
    });
    target.server().Post("/upload", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(std::to_string(request.body.size()), "text/plain");
    });
    target.start();
    t.state.runtime_active.store(true);
    const json before = *handle_invoke(t.app, "main", "vpn:getTraffic", nullptr);

    httplib::Client through_proxy("127.0.0.1", target.port());
    through_proxy.set_proxy("127.0.0.1", m_singbox->ports().mixed);
    through_proxy.set_keep_alive(false);
    const auto downloaded = through_proxy.Get("/blob");
    ASSERT_TRUE(downloaded);
    ASSERT_EQ(k_size, downloaded->body.size());
    const auto uploaded = through_proxy.Post("/upload", std::string(k_size, 'u'), "application/octet-stream");
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(std::to_string(k_size), uploaded->body);

    json after;
    for (int attempt = 0; attempt < 50; ++attempt) {
        after = *handle_invoke(t.app, "main", "vpn:getTraffic", nullptr);
        if (after["uploadTotalBytes"].get<std::uint64_t>() >= k_size &&
            after["downloadTotalBytes"].get<std::uint64_t>() >= k_size) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(after["uploadTotalBytes"].get<std::uint64_t>(),
              before["uploadTotalBytes"].get<std::uint64_t>() + k_size);
    EXPECT_GE(after["downloadTotalBytes"].get<std::uint64_t>(),
              before["downloadTotalBytes"].get<std::uint64_t>() + k_size);

    // sing-box gone: the last totals come back with the new time.
    m_singbox->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const json fallback = *handle_invoke(t.app, "main", "vpn:getTraffic", nullptr);
    EXPECT_EQ(after["uploadTotalBytes"], fallback["uploadTotalBytes"]);
    EXPECT_EQ(after["downloadTotalBytes"], fallback["downloadTotalBytes"]);
    EXPECT_GT(fallback["ts"].get<std::uint64_t>(), after["ts"].get<std::uint64_t>());
}

} // namespace
} // namespace tamri
