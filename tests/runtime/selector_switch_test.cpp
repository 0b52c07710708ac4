#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

// A runtime rendered for plan 1 with the nodes n1 and n2, following n1 in global mode.
RunningConfiguration running_plan_one() {
    RunningConfiguration running;
    running.plan_id = 1;
    running.node_tags = {"n1", "n2"};
    running.has_auto = true;
    running.mode_key = "mode.global";
    running.node = "n1";
    return running;
}

TEST(SelectorTargetsTest, TheRunningConfigurationDecides) {
    struct Case {
        const char* name;
        RunningConfiguration running;
        std::optional<json> packages; // none: no cached login
        ModeKey mode;
        std::optional<std::string> node_id;
        std::optional<std::int64_t> product_sid;
        bool ad_block;
        bool privacy;
        bool served;
        std::vector<std::string> expected; // main, other, ad, privacy
    };
    const RunningConfiguration one = running_plan_one();
    RunningConfiguration without_auto = one;
    without_auto.has_auto = false;
    RunningConfiguration smart_without_nodes;
    smart_without_nodes.plan_id = 1;
    RunningConfiguration direct_without_nodes = smart_without_nodes;
    direct_without_nodes.has_auto = true;
    direct_without_nodes.mode_key = "mode.direct";
    const json plans = json::array({plan(1, {"n1", "n2"}), plan(2, {"b1"})});
    const json plan_left_empty = json::array({plan(1, {}), plan(2, {"b1"})});
    const Case cases[] = {
        {"smart ignores the node",
         one,
         plans,
         ModeKey::smart,
         "n2",
         1,
         false,
         false,
         true,
         {"auto", "direct", "direct", "direct"}},
        // Smart mode's selector would serve "direct": not served, the node it follows stays.
        {"smart without an auto outbound",
         without_auto,
         plans,
         ModeKey::smart,
         "n2",
         1,
         false,
         false,
         false,
         {"n1", "n1", "direct", "direct"}},
        {"smart on a direct runtime without nodes",
         direct_without_nodes,
         json::array({plan(1, {})}),
         ModeKey::smart,
         std::nullopt,
         1,
         false,
         false,
         false,
         {"direct", "direct", "direct", "direct"}},
        {"direct",
         one,
         plans,
         ModeKey::direct,
         "n2",
         1,
         false,
         false,
         true,
         {"direct", "direct", "direct", "direct"}},
        {"split with a node it holds",
         one,
         plans,
         ModeKey::split,
         "n2",
         1,
         false,
         false,
         true,
         {"n2", "direct", "direct", "direct"}},
        {"global with a node it holds, trimmed",
         one,
         plans,
         ModeKey::global,
         " n2 ",
         1,
         false,
         false,
         true,
         {"n2", "n2", "direct", "direct"}},
        {"global without a node: the node it follows",
         one,
         plans,
         ModeKey::global,
         std::nullopt,
         1,
         false,
         false,
         true,
         {"n1", "n1", "direct", "direct"}},
        {"the plan taken without a chosen one",
         one,
         plans,
         ModeKey::split,
         std::nullopt,
         std::nullopt,
         false,
         false,
         true,
         {"n1", "direct", "direct", "direct"}},
        // What it cannot serve keeps what runs, never "direct" in the node's place.
        {"a node it does not hold",
         one,
         plans,
         ModeKey::global,
         "zz",
         1,
         false,
         false,
         false,
         {"n1", "n1", "direct", "direct"}},
        {"another plan",
         one,
         plans,
         ModeKey::global,
         "b1",
         2,
         false,
         false,
         false,
         {"n1", "n1", "direct", "direct"}},
        {"another plan in direct mode",
         one,
         plans,
         ModeKey::direct,
         std::nullopt,
         2,
         false,
         false,
         false,
         {"n1", "n1", "direct", "direct"}},
        {"the plan left without nodes",
         one,
         plan_left_empty,
         ModeKey::global,
         "n1",
         1,
         false,
         false,
         false,
         {"n1", "n1", "direct", "direct"}},
        {"the plan left without nodes, split and no node",
         one,
         plan_left_empty,
         ModeKey::split,
         std::nullopt,
         1,
         false,
         false,
         false,
         {"n1", "n1", "direct", "direct"}},
        {"no login",
         one,
         std::nullopt,
         ModeKey::split,
         "n2",
         1,
         false,
         false,
         false,
         {"n1", "n1", "direct", "direct"}},
        {"a node mode on a runtime without nodes",
         smart_without_nodes,
         json::array({plan(1, {})}),
         ModeKey::global,
         std::nullopt,
         1,
         false,
         false,
         false,
         {"direct", "direct", "direct", "direct"}},
        {"ad block on, privacy off",
         one,
         plans,
         ModeKey::smart,
         std::nullopt,
         1,
         true,
         false,
         true,
         {"auto", "direct", "block", "direct"}},
        {"privacy on, also when not served",
         one,
         plans,
         ModeKey::smart,
         std::nullopt,
         2,
         false,
         true,
         false,
         {"n1", "n1", "direct", "block"}},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.ad_block_primary_enabled = c.ad_block;
        settings.privacy_protection_enabled = c.privacy;
        const UserSelection selection{c.mode, c.node_id, c.product_sid};
        const std::optional<json> login =
            c.packages ? std::optional<json>(json{{"packages", *c.packages}}) : std::nullopt;
        const SelectorChoice choice =
            resolve_runtime_selector_targets(c.running, login ? &*login : nullptr, settings, selection);
        EXPECT_EQ(c.served, choice.served) << c.name;
        EXPECT_EQ(c.expected, outbound_tags(choice.targets)) << c.name;
        EXPECT_EQ("selectorMain", choice.targets[0].selector_tag);
        EXPECT_EQ("selectorOther", choice.targets[1].selector_tag);
        EXPECT_EQ("selectorAD", choice.targets[2].selector_tag);
        EXPECT_EQ("selectorPrivacy", choice.targets[3].selector_tag);
    }
}

