/*
 * Tests the settings and selection channels against a store file in a sandbox. ChannelFixture
 * wires an App to a data directory, a RecordingEvents sink and RecordingFollowUps, whose apply and
 * tray hooks are passed straight to set_settings_from_page and set_selection_from_page; going
 * through handle_invoke uses the app's own follow-ups instead. The tests check which hooks run
 * after a save and in what order, what is written to the store, and how failed saves and failed
 * hooks are reported. They also check that concurrent sets and gets lose no update and that no
 * stale selection is announced.
 */
#include <barrier>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account/settings.h"
#include "account/store_file.h"
#include "fixtures/file_facts.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "lib/channels/dispatch.h"
#include "lib/channels/settings_channels.h"

namespace tamri {
namespace {

using test::inode_of;
using test::read_file;
using test::Sandbox;

namespace fs = std::filesystem;

// Events sent to the page, in order; each is also handed to `on_emit` when set, so that a
// test can record it in one sequence with the follow-ups.
class RecordingEvents final : public EventSink {
public:
    // Called under the same lock as the push, so the order seen by on_emit matches events().
    std::function<void(const std::string&)> on_emit;

    void emit(const std::string& event, const json& payload) override {
        std::lock_guard guard(m_mutex);
        m_events.push_back({{"event", event}, {"payload", payload}});
        if (on_emit) {
            on_emit(event);
        }
    }
    // Returns a copy taken under the lock, so it can be read while other threads still emit.
    std::vector<json> events() {
        std::lock_guard guard(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<json> m_events;
};

// Follow-ups that record the order in which they run and fail when told to.
struct RecordingFollowUps {
    std::mutex mutex;
    std::vector<std::string> calls;
    // When set, both hooks record their call and then fail with their own error code.
    bool fail = false;
    // What apply_selectors returns when it does not fail; tests set not_served or rolled_back to
    // see how the reply changes.
    SelectorApply outcome = SelectorApply::applied;

    // The hooks capture this, so this object must outlive the returned ChangeFollowUps. Each call
    // is recorded before the fail check, so a failing hook still shows in calls.
    ChangeFollowUps make() {
        ChangeFollowUps follow_ups;
        follow_ups.apply_selectors = [this](App&, const std::shared_ptr<HttpClient>&,
                                            const std::string& reason) -> Result<SelectorApply> {
            record("apply " + reason);
            if (fail) {
                return tamri::fail(app_error("SINGBOX_CONTROL_UNREACHABLE", "unreachable"));
            }
            return outcome;
        };
        follow_ups.refresh_tray = [this](App&) -> VoidResult {
            record("tray");
            if (fail) {
                return tamri::fail(app_error("TRAY_UPDATE_FAILED", "tray failed"));
            }
            return {};
        };
        return follow_ups;
    }
    void record(std::string call) {
        std::lock_guard guard(mutex);
        calls.push_back(std::move(call));
    }
    // Drains the recorded calls, so each check sees only the calls made since the previous take.
    std::vector<std::string> take() {
        std::lock_guard guard(mutex);
        return std::exchange(calls, {});
    }
};

// Members are built in declaration order: the sandbox, state and events exist before app uses
// them, and recorded exists before follow_ups binds to it.
struct ChannelFixture {
    Sandbox sandbox;
    BridgeState state{nullptr};
    RecordingEvents events;
    App app{state, {}, {sandbox / "data", {}, {}, {}}, &events};
    fs::path store = sandbox / "data" / "secure-store.json";
    RecordingFollowUps recorded;
    ChangeFollowUps follow_ups = recorded.make();

    Result<json> invoke(const std::string& channel, const json& payload = nullptr) {
        return handle_invoke(app, "main", channel, payload);
    }
};

using Strings = std::vector<std::string>;

TEST(SettingsChannelsTest, SettingsSetRunsTheReapplyOnlyOnAChangeAndAlwaysRefreshesTheTray) {
    struct Case {
        const char* name;
        json patch;
        Strings expected_calls;
        json expected_changes; // from the defaults
    };
    // A patch that is not an object, is null, or holds only invalid values changes nothing.
    // "Russia" is refused here although "russia" is accepted below, so values must match exactly.
    // Valid fields are merged over the defaults, strings are trimmed and unknown keys are dropped.
    const Case cases[] = {
        {"empty object", json::object(), {"tray"}, json::object()},
        {"not an object", json::array({{{"theme", "dark"}}}), {"tray"}, json::object()},
        {"null", nullptr, {"tray"}, json::object()},
        {"region that is not one of the four", {{"usageRegion", "Russia"}}, {"tray"}, json::object()},
        {"theme only", {{"theme", "dark"}}, {"apply settings:set", "tray"}, {{"theme", "dark"}}},
        {"two fields and junk",
         {{"autoConnect", true}, {"secureDns", " tls://1.1.1.1 "}, {"x", 1}},
         {"apply settings:set", "tray"},
         {{"autoConnect", true}, {"secureDns", "tls://1.1.1.1"}}},
    };
    for (const auto& c : cases) {
        ChannelFixture f;
        // The first get stores the defaults, so the store file exists and has an inode to compare.
        ASSERT_TRUE(get_settings_for_page(f.app));
        const ino_t before = inode_of(f.store);
        auto reply = set_settings_from_page(f.app, nullptr, c.patch, f.follow_ups);
        ASSERT_TRUE(reply) << c.name;
        // The expected reply is the default record with only this case's changes laid over it, for
        // example theme dark and nothing else.
        json expected = Settings{}.serialize();
        expected.update(c.expected_changes);
        EXPECT_EQ(expected, *reply) << c.name;
        EXPECT_EQ(c.expected_calls, f.recorded.take()) << c.name;
        // The store holds one key whose value is the settings record serialised to a string, so
        // the JSON is encoded twice.
        EXPECT_EQ("{\"user.settings\":" + json(expected.dump()).dump() + "}", read_file(f.store)) << c.name;
        // A changed inode shows that the file was written anew, which happens even for an empty
        // patch.
        EXPECT_NE(before, inode_of(f.store)) << c.name << ": saved also when nothing changed";
        EXPECT_TRUE(f.events.events().empty()) << "settings send no event";
    }
}

TEST(SettingsChannelsTest, SelectionSetAnnouncesOnlyAChange) {
    ChannelFixture f;
    // Sending events into the same record as the hooks puts them in one list, so their relative
    // order can be checked.
    f.events.on_emit = [&f](const std::string& event) {
        f.recorded.record("event " + event);
    };
    auto first =
        set_selection_from_page(f.app, nullptr, {{"nodeId", " hk-2 "}, {"productSid", "7"}}, f.follow_ups);
    ASSERT_TRUE(first);
    const json selected = {{"modeKey", "mode.smart"}, {"nodeId", "hk-2"}, {"productSid", 7}};
    EXPECT_EQ(selected, *first);
    EXPECT_EQ((Strings{"event selection:onChange", "apply selection:set", "tray"}), f.recorded.take())
        << "event, then re-apply, then the tray that names what runs";
    auto events = f.events.events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("selection:onChange", events[0]["event"]);
    EXPECT_EQ(selected, events[0]["payload"]["selection"]);
    EXPECT_TRUE(events[0]["payload"]["ts"].is_number_unsigned());
    // The payload holds exactly the selection and a timestamp, nothing else.
    EXPECT_EQ(2u, events[0]["payload"].size());

    // The same values again: saved, but no event, no tray refresh and no re-apply.
    const ino_t before = inode_of(f.store);
    // "mode.nope" is not a valid mode and is dropped, and the node id is unchanged, so the record
    // does not change.
    auto again =
        set_selection_from_page(f.app, nullptr, {{"nodeId", "hk-2"}, {"modeKey", "mode.nope"}}, f.follow_ups);
    ASSERT_TRUE(again);
    EXPECT_EQ(selected, *again);
    EXPECT_TRUE(f.recorded.take().empty());
    EXPECT_EQ(1u, f.events.events().size());
    EXPECT_NE(before, inode_of(f.store)) << "saved again";

    // Clearing the node is a change; the event carries null.
    auto cleared = set_selection_from_page(f.app, nullptr, {{"nodeId", nullptr}}, f.follow_ups);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(nullptr, (*cleared)["nodeId"]);
    events = f.events.events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(nullptr, events[1]["payload"]["selection"]["nodeId"]);
    // The whole file is compared: it holds only the selection record, again encoded as a string.
    EXPECT_EQ("{\"user.selection\":" +
                  json(R"({"modeKey":"mode.smart","nodeId":null,"productSid":7})").dump() + "}",
              read_file(f.store));

    // A choice the running sing-box cannot serve, or a switch that went back to the running
    // choice, is stored, and the reply says so.
    std::int64_t sid = 8;
    // For both outcomes, the reply is the stored record plus runtimeConfigChanged true. sid runs 8
    // then 9, so each round is a real change that reaches the hook.
    for (const auto outcome : {SelectorApply::not_served, SelectorApply::rolled_back}) {
        f.recorded.outcome = outcome;
        auto unserved = set_selection_from_page(f.app, nullptr, {{"productSid", sid}}, f.follow_ups);
        ASSERT_TRUE(unserved);
        EXPECT_EQ((json{{"modeKey", "mode.smart"},
                        {"nodeId", nullptr},
                        {"productSid", sid},
                        {"runtimeConfigChanged", true}}),
                  *unserved);
        EXPECT_EQ(sid, load_selection(f.app)->product_sid);
        ++sid;
    }
}

// The record is saved whatever follows; a switch that failed is no plain success: the reply
// says that the running sing-box does not serve the change.
TEST(SettingsChannelsTest, FailedFollowUpsAreLoggedAndTheReplySaysTheChangeWaits) {
    ChannelFixture f;
    f.recorded.fail = true;
    test::LogCapture log;
    auto settings = set_settings_from_page(f.app, nullptr, {{"theme", "light"}}, f.follow_ups);
    ASSERT_TRUE(settings);
    EXPECT_EQ("light", (*settings)["theme"]);
    // runtimeConfigChanged appears because the apply hook failed; the save still stands, as the
    // reloaded record shows.
    EXPECT_EQ(true, (*settings)["runtimeConfigChanged"]);
    EXPECT_EQ(Theme::light, load_settings(f.app)->theme);
    auto selection = set_selection_from_page(f.app, nullptr, {{"modeKey", "mode.direct"}}, f.follow_ups);
    ASSERT_TRUE(selection);
    EXPECT_EQ("mode.direct", (*selection)["modeKey"]);
    EXPECT_EQ(true, (*selection)["runtimeConfigChanged"]);
    EXPECT_EQ(ConnectionMode::direct, load_selection(f.app)->mode_key);
    const Strings expected = {
        "[sing-box] Failed to apply runtime selector switch after settings:set: AppError { code: "
        "\"SINGBOX_CONTROL_UNREACHABLE\", message: \"unreachable\", details: None }",
        "[tray] Failed to refresh after settings change: AppError { code: \"TRAY_UPDATE_FAILED\", message: "
        "\"tray "
        "failed\", details: None }",
        "[sing-box] Failed to apply runtime selector switch after selection:set: AppError { code: "
        "\"SINGBOX_CONTROL_UNREACHABLE\", message: \"unreachable\", details: None }",
        "[tray] Failed to refresh after selection change: AppError { code: \"TRAY_UPDATE_FAILED\", message: "
        "\"tray "
        "failed\", details: None }",
    };
    // Each failed hook logs one warning, apply before tray, with the error in its debug form
    // ending in details: None.
    EXPECT_EQ(expected, log.warnings());

    // Through the real channels: the tray stand-in reports that no icon exists.
    test::LogCapture real_log;
    // f.invoke goes through handle_invoke, so the recorded hooks and their fail flag play no part
    // here.
    ASSERT_TRUE(f.invoke("settings:set", {{"theme", "dark"}}));
    EXPECT_EQ(
        1u, real_log.count_warnings_starting_with(
                "[tray] Failed to refresh after settings change: AppError { code: \"TRAY_NOT_INITIALIZED\""));
}

TEST(SettingsChannelsTest, WhenTheStoreCannotBeWrittenNothingFollows) {
    ChannelFixture f;
    // The get creates the store, giving a file whose content must survive the failed writes.
    ASSERT_TRUE(f.invoke("settings:get"));
    const std::string before = read_file(f.store);
    // The file size limit stands in for a full disk.
    std::optional<test::ScopedFileSizeLimit> limit(std::in_place, 64);
    auto settings = set_settings_from_page(f.app, nullptr, {{"theme", "dark"}}, f.follow_ups);
    auto selection = set_selection_from_page(f.app, nullptr, {{"modeKey", "mode.global"}}, f.follow_ups);
    // Resetting the optional lifts the limit before any assertion runs.
    limit.reset();
    ASSERT_FALSE(settings);
    EXPECT_EQ(k_store_write_failed, settings.error().code);
    ASSERT_FALSE(selection);
    EXPECT_EQ(k_store_write_failed, selection.error().code);
    // A failed save stops everything after it: no hook runs and no event is sent.
    EXPECT_TRUE(f.recorded.take().empty());
    EXPECT_TRUE(f.events.events().empty());
    EXPECT_EQ(before, read_file(f.store));
}

TEST(SettingsChannelsTest, ARefusedSaveIsLogged) {
    // A page that saves on its way out has no screen left to show the failure.
    ChannelFixture f;
    // Through the channel, a refused save logs one warning carrying debug_form of the same error
    // the page receives.
    ASSERT_TRUE(f.invoke("settings:get"));
    test::LogCapture log;
    std::optional<test::ScopedFileSizeLimit> limit(std::in_place, 64); // a full disk
    const auto reply = f.invoke("settings:set", {{"theme", "dark"}});
    limit.reset();
    ASSERT_FALSE(reply);
    EXPECT_EQ(k_store_write_failed, reply.error().code);
    const Strings expected = {"[settings] Failed to save the page's settings change: " +
                              debug_form(reply.error())};
    EXPECT_EQ(expected, log.warnings());
}

TEST(SettingsChannelsTest, GetChannelsAnswerTheStoredRecords) {
    ChannelFixture f;
    // selection:get answers the defaults (mode.smart, null node and sid) without creating the
    // store file; settings:get below does create it.
    auto selection = f.invoke("selection:get");
    ASSERT_TRUE(selection);
    EXPECT_EQ((json{{"modeKey", "mode.smart"}, {"nodeId", nullptr}, {"productSid", nullptr}}), *selection);
    EXPECT_FALSE(fs::exists(f.store)) << "loading the selection never writes";
    // A string payload is ignored by settings:get.
    auto settings = f.invoke("settings:get", "ignored");
    ASSERT_TRUE(settings);
    EXPECT_EQ(Settings{}.serialize(), *settings);
    EXPECT_TRUE(fs::exists(f.store));
}

TEST(SettingsChannelsTest, ConcurrentSetsLoseNoUpdate) {
    ChannelFixture f;
    // Each thread owns one field and flips it back and forth, ending on a value of its own.
    // A load-merge-save that is not one step lets a thread save another's stale field.
    struct Field {
        const char* channel;
        std::string key;
        json value_a;
        json value_b;
    };
    const std::vector<Field> fields = {
        {"settings:set", "language", "ru-RU", "zh-CN"},
        {"settings:set", "theme", "light", "dark"},
        {"settings:set", "themeColor", "color1", "color2"},
        {"settings:set", "autoConnect", false, true},
        {"settings:set", "usageRegion", "iran", "russia"},
        {"settings:set", "adBlockPrimaryEnabled", false, true},
        {"settings:set", "privacyProtectionEnabled", false, true},
        {"settings:set", "secureDns", "a", "b"},
        {"settings:set", "latencyTestMode", "connect", "tcp"},
        {"selection:set", "modeKey", "mode.split", "mode.direct"},
        {"selection:set", "nodeId", "node-a", "node-b"},
        {"selection:set", "productSid", 1, 2},
    };
    // Rounds run from 0 to 14 and the last one is even, so every field must end on value_a.
    constexpr int k_rounds = 15;
    // The barrier releases all twelve threads together, so their saves overlap from the first
    // round.
    std::barrier start(static_cast<std::ptrdiff_t>(fields.size()));
    std::vector<std::thread> threads;
    for (const auto& field : fields) {
        // field refers into fields, which outlives the threads because they are joined below.
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < k_rounds; ++round) {
                const json& value = round % 2 == 0 ? field.value_a : field.value_b;
                EXPECT_TRUE(f.invoke(field.channel, {{field.key, value}}));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const json settings = *f.invoke("settings:get");
    const json selection = *f.invoke("selection:get");
    for (const auto& field : fields) {
        // Each field is read back from the record that its channel writes.
        const json& stored = std::string(field.channel) == "settings:set" ? settings : selection;
        EXPECT_EQ(field.value_a, stored[field.key]) << field.key;
    }
}

TEST(SettingsChannelsTest, FirstSettingsGetNeverOverwritesAConcurrentSet) {
    // The first load stores the defaults; a change saved while it runs must survive it.
    for (int round = 0; round < 100; ++round) {
        // The race shows up only under some interleavings, so it is retried a hundred times, each
        // with a fresh store.
        ChannelFixture f;
        std::barrier start(2);
        std::thread getter([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(f.invoke("settings:get"));
        });
        std::thread setter([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(f.invoke("settings:set", {{"theme", "dark"}}));
        });
        getter.join();
        setter.join();
        // Whichever thread runs first, a later get must see the theme that the set saved.
        ASSERT_EQ("dark", (*f.invoke("settings:get"))["theme"]) << "round " << round;
    }
}

TEST(SettingsChannelsTest, AnOlderSavesEventNeverFollowsANewerOne) {
    ChannelFixture f;
    // Neither save sends an event here; announcing is a separate call.
    auto older = update_selection(f.app, {{"modeKey", "mode.direct"}});
    auto newer = update_selection(f.app, {{"modeKey", "mode.global"}});
    ASSERT_TRUE(older && newer);
    // The two callers reach the announcement in the opposite order of their saves.
    announce_selection_change(f.app, *newer);
    // Announcing the older save after the newer one emits nothing, so the last event the page sees
    // is the newest selection.
    announce_selection_change(f.app, *older);
    const auto events = f.events.events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("mode.global", events[0]["payload"]["selection"]["modeKey"]);
}

} // namespace
} // namespace tamri
