#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/login_state.h"
#include "account/settings.h"
#include "common/json_util.h"
#include "common/tasks.h"
#include "fixtures/control_api_stub.h"
#include "fixtures/log_capture.h"
#include "fixtures/test_app.h"
#include "lib/vpn_services.h"
#include "runtime/selector_switch.h"

namespace tamri {
namespace {

using test::ControlApiStub;

json plan(json sid, std::vector<json> node_ids) {
    json nodes = json::array();
    for (auto& id : node_ids) {
        nodes.push_back(json{{"id", std::move(id)}, {"name", "node"}});
    }
    return json{{"sid", std::move(sid)}, {"node", std::move(nodes)}};
}

std::vector<std::string> outbound_tags(const SelectorTargets& targets) {
    std::vector<std::string> tags;
    for (const auto& target : targets) {
        tags.push_back(target.outbound_tag);
    }
    return tags;
}

TEST(SelectorTargetsTest, ModeNodeAndBlockingChoices) {
    struct Case {
        const char* name;
        json packages;
        ModeKey mode;
        std::optional<std::string> node_id;
        std::optional<std::int64_t> product_sid;
        bool ad_block;
        bool privacy;
        std::vector<std::string> expected; // main, other, ad, privacy
    };
    const json two_nodes = json::array({plan(1, {"n1", "n2"})});
    const Case cases[] = {
        {"smart ignores the node",
         two_nodes,
         ModeKey::smart,
         "n2",
         std::nullopt,
         false,
         false,
         {"auto", "direct", "direct", "direct"}},
        {"direct",
         two_nodes,
         ModeKey::direct,
         "n2",
         std::nullopt,
         false,
         false,
         {"direct", "direct", "direct", "direct"}},
        {"split with the chosen node",
         two_nodes,
         ModeKey::split,
         "n2",
         std::nullopt,
         false,
         false,
         {"n2", "direct", "direct", "direct"}},
        {"global with a node not in the plan: smallest id",
         two_nodes,
         ModeKey::global,
         "zz",
         std::nullopt,
         false,
         false,
         {"n1", "n1", "direct", "direct"}},
        {"chosen node matched after trimming",
         json::array({plan(1, {" n2 ", "n1"})}),
         ModeKey::global,
         " n2 ",
         std::nullopt,
         false,
         false,
         {"n2", "n2", "direct", "direct"}},
        {"smallest id compares as text",
         json::array({plan(1, {"9", "100", "10"})}),
         ModeKey::split,
         std::nullopt,
         std::nullopt,
         false,
         false,
         {"10", "direct", "direct", "direct"}},
        {"no plans",
         json::array(),
         ModeKey::global,
         "n1",
         std::nullopt,
         false,
         false,
         {"direct", "direct", "direct", "direct"}},
        {"number and blank ids are no nodes",
         json::array({plan(1, {7, " "})}),
         ModeKey::split,
         std::nullopt,
         std::nullopt,
         false,
         false,
         {"direct", "direct", "direct", "direct"}},
        // The plan the renderer takes: without a chosen plan, the first one that has nodes, so
        // the switch names the node that runs instead of "direct".
        {"first plan without nodes is passed over",
         json::array({plan(1, {}), plan(2, {"b1"})}),
         ModeKey::global,
         std::nullopt,
         std::nullopt,
         false,
         false,
         {"b1", "b1", "direct", "direct"}},
        {"unknown chosen plan: first plan with nodes",
         json::array({plan(1, {}), plan(2, {"b1"})}),
         ModeKey::split,
         std::nullopt,
         99,
         false,
         false,
         {"b1", "direct", "direct", "direct"}},
        {"chosen plan",
         json::array({plan(1, {"a1"}), plan(2, {"b1"})}),
         ModeKey::split,
         std::nullopt,
         2,
         false,
         false,
         {"b1", "direct", "direct", "direct"}},
        {"ad block on, privacy off",
         two_nodes,
         ModeKey::smart,
         std::nullopt,
         std::nullopt,
         true,
         false,
         {"auto", "direct", "block", "direct"}},
        {"privacy on",
         two_nodes,
         ModeKey::smart,
         std::nullopt,
         std::nullopt,
         false,
         true,
         {"auto", "direct", "direct", "block"}},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.ad_block_primary_enabled = c.ad_block;
        settings.privacy_protection_enabled = c.privacy;
        const UserSelection selection{c.mode, c.node_id, c.product_sid};
        const auto targets =
            resolve_runtime_selector_targets(json{{"packages", c.packages}}, settings, selection);
        EXPECT_EQ(c.expected, outbound_tags(targets)) << c.name;
        EXPECT_EQ("selectorMain", targets[0].selector_tag);
        EXPECT_EQ("selectorOther", targets[1].selector_tag);
        EXPECT_EQ("selectorAD", targets[2].selector_tag);
        EXPECT_EQ("selectorPrivacy", targets[3].selector_tag);
    }
}

// A signed-in user with one plan of nodes n1 and n2, in global mode on n2.
void sign_in(test::TestApp& t) {
    const json login{{"user", {{"email", "user@example.test"}}},
                     {"packages", json::array({plan(1, {"n1", "n2"})})}};
    ASSERT_TRUE(persist_login_state(t.app, "secret-password", login).has_value());
    ASSERT_TRUE(save_selection(t.app, UserSelection{ModeKey::global, "n2", std::nullopt}).has_value());
}

TEST(SelectorSwitchTest, SkipsWithoutARuntimeOrALogin) {
    test::TestApp t;
    ControlApiStub stub;
    const auto env = stub.client_environment();
    test::LogCapture logs;

    // Not active: nothing is read (an unusable data directory would fail) and nothing logged.
    std::filesystem::create_directories(t.app.paths.data_dir.parent_path());
    test::write_file(t.app.paths.data_dir, "not a directory");
    auto inactive = apply_selectors_from_state(t.app, t.state.http_client, "selection:set");
    ASSERT_TRUE(inactive.has_value());
    EXPECT_FALSE(*inactive);
    EXPECT_TRUE(logs.warnings().empty());
    std::filesystem::remove(t.app.paths.data_dir);

    t.state.runtime_active.store(true);
    auto signed_out = apply_selectors_from_state(t.app, t.state.http_client, "vpn:start");
    ASSERT_TRUE(signed_out.has_value());
    EXPECT_FALSE(*signed_out);
    EXPECT_EQ((std::vector<std::string>{"[sing-box] Skip selector switch after vpn:start: no login cache"}),
              logs.warnings());
    EXPECT_TRUE(stub.requests().empty());
}

TEST(SelectorSwitchTest, RefusedSwitchStopsTheRest) {
    test::TestApp t;
    sign_in(t);
    ControlApiStub stub;
    const auto env = stub.client_environment("s");
    stub.set_handler([](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("no such selector \xff", "text/plain");
    });
    t.state.runtime_active.store(true);
    auto applied = apply_selectors_from_state(t.app, t.state.http_client, "selection:set");
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ("SINGBOX_SELECTOR_RESPONSE_ERROR", applied.error().code);
    EXPECT_EQ("sing-box selector update failed", applied.error().message);
    EXPECT_EQ((json{{"body", "no such selector \xef\xbf\xbd"},
                    {"outboundTag", "n2"},
                    {"selectorTag", "selectorMain"},
                    {"status", 404}}),
              *applied.error().details);
    const auto requests = stub.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("PUT", requests[0].method);
    EXPECT_EQ("/proxies/selectorMain", requests[0].path);
    EXPECT_EQ(R"({"name":"n2"})", requests[0].body);
    // A refused switch never touches the status.
    EXPECT_TRUE(t.state.runtime_active.load());
    EXPECT_TRUE(t.events.named("vpn:onStatus").empty());
}

TEST(SelectorSwitchTest, TimeOutOfTheSecondSwitchKeepsTheFirst) {
    test::TestApp t;
    sign_in(t);
    ControlApiStub stub;
    const auto env = stub.client_environment();
    stub.set_handler([](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/proxies/selectorOther") {
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        }
        response.status = 204;
    });
    t.state.runtime_active.store(true);
    auto applied = apply_selectors_from_state(t.app, t.state.http_client, "settings:set");
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ("SINGBOX_CONTROL_TIMEOUT", applied.error().code);
    EXPECT_EQ("Timed out while talking to sing-box control API", applied.error().message);
    EXPECT_EQ((json{{"details",
                     {{"method", "PUT"},
                      {"timeoutMs", 2500},
                      {"url", "http://" + stub.address() + "/proxies/selectorOther"}}},
                    {"outboundTag", "n2"},
                    {"selectorTag", "selectorOther"}}),
              *applied.error().details);
    const auto requests = stub.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("/proxies/selectorMain", requests[0].path);
}

TEST(SelectorSwitchTest, AfterStartTaskWaitsForTheApiThenRetries) {
    test::TestApp t;
    sign_in(t);
    ControlApiStub stub;
    const auto env = stub.client_environment();
    t.state.runtime_active.store(true);
    test::LogCapture logs;

    // The API never becomes ready: one warning and no switch.
    stub.set_handler([](const httplib::Request&, httplib::Response& response) { response.status = 401; });
    spawn_apply_selectors_after_start(t.app, t.state.http_client);
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(30)));
    EXPECT_EQ(
        1u, logs.count_warnings_starting_with(
                "[sing-box] Control API did not become ready after process start: AppError { code: "
                "\"SINGBOX_CONTROL_UNREACHABLE\", message: \"Cannot reach sing-box control API after process "
                "start\""));
    EXPECT_EQ(10u, stub.requests().size());

    // Ready, but every switch is refused: ten applies, one warning with the last error.
    stub.set_handler([](const httplib::Request& request, httplib::Response& response) {
        response.status = request.method == "PUT" ? 500 : 200;
    });
    const std::size_t before = stub.requests().size();
    spawn_apply_selectors_after_start(t.app, t.state.http_client);
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(30)));
    const auto requests = stub.requests();
    std::size_t puts = 0;
    for (std::size_t i = before; i < requests.size(); ++i) {
        puts += requests[i].method == "PUT" ? 1 : 0;
    }
    EXPECT_EQ(10u, puts);
    EXPECT_EQ(1u,
              logs.count_warnings_starting_with("[sing-box] Failed to sync selectors after process start: "
                                                "AppError { code: \"SINGBOX_SELECTOR_RESPONSE_ERROR\""));
    EXPECT_EQ(2u, logs.warnings().size());
}

TEST(SelectorSwitchTest, TrayPickTaskLogsAFailedApply) {
    test::TestApp t;
    sign_in(t);
    ControlApiStub stub;
    const auto env = stub.client_environment();
    stub.set_handler([](const httplib::Request&, httplib::Response& response) { response.status = 400; });
    t.state.runtime_active.store(true);
    test::LogCapture logs;
    spawn_apply_selectors_after_tray_selection(t.app, t.state.http_client, "tray:node");
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(30)));
    EXPECT_EQ(1u, logs.count_warnings_starting_with(
                      "[sing-box] Failed to apply runtime selector switch after "
                      "tray:node: AppError { code: \"SINGBOX_SELECTOR_RESPONSE_ERROR\""));
    EXPECT_EQ(1u, stub.requests().size());
}

} // namespace
} // namespace tamri