// The runtime of a new start runs on `running`.
void run_on(test::TestApp& t, RunningConfiguration running = running_plan_one()) {
    const std::uint64_t generation = begin_runtime_generation(t.state);
    keep_running_configuration(t.state, std::move(running), generation);
    t.state.runtime_active.store(true);
}

// A signed-in user with plan 1 (nodes n1 and n2) and plan 2 (node b1), in global mode on n2.
void sign_in(test::TestApp& t) {
    const json login{{"user", {{"email", "user@example.test"}}},
                     {"packages", json::array({plan(1, {"n1", "n2"}), plan(2, {"b1"})})}};
    ASSERT_TRUE(persist_login_state(t.app, "secret-password", login).has_value());
    ASSERT_TRUE(save_selection(t.app, UserSelection{ModeKey::global, "n2", 1}).has_value());
}

std::vector<std::string> put_lines(const std::vector<test::RecordedControlRequest>& requests) {
    std::vector<std::string> lines;
    for (const auto& request : requests) {
        if (request.method == "PUT") {
            lines.push_back(request.path + " " + request.body);
        }
    }
    return lines;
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
    EXPECT_EQ(SelectorApply::skipped, *inactive);
    EXPECT_TRUE(logs.warnings().empty());
    std::filesystem::remove(t.app.paths.data_dir);

    run_on(t);
    auto signed_out = apply_selectors_from_state(t.app, t.state.http_client, "vpn:start");
    ASSERT_TRUE(signed_out.has_value());
    EXPECT_EQ(SelectorApply::skipped, *signed_out);
    EXPECT_EQ((std::vector<std::string>{"[sing-box] Skip selector switch after vpn:start: no login cache"}),
              logs.warnings());
    EXPECT_TRUE(stub.requests().empty());
}

TEST(SelectorSwitchTest, ServedChoiceSwitchesAllFourAndIsKept) {
    test::TestApp t;
    sign_in(t);
    ControlApiStub stub;
    const auto env = stub.client_environment();
    run_on(t);
    auto applied = apply_selectors_from_state(t.app, t.state.http_client, "selection:set");
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(SelectorApply::applied, *applied);
    EXPECT_EQ((std::vector<std::string>{R"(/proxies/selectorMain {"name":"n2"})",
                                        R"(/proxies/selectorOther {"name":"n2"})",
                                        R"(/proxies/selectorAD {"name":"direct"})",
                                        R"(/proxies/selectorPrivacy {"name":"direct"})"}),
              put_lines(stub.requests()));
    const auto running = current_running_configuration(t.state, t.state.runtime_generation.load());
    ASSERT_TRUE(running);
    EXPECT_EQ("n2", running->node);
    EXPECT_EQ("mode.global", running->mode_key);
}

