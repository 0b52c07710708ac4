#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account/account_operations.h"
#include "account/login_state.h"
#include "account/settings.h"
#include "common/json_util.h"
#include "common/tasks.h"
#include "fixtures/control_api_stub.h"
#include "fixtures/log_capture.h"
#include "fixtures/test_app.h"
#include "lib/channels/settings_channels.h"
#include "runtime/runtime_generation.h"
#include "runtime/runtime_operation.h"
#include "runtime/selector_start_sync.h"
#include "runtime/selector_switch.h"
#include "runtime/selector_targets.h"
#include "runtime/vpn_status.h"
#include "singbox/config_write.h"
#include "singbox/runtime_layout.h"
#include "tray/tray.h"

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
    running.mode_key = ConnectionMode::global;
    running.node = "n1";
    return running;
}

// The running configuration and the stored choice decide; no login is looked at.
TEST(SelectorTargetsTest, TheRunningConfigurationDecides) {
    struct Case {
        const char* name;
        RunningConfiguration running;
        ConnectionMode mode;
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
    direct_without_nodes.mode_key = ConnectionMode::direct;
    const Case cases[] = {
        {"smart ignores the node",
         one,
         ConnectionMode::smart,
         "n2",
         1,
         false,
         false,
         true,
         {"auto", "direct", "direct", "direct"}},
        // Smart mode's selector would serve "direct": not served, the node it follows stays.
        {"smart without an auto outbound",
         without_auto,
         ConnectionMode::smart,
         "n2",
         1,
         false,
         false,
         false,
         {"n1", "n1", "direct", "direct"}},
        {"smart on a direct runtime without nodes",
         direct_without_nodes,
         ConnectionMode::smart,
         std::nullopt,
         1,
         false,
         false,
         false,
         {"direct", "direct", "direct", "direct"}},
        {"direct",
         one,
         ConnectionMode::direct,
         "n2",
         1,
         false,
         false,
         true,
         {"direct", "direct", "direct", "direct"}},
        {"split with a node it holds",
         one,
         ConnectionMode::split,
         "n2",
         1,
         false,
         false,
         true,
         {"n2", "direct", "direct", "direct"}},
        {"global with a node it holds, trimmed",
         one,
         ConnectionMode::global,
         " n2 ",
         1,
         false,
         false,
         true,
         {"n2", "n2", "direct", "direct"}},
        {"global without a node: the node it follows",
         one,
         ConnectionMode::global,
         std::nullopt,
         1,
         false,
         false,
         true,
         {"n1", "n1", "direct", "direct"}},
        {"global with a blank node: the node it follows",
         one,
         ConnectionMode::global,
         "  ",
         1,
         false,
         false,
         true,
         {"n1", "n1", "direct", "direct"}},
        {"no plan stored: the one it runs",
         one,
         ConnectionMode::split,
         "n2",
         std::nullopt,
         false,
         false,
         true,
         {"n2", "direct", "direct", "direct"}},
        // What it cannot serve keeps what runs, never "direct" in the node's place.
        {"a node it does not hold",
         one,
         ConnectionMode::global,
         "zz",
         1,
         false,
         false,
         false,
         {"n1", "n1", "direct", "direct"}},
        {"another plan",
         one,
         ConnectionMode::global,
         "b1",
         2,
         false,
         false,
         false,
         {"n1", "n1", "direct", "direct"}},
        {"another plan in direct mode",
         one,
         ConnectionMode::direct,
         std::nullopt,
         2,
         false,
         false,
         false,
         {"n1", "n1", "direct", "direct"}},
        {"a node mode on a runtime without nodes",
         smart_without_nodes,
         ConnectionMode::global,
         std::nullopt,
         1,
         false,
         false,
         false,
         {"direct", "direct", "direct", "direct"}},
        {"ad block on, privacy off",
         one,
         ConnectionMode::smart,
         std::nullopt,
         1,
         true,
         false,
         true,
         {"auto", "direct", "block", "direct"}},
        {"privacy on, also when not served",
         one,
         ConnectionMode::smart,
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
        const SelectorChoice choice = resolve_runtime_selector_targets(c.running, settings, selection);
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
    ASSERT_TRUE(save_selection(t.app, UserSelection{ConnectionMode::global, "n2", 1}).has_value());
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

// A stand-in for sing-box's selectors: it keeps what each one was switched to and answers
// "GET /proxies" with it. It can report "direct" for the main selector for some reads (sing-box
// restoring an earlier session's choice), refuse switches (404, not applied), answer some only
// after the client's time limit while applying them at once (a frozen sing-box answering from
// its queue), and refuse everything (500).
struct SelectorState {
    std::mutex mutex;
    json now = json::object();
    int stale_reads = 0;
    std::set<std::string> refused; // "selectorMain n2"
    std::set<std::string> slow;    // answered after 3 s (beyond a request's own limit), applied at once
    bool broken = false;
    // "GET /connections": each open connection's id and chain; "DELETE /connections/ID" closes it.
    json connections = json::array();
    int closings = 0;

    void handle(const httplib::Request& request, httplib::Response& response) {
        bool late = false;
        {
            std::lock_guard guard(mutex);
            answer(request, response, late);
        }
        if (late) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        }
    }

    void answer(const httplib::Request& request, httplib::Response& response, bool& late) {
        if (broken) {
            response.status = 500;
            return;
        }
        if (request.path.starts_with("/connections")) {
            answer_connections(request, response);
            return;
        }
        if (request.method == "PUT") {
            const std::string tag = request.path.substr(std::string("/proxies/").size());
            const std::string name = parse_json(request.body).value_or(json::object()).value("name", "");
            if (refused.count(tag + " " + name) != 0) {
                response.status = 404;
                response.set_content("not in the selector", "text/plain");
                return;
            }
            now[tag] = name;
            late = slow.count(tag + " " + name) != 0;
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

    void answer_connections(const httplib::Request& request, httplib::Response& response) {
        if (request.method == "GET") {
            response.set_content(json{{"connections", connections}}.dump(), "application/json");
            return;
        }
        ++closings;
        json left = json::array();
        for (const auto& connection : connections) {
            if (request.path != "/connections" &&
                "/connections/" + connection["id"].get<std::string>() != request.path) {
                left.push_back(connection);
            }
        }
        connections = std::move(left);
        response.status = 204;
    }

    std::vector<std::string> open_connections() {
        std::lock_guard guard(mutex);
        std::vector<std::string> ids;
        for (const auto& connection : connections) {
            ids.push_back(connection["id"]);
        }
        return ids;
    }

    std::vector<std::string> main_and_other() {
        std::lock_guard guard(mutex);
        return {now.value("selectorMain", ""), now.value("selectorOther", "")};
    }
};

// A control API of selectors that serve global n1, as a runtime of running_plan_one() does.
struct Selectors {
    Selectors() {
        state.now = json{{"selectorMain", "n1"},
                         {"selectorOther", "n1"},
                         {"selectorAD", "direct"},
                         {"selectorPrivacy", "direct"}};
        stub.set_handler([this](const httplib::Request& request, httplib::Response& response) {
            state.handle(request, response);
        });
    }
    SelectorState state;
    ControlApiStub stub;
    std::unique_ptr<ControlApiStub::ClientEnvironment> env = stub.client_environment();
};

// The running configuration's file of the test app's runtime (its folder made).
std::filesystem::path config_path_of(test::TestApp& t) {
    const auto path = *runtime_config_path(t.app);
    std::filesystem::create_directories(path.parent_path());
    return path;
}

TEST(SelectorSwitchTest, SkipsWithoutARuntime) {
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
    EXPECT_TRUE(stub.requests().empty());
}

// The tunnel outlives a sign-out and a keyring that went away; a switch on it needs neither a
// login nor a password, only the running configuration and the stored choice.
TEST(SelectorSwitchTest, ASwitchNeedsNoSignIn) {
    struct Case {
        const char* name;
        std::function<void(test::TestApp&)> arrange;
    };
    const Case cases[] = {
        {"never signed in",
         [](test::TestApp&) {
         }},
        {"the keyring gone",
         [](test::TestApp& t) {
             sign_in(t);
             t.passwords.set_failure("The name org.freedesktop.secrets was not provided");
         }},
        {"signed out while connected",
         [](test::TestApp& t) {
             sign_in(t);
             ASSERT_TRUE(logout(t.app));
         }},
    };
    for (const auto& c : cases) {
        test::TestApp t;
        Selectors selectors;
        config_path_of(t);
        run_on(t);
        c.arrange(t);
        ASSERT_TRUE(save_selection(t.app, UserSelection{ConnectionMode::split, "n2", 1}).has_value())
            << c.name;
        test::LogCapture logs;
        auto applied = apply_selectors_from_state(t.app, t.state.http_client, "selection:set");
        ASSERT_TRUE(applied.has_value()) << c.name << ": " << debug_form(applied.error());
        EXPECT_EQ(SelectorApply::applied, *applied) << c.name;
        EXPECT_EQ((std::vector<std::string>{"n2", "direct"}), selectors.state.main_and_other()) << c.name;
        EXPECT_TRUE(logs.warnings().empty()) << c.name;
    }
}

// A served switch is read back and kept, in memory and in the running configuration's file;
// a request answered after its own limit (sing-box frozen a moment) is waited for, not sent
// again, and the read-back finds it served.
TEST(SelectorSwitchTest, ServedSwitchIsReadBackAndKept) {
    struct Case {
        const char* name;
        std::set<std::string> slow;
    };
    const Case cases[] = {
        {"answered", {}},
        {"selectorMain answered too late", {"selectorMain n2"}},
    };
    for (const auto& c : cases) {
        test::TestApp t;
        sign_in(t);
        Selectors selectors;
        selectors.state.slow = c.slow;
        const auto config = config_path_of(t);
        run_on(t);
        auto applied = apply_selectors_from_state(t.app, t.state.http_client, "selection:set");
        ASSERT_TRUE(applied.has_value()) << c.name << ": " << debug_form(applied.error());
        EXPECT_EQ(SelectorApply::applied, *applied) << c.name;
        // Read first: only the selectors that change are sent.
        EXPECT_EQ("GET", selectors.stub.requests().front().method) << c.name;
        EXPECT_EQ((std::vector<std::string>{R"(/proxies/selectorMain {"name":"n2"})",
                                            R"(/proxies/selectorOther {"name":"n2"})"}),
                  put_lines(selectors.stub.requests()))
            << c.name;
        EXPECT_EQ("GET", selectors.stub.requests().back().method) << c.name;
        const auto running = current_running_configuration(t.state, t.state.runtime_generation.load());
        ASSERT_TRUE(running) << c.name;
        EXPECT_EQ("n2", running->node) << c.name;
        EXPECT_EQ(ConnectionMode::global, running->mode_key) << c.name;
        const auto kept = read_running_configuration(config);
        ASSERT_TRUE(kept && *kept) << c.name;
        EXPECT_EQ("n2", (*kept)->node) << c.name;
        EXPECT_EQ(ConnectionMode::global, (*kept)->mode_key) << c.name;
        EXPECT_EQ(running_plan_one().node_tags, (*kept)->node_tags) << c.name;
        EXPECT_TRUE(t.events.named("vpn:onStatus").empty()) << c.name;
    }
}

// Connections opened before a switch keep their way in sing-box: those through a selector the
// switch moved are closed (one opened in Direct mode must not go on leaving directly in Global
// mode), the others are left open; a switch that changes nothing closes nothing.
TEST(SelectorSwitchTest, ASwitchClosesTheConnectionsOfTheSelectorsItMoved) {
    test::TestApp t;
    sign_in(t);
    Selectors selectors;
    const auto chain = [](const char* id, json tags) {
        return json{{"id", id}, {"chains", std::move(tags)}};
    };
    selectors.state.connections = json::array({chain("main", {"n1", "selectorMain"}),
                                               chain("other", {"n1", "selectorOther"}),
                                               chain("ads", {"direct", "selectorAD"}),
                                               chain("private", {"direct"}),
                                               {{"id", "no chain"}}});
    config_path_of(t);
    run_on(t);
    test::LogCapture logs;
    std::vector<std::string> left = {"ads", "private", "no chain"};
    for (int round = 0; round < 2; ++round) {
        auto applied = apply_selectors_from_state(t.app, t.state.http_client, "selection:set");
        ASSERT_TRUE(applied.has_value()) << debug_form(applied.error());
        EXPECT_EQ(SelectorApply::applied, *applied);
        EXPECT_EQ(left, selectors.state.open_connections()) << round;
        {
            std::lock_guard guard(selectors.state.mutex);
            selectors.state.connections.push_back(chain("opened on n2", {"n2", "selectorMain"}));
        }
        left.push_back("opened on n2");
    }
    // Every open connection goes: one request closes them all.
    {
        std::lock_guard guard(selectors.state.mutex);
        selectors.state.connections =
            json::array({chain("a", {"n2", "selectorMain"}), chain("b", {"n2", "selectorOther"})});
        selectors.state.closings = 0;
    }
    ASSERT_TRUE(save_selection(t.app, UserSelection{ConnectionMode::global, "n1", 1}).has_value());
    auto applied = apply_selectors_from_state(t.app, t.state.http_client, "selection:set");
    ASSERT_TRUE(applied.has_value()) << debug_form(applied.error());
    EXPECT_TRUE(selectors.state.open_connections().empty());
    EXPECT_EQ(1, selectors.state.closings);
    EXPECT_TRUE(logs.warnings().empty());
}

TEST(SelectorSwitchTest, UnservedChoiceKeepsTheMainSelectorsAndStillSwitchesBlocking) {
    test::TestApp t;
    sign_in(t);
    Selectors selectors;
    Settings settings;
    settings.privacy_protection_enabled = true;
    ASSERT_TRUE(save_settings(t.app, settings).has_value());
    const auto config = config_path_of(t);
    run_on(t);
    // Another plan while plan 1 runs.
    ASSERT_TRUE(save_selection(t.app, UserSelection{ConnectionMode::global, "b1", 2}).has_value());
    auto applied = apply_selectors_from_state(t.app, t.state.http_client, "selection:set");
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(SelectorApply::not_served, *applied);
    EXPECT_EQ((std::vector<std::string>{R"(/proxies/selectorPrivacy {"name":"block"})"}),
              put_lines(selectors.stub.requests()));
    EXPECT_EQ("n1", current_running_configuration(t.state, t.state.runtime_generation.load())->node);
    const auto kept = read_running_configuration(config);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ("n1", (*kept)->node);
    EXPECT_TRUE((*kept)->privacy);
}

// A switch that is never read back is retried for a few seconds, every try sending each
// selector that does not serve its target yet; then the selectors go back to the last served
// choice, the status stays, and the page is told that its choice waits for the next start.
TEST(SelectorSwitchTest, UnreadSwitchGoesBackToTheServedChoice) {
    test::TestApp t;
    sign_in(t);
    Selectors selectors;
    selectors.state.refused = {"selectorMain n2"};
    const auto config = config_path_of(t);
    run_on(t);
    test::LogCapture logs;
    auto applied = apply_selectors_from_state(t.app, t.state.http_client, "selection:set");
    ASSERT_TRUE(applied.has_value()) << debug_form(applied.error());
    EXPECT_EQ(SelectorApply::rolled_back, *applied);
    const auto puts = put_lines(selectors.stub.requests());
    const auto count = [&puts](const std::string& line) {
        return std::count(puts.begin(), puts.end(), line);
    };
    EXPECT_GT(count(R"(/proxies/selectorMain {"name":"n2"})"), 2);
    // selectorOther is sent although selectorMain was refused before it, and once it serves
    // n2 it is not sent again.
    EXPECT_EQ(1, count(R"(/proxies/selectorOther {"name":"n2"})"));
    // The way back: the running choice, n1 on both; selectorMain never left it.
    EXPECT_EQ(R"(/proxies/selectorOther {"name":"n1"})", puts.back());
    EXPECT_EQ(0, count(R"(/proxies/selectorMain {"name":"n1"})"));
    EXPECT_EQ((std::vector<std::string>{"n1", "n1"}), selectors.state.main_and_other());
    EXPECT_EQ(
        1u,
        logs.count_warnings_starting_with(
            "[sing-box] Failed to apply runtime selector switch after selection:set: AppError { code: "
            "\"SINGBOX_SELECTOR_RESPONSE_ERROR\", message: \"sing-box selector update failed\", details: "
            "Some({\"body\":\"not in the selector\",\"outboundTag\":\"n2\",\"selectorTag\":\"selectorMain\","
            "\"status\":404}) }; back to the running choice"));
    EXPECT_TRUE(t.state.runtime_active.load());
    EXPECT_TRUE(t.events.named("vpn:onStatus").empty());
    EXPECT_EQ("n1", current_running_configuration(t.state, t.state.runtime_generation.load())->node);
    EXPECT_FALSE(std::filesystem::exists(running_config_path_for(config)));
}

// A control API that answers each request a second late makes a mode switch slow, not a
// failure: it is read back, only what changes is sent, and the tunnel and its status stay.
TEST(SelectorSwitchTest, ASlowControlApiCostsTimeNotTheTunnel) {
    test::TestApp t;
    sign_in(t);
    Selectors selectors;
    selectors.stub.set_reply_delay(std::chrono::milliseconds(1000));
    run_on(t);
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, std::nullopt);
    t.events.clear();
    auto reply = set_selection_from_page(t.app, t.state.http_client, {{"modeKey", "mode.split"}},
                                         ChangeFollowUps::services());
    ASSERT_TRUE(reply.has_value()) << debug_form(reply.error());
    EXPECT_FALSE(reply->contains("runtimeConfigChanged")) << reply->dump();
    EXPECT_EQ((std::vector<std::string>{R"(/proxies/selectorMain {"name":"n2"})",
                                        R"(/proxies/selectorOther {"name":"direct"})"}),
              put_lines(selectors.stub.requests()));
    EXPECT_EQ((std::vector<std::string>{"n2", "direct"}), selectors.state.main_and_other());
    EXPECT_TRUE(t.state.runtime_active.load());
    EXPECT_TRUE(t.events.vpn_statuses().empty());
    EXPECT_EQ(ConnectionMode::split,
              current_running_configuration(t.state, t.state.runtime_generation.load())->mode_key);
}

// A switch that cannot reach the running sing-box is never a plain success: the choice is
// saved, and the reply says that it waits for the next start.
TEST(SelectorSwitchTest, AnUnreachableSingBoxIsNoPlainSuccess) {
    test::TestApp t;
    sign_in(t);
    std::unique_ptr<ControlApiStub::ClientEnvironment> env;
    {
        ControlApiStub gone;
        env = gone.client_environment();
    }
    run_on(t);
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, std::nullopt);
    auto reply = set_selection_from_page(t.app, t.state.http_client, {{"modeKey", "mode.split"}},
                                         ChangeFollowUps::services());
    ASSERT_TRUE(reply.has_value()) << debug_form(reply.error());
    EXPECT_EQ(true, (*reply)["runtimeConfigChanged"]) << reply->dump();
    EXPECT_EQ(ConnectionMode::split, load_selection(t.app)->mode_key);
}

// A newer switch ends the tries of an older one: the older one neither goes on nor goes back.
TEST(SelectorSwitchTest, ANewerSwitchEndsAnOlderOne) {
    test::TestApp t;
    sign_in(t);
    Selectors selectors;
    selectors.state.refused = {"selectorMain n2"};
    run_on(t);
    Result<SelectorApply> older = SelectorApply::applied;
    std::thread first([&] { older = apply_selectors_from_state(t.app, t.state.http_client, "tray:node"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(save_selection(t.app, UserSelection{ConnectionMode::split, "n1", 1}).has_value());
    auto newer = apply_selectors_from_state(t.app, t.state.http_client, "selection:set");
    first.join();
    const std::size_t after_both = selectors.stub.requests().size();
    ASSERT_TRUE(newer.has_value()) << debug_form(newer.error());
    EXPECT_EQ(SelectorApply::applied, *newer);
    ASSERT_TRUE(older.has_value()) << debug_form(older.error());
    EXPECT_EQ(SelectorApply::skipped, *older);
    EXPECT_EQ((std::vector<std::string>{"n1", "direct"}), selectors.state.main_and_other());
    for (const auto& line : put_lines(selectors.stub.requests())) {
        EXPECT_NE(R"(/proxies/selectorOther {"name":"n1"})", line) << "the older switch went back";
    }
    EXPECT_EQ(ConnectionMode::split,
              current_running_configuration(t.state, t.state.runtime_generation.load())->mode_key);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(after_both, selectors.stub.requests().size());
}

// Neither the new choice nor the last served one reads back: the status becomes "error" and
// the runtime is ended; the tray task logs the failure.
TEST(SelectorSwitchTest, NoChoiceReadBackEndsTheRuntime) {
    test::TestApp t;
    sign_in(t);
    Selectors selectors;
    selectors.state.broken = true;
    run_on(t);
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, std::nullopt);
    t.events.clear();
    test::LogCapture logs;
    spawn_apply_selectors_after_tray_selection(t.app, t.state.http_client, "tray:node");
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(30)));
    EXPECT_EQ((std::vector<std::string>{"error|sing-box selectors do not serve the running choice"}),
              t.events.vpn_statuses());
    EXPECT_FALSE(t.state.runtime_active.load());
    EXPECT_EQ(1u,
              logs.count_warnings_starting_with(
                  "[sing-box] Failed to apply runtime selector switch after tray:node: AppError { code: "
                  "\"SINGBOX_SELECTOR_SYNC_FAILED\", message: \"sing-box selectors do not serve the running "
                  "choice\""));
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

    // Two reads still show the earlier session's "direct": the first try sends all four, the
    // second only selectorMain, and the third read holds.
    selectors.stale_reads = 2;
    ASSERT_TRUE(sync_selectors_for_start(t.app, t.state.http_client, config, generation));
    EXPECT_EQ((json{{"selectorAD", "direct"},
                    {"selectorMain", "n2"},
                    {"selectorOther", "n2"},
                    {"selectorPrivacy", "direct"}}),
              selectors.now);
    EXPECT_EQ(5u, put_lines(stub.requests()).size());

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

// An adopted runtime has no configuration of its start in memory, and its file may predate a
// switch of the client that crashed. Where the stored choice cannot be served, what its
// selectors show stands when the configuration serves it, and is written back to the file.
TEST(SelectorSwitchTest, AdoptionKeepsWhatTheSelectorsShow) {
    struct Case {
        const char* name;
        bool signed_in;
        std::vector<std::string> shown;    // main, other, as the adopted runtime serves them
        std::vector<std::string> expected; // after the start's read-back
        ConnectionMode kept_mode;
    };
    const Case cases[] = {
        {"another plan stored", true, {"n2", "n2"}, {"n2", "n2"}, ConnectionMode::global},
        {"signed out", false, {"n2", "direct"}, {"n2", "direct"}, ConnectionMode::split},
        {"a node the configuration lacks", true, {"x9", "x9"}, {"direct", "direct"}, ConnectionMode::direct},
    };
    for (const auto& c : cases) {
        test::TestApp t;
        if (c.signed_in) {
            sign_in(t);
            ASSERT_TRUE(save_selection(t.app, UserSelection{ConnectionMode::global, "b1", 2}).has_value());
        }
        Selectors selectors;
        selectors.state.now["selectorMain"] = c.shown[0];
        selectors.state.now["selectorOther"] = c.shown[1];
        const auto config = config_path_of(t);
        RunningConfiguration recorded = running_plan_one();
        recorded.mode_key = ConnectionMode::direct;
        ASSERT_TRUE(write_running_configuration(config, recorded));
        ASSERT_TRUE(
            sync_selectors_for_start(t.app, t.state.http_client, config, begin_runtime_generation(t.state)))
            << c.name;
        EXPECT_EQ(c.expected, selectors.state.main_and_other()) << c.name;
        const auto kept = read_running_configuration(config);
        ASSERT_TRUE(kept && *kept) << c.name;
        EXPECT_EQ(c.kept_mode, (*kept)->mode_key) << c.name;
        EXPECT_EQ(c.expected[0] == "direct" ? "n1" : c.expected[0], (*kept)->node) << c.name;
    }
}

} // namespace
} // namespace tamri