TEST(SelectorSwitchTest, UnservedChoiceKeepsTheMainSelectorsAndStillSwitchesBlocking) {
    test::TestApp t;
    sign_in(t);
    ControlApiStub stub;
    const auto env = stub.client_environment();
    Settings settings;
    settings.privacy_protection_enabled = true;
    ASSERT_TRUE(save_settings(t.app, settings).has_value());
    run_on(t);
    // Another plan while plan 1 runs.
    ASSERT_TRUE(save_selection(t.app, UserSelection{ModeKey::global, "b1", 2}).has_value());
    auto applied = apply_selectors_from_state(t.app, t.state.http_client, "selection:set");
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(SelectorApply::not_served, *applied);
    EXPECT_EQ((std::vector<std::string>{R"(/proxies/selectorAD {"name":"direct"})",
                                        R"(/proxies/selectorPrivacy {"name":"block"})"}),
              put_lines(stub.requests()));
    EXPECT_EQ("n1", current_running_configuration(t.state, t.state.runtime_generation.load())->node);
}

TEST(SelectorSwitchTest, RefusedMainSwitchStillSendsTheBlockingSelectors) {
    test::TestApp t;
    sign_in(t);
    ControlApiStub stub;
    const auto env = stub.client_environment("s");
    stub.set_handler([](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/proxies/selectorMain") {
            response.status = 404;
            response.set_content("no such selector \xff", "text/plain");
            return;
        }
        response.status = 204;
    });
    run_on(t);
    auto applied = apply_selectors_from_state(t.app, t.state.http_client, "selection:set");
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ("SINGBOX_SELECTOR_RESPONSE_ERROR", applied.error().code);
    EXPECT_EQ("sing-box selector update failed", applied.error().message);
    EXPECT_EQ((json{{"body", "no such selector \xef\xbf\xbd"},
                    {"outboundTag", "n2"},
                    {"selectorTag", "selectorMain"},
                    {"status", 404}}),
              *applied.error().details);
    // selectorOther follows selectorMain and is not sent after its refusal; the blocking ones are.
    EXPECT_EQ((std::vector<std::string>{R"(/proxies/selectorMain {"name":"n2"})",
                                        R"(/proxies/selectorAD {"name":"direct"})",
                                        R"(/proxies/selectorPrivacy {"name":"direct"})"}),
              put_lines(stub.requests()));
    // A refused switch never touches the status, and what runs is still the old node.
    EXPECT_TRUE(t.state.runtime_active.load());
    EXPECT_TRUE(t.events.named("vpn:onStatus").empty());
    EXPECT_EQ("n1", current_running_configuration(t.state, t.state.runtime_generation.load())->node);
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
    run_on(t);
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
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("/proxies/selectorMain", requests[0].path);
}

TEST(SelectorSwitchTest, AfterStartTaskWaitsForTheApiThenRetries) {
    test::TestApp t;
    sign_in(t);
    ControlApiStub stub;
    const auto env = stub.client_environment();
    run_on(t);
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
    std::size_t main_puts = 0;
    for (std::size_t i = before; i < requests.size(); ++i) {
        main_puts += requests[i].method == "PUT" && requests[i].path == "/proxies/selectorMain" ? 1 : 0;
    }
    EXPECT_EQ(10u, main_puts);
    EXPECT_EQ(1u,
              logs.count_warnings_starting_with("[sing-box] Failed to sync selectors after process start: "
                                                "AppError { code: \"SINGBOX_SELECTOR_RESPONSE_ERROR\""));
    EXPECT_EQ(2u, logs.warnings().size());
}

// The after-start task belongs to its runtime: a stop, or a later start, ends it without a
// switch, even when a control API answers afterwards.
TEST(SelectorSwitchTest, AfterStartTaskEndsWithItsRuntime) {
    struct Case {
        const char* name;
        std::function<void(test::TestApp&)> replace;
    };
    const Case cases[] = {
        {"stopped",
         [](test::TestApp& t) {
             t.state.runtime_active.store(false);
         }},
        {"a later start",
         [](test::TestApp& t) {
             run_on(t);
         }},
    };
    for (const auto& c : cases) {
        test::TestApp t;
        sign_in(t);
        ControlApiStub stub;
        const auto env = stub.client_environment();
        std::atomic<bool> answering{false};
        stub.set_handler([&answering](const httplib::Request&, httplib::Response& response) {
            response.status = answering.load() ? 200 : 503;
        });
        run_on(t);
        spawn_apply_selectors_after_start(t.app, t.state.http_client);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.replace(t);
        answering.store(true);
        ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(30))) << c.name;
        EXPECT_TRUE(put_lines(stub.requests()).empty()) << c.name;
    }
}

TEST(SelectorSwitchTest, TrayPickTaskLogsAFailedApply) {
    test::TestApp t;
    sign_in(t);
    ControlApiStub stub;
    const auto env = stub.client_environment();
    stub.set_handler([](const httplib::Request&, httplib::Response& response) { response.status = 400; });
    run_on(t);
    test::LogCapture logs;
    spawn_apply_selectors_after_tray_selection(t.app, t.state.http_client, "tray:node");
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(30)));
    EXPECT_EQ(1u, logs.count_warnings_starting_with(
                      "[sing-box] Failed to apply runtime selector switch after "
                      "tray:node: AppError { code: \"SINGBOX_SELECTOR_RESPONSE_ERROR\""));
    EXPECT_EQ(3u, put_lines(stub.requests()).size());
}

// A stand-in that keeps what each selector was switched to, and reports "direct" for the main
// selector while told to (sing-box restoring an earlier session's choice).
struct SelectorState {
    std::mutex mutex;
    json now = json::object();
    int stale_reads = 0;

    void handle(const httplib::Request& request, httplib::Response& response) {
        std::lock_guard guard(mutex);
        if (request.method == "PUT") {
            const std::string tag = request.path.substr(std::string("/proxies/").size());
            now[tag] = parse_json(request.body).value_or(json::object()).value("name", "");
            response.status = 204;
            return;
        }
        json proxies = json::object();
        for (const auto& [tag, outbound] : now.items()) {
            proxies[tag] = json{{"now", outbound}, {"type", "Selector"}};
        }
        if (stale_reads > 0) {
            --stale_reads;
            proxies["selectorMain"]["now"] = "direct";
        }
        response.set_content(json{{"proxies", proxies}}.dump(), "application/json");
    }
};

TEST(SelectorSwitchTest, StartSetsAndReadsBackTheSelectorsBeforeConnecting) {
    test::TestApp t;
    sign_in(t);
    ControlApiStub stub;
    const auto env = stub.client_environment();
    SelectorState selectors;
    stub.set_handler([&selectors](const httplib::Request& request, httplib::Response& response) {
        selectors.handle(request, response);
    });
    const std::uint64_t generation = begin_runtime_generation(t.state);
    keep_running_configuration(t.state, running_plan_one(), generation);
    const auto config = t.sandbox.path() / "config.json";

    // Two reads still show the earlier session's "direct": the third try holds.
    selectors.stale_reads = 2;
    ASSERT_TRUE(sync_selectors_for_start(t.app, t.state.http_client, config, generation));
    EXPECT_EQ((json{{"selectorAD", "direct"},
                    {"selectorMain", "n2"},
                    {"selectorOther", "n2"},
                    {"selectorPrivacy", "direct"}}),
              selectors.now);
    EXPECT_EQ(12u, put_lines(stub.requests()).size());

    // Never in line: ten tries, then the start fails.
    selectors.stale_reads = 100;
    auto synced = sync_selectors_for_start(t.app, t.state.http_client, config, generation);
    ASSERT_FALSE(synced);
    EXPECT_EQ("SINGBOX_SELECTOR_SYNC_FAILED", synced.error().code);
    EXPECT_EQ(10, (*synced.error().details)["attempts"]);
    EXPECT_EQ("direct", (*synced.error().details)["lastError"]["details"]["now"]);

    // A later start took its place: nothing is sent.
    const std::size_t before = stub.requests().size();
    begin_runtime_generation(t.state);
    synced = sync_selectors_for_start(t.app, t.state.http_client, config, generation);
    ASSERT_FALSE(synced);
    EXPECT_EQ(before, stub.requests().size());
}

} // namespace
} // namespace tamri
