/*
 * Tests the VPN status record kept in the app state, mostly through
 * set_vpn_status_with_connected_at_ms, which stores a state, a trimmed detail and a connection
 * time. The setter also keeps the runtime_active flag and the last traffic totals in step with the
 * state, and emits a "vpn:onStatus" event only when the record changes. Each stored change bumps
 * vpn_status_stamp, and an event carrying an older stamp than one already delivered is dropped.
 * Further cases cover a poisoned status lock, the runtime-ended setter, disconnecting text chosen
 * by the stored language, and a sync that corrects a record claiming to be connected.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account/store_file.h"

#include "common/json_util.h"
#include "fixtures/test_app.h"
#include "runtime/runtime_operation.h"
#include "runtime/vpn_status.h"

namespace tamri {
namespace {

TEST(VpnStatusTest, ConnectionTimeAndDetailRules) {
    test::TestApp t;
    // A detail of only spaces is stored as null, and "connecting" keeps no connection time, so the
    // 123 passed here is dropped.
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connecting, std::string("  "), 123);
    EXPECT_EQ(R"({"connectedAtMs":null,"detail":null,"state":"connecting"})",
              dump_compact(current_vpn_status_value(t.state)));

    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, 1000);
    EXPECT_TRUE(t.state.runtime_active.load());
    // Already connected: a missing time keeps the stored one.
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, std::nullopt);
    EXPECT_EQ(1000, current_vpn_status_value(t.state)["connectedAtMs"]);
    // A zero time counts as missing, so the stored 1000 survives, as it did for the null just
    // before.
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, 0);
    EXPECT_EQ(1000, current_vpn_status_value(t.state)["connectedAtMs"]);

    // The detail is trimmed at both ends, "  boom \n" becoming "boom", and "error" drops the time
    // and clears the runtime flag.
    set_vpn_status_with_connected_at_ms(t.app, VpnState::error, std::string("  boom \n"), 5);
    EXPECT_EQ(R"({"connectedAtMs":null,"detail":"boom","state":"error"})",
              dump_compact(current_vpn_status_value(t.state)));
    EXPECT_FALSE(t.state.runtime_active.load());

    // Connected from another state without a time: now.
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, std::nullopt);
    EXPECT_GT(current_vpn_status_value(t.state)["connectedAtMs"].get<std::uint64_t>(), 1'700'000'000'000u);
}

TEST(VpnStatusTest, EmitsOnlyOnChangeAndResetsTraffic) {
    test::TestApp t;
    {
        auto traffic = t.state.last_traffic.lock();
        *traffic = TrafficSnapshot{10, 20, 1};
    }
    // A fresh app's record already reads disconnected, so nothing is emitted.
    set_vpn_status_with_connected_at_ms(t.app, VpnState::disconnected, std::nullopt, std::nullopt);
    EXPECT_TRUE(t.events.named("vpn:onStatus").empty());
    // Unchanged, yet the totals are reset for any state but "connected".
    EXPECT_EQ(0u, t.state.last_traffic.lock()->upload_total_bytes);

    // The first call changes the record and emits; the identical second call changes nothing and
    // emits nothing, hence one event.
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, 77);
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, 77);
    const auto events = t.events.named("vpn:onStatus");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("connected", events[0].payload["state"]);
    EXPECT_EQ(77, events[0].payload["connectedAtMs"]);
    EXPECT_TRUE(events[0].payload["detail"].is_null());
    // The event adds an unsigned "ts" to the record's three fields.
    EXPECT_TRUE(events[0].payload["ts"].is_number_unsigned());
}

// A runtime known to have ended clears the flag also when the record already says so; the
// setter alone leaves the flag of an unchanged record as it is.
TEST(VpnStatusTest, AnEndedRuntimeClearsTheFlagWhateverTheRecord) {
    test::TestApp t;
    // The flag is set directly while the record stays disconnected, so the record and the flag
    // disagree.
    t.state.runtime_active.exchange(true);
    set_vpn_status_with_connected_at_ms(t.app, VpnState::disconnected, std::nullopt, std::nullopt);
    EXPECT_TRUE(t.state.runtime_active.load()) << "an unchanged record changes no flag";
    // The runtime-ended setter clears the flag even though the record is unchanged, and it emits
    // no event for that unchanged record.
    set_vpn_status_runtime_ended(t.app, VpnState::disconnected, std::nullopt);
    EXPECT_FALSE(t.state.runtime_active.load());
    EXPECT_TRUE(t.events.named("vpn:onStatus").empty());

    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, 5);
    *t.state.last_traffic.lock() = TrafficSnapshot{10, 20, 1};
    // Together with the "connected" call above, this is the second change, so two events in all.
    set_vpn_status_runtime_ended(t.app, VpnState::error, std::string("gone"));
    EXPECT_FALSE(t.state.runtime_active.load());
    EXPECT_EQ(0u, t.state.last_traffic.lock()->upload_total_bytes);
    EXPECT_EQ(R"({"connectedAtMs":null,"detail":"gone","state":"error"})",
              dump_compact(current_vpn_status_value(t.state)));
    EXPECT_EQ(2u, t.events.named("vpn:onStatus").size());
}

TEST(VpnStatusTest, PoisonedStatusLockStoresNothingButStillFollowsTheCall) {
    test::TestApp t;
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, 5);
    // Once poisoned, reads of the record fall back to the default disconnected record.
    t.state.vpn_status.poison_for_test();
    EXPECT_EQ(R"({"connectedAtMs":null,"detail":null,"state":"disconnected"})",
              dump_compact(current_vpn_status_value(t.state)));
    t.events.clear();
    *t.state.last_traffic.lock() = TrafficSnapshot{3, 4, 1};

    // The record cannot be stored, but the call still clears the flag, resets the traffic totals
    // and emits its event.
    set_vpn_status_with_connected_at_ms(t.app, VpnState::error, std::string("x"), std::nullopt);
    EXPECT_FALSE(t.state.runtime_active.load());
    EXPECT_EQ(0u, t.state.last_traffic.lock()->download_total_bytes);
    // "connected" keeps nothing from the unreadable record: its own time, else now.
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, 9);
    EXPECT_TRUE(t.state.runtime_active.load());
    const auto events = t.events.named("vpn:onStatus");
    // Both calls emit even though neither could store its record.
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("error", events[0].payload["state"]);
    EXPECT_EQ("x", events[0].payload["detail"]);
    EXPECT_EQ(9, events[1].payload["connectedAtMs"]);
}

TEST(VpnStatusTest, OlderStampsNeverReachThePageAfterNewerOnes) {
    test::TestApp t;
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connecting, std::nullopt, std::nullopt);
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, 10);
    // The stamp counts stored changes: one for "connecting" and one for "connected".
    const std::uint64_t current = t.state.vpn_status_stamp.load();
    EXPECT_EQ(2u, current);
    // A setter that stored first but hands its event over last is dropped.
    emit_vpn_status_event(t.app, VpnStatusSnapshot{VpnState::connecting, std::nullopt, std::nullopt},
                          current - 1);
    // The bootstrap re-emission carries the current stamp, so it is delivered.
    emit_current_vpn_status(t.app);
    const auto events = t.events.named("vpn:onStatus");
    // Three events rather than four: the hand-over stamped current - 1 came after stamp 2 was
    // delivered and was dropped.
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ("connecting", events[0].payload["state"]);
    EXPECT_EQ("connected", events[1].payload["state"]);
    EXPECT_EQ("connected", events[2].payload["state"]);
    // The event's shape is unchanged by the stamp.
    EXPECT_EQ((std::vector<std::string>{"connectedAtMs", "detail", "state", "ts"}), [&] {
        std::vector<std::string> keys;
        for (const auto& [key, value] : events[2].payload.items()) {
            keys.push_back(key);
        }
        return keys;
    }());
}

TEST(VpnStatusTest, RacingSettersLeaveThePageOnTheStoredState) {
    test::TestApp t;
    const VpnState states[] = {VpnState::connecting, VpnState::connected, VpnState::error,
                               VpnState::disconnected};
    std::vector<std::thread> setters;
    // Four threads make 200 calls each, and each thread starts at a different point in the state
    // list. Because every detail is the loop count, nearly every call changes the record and races
    // to emit its event.
    for (int thread = 0; thread < 4; ++thread) {
        setters.emplace_back([&t, &states, thread] {
            for (int i = 0; i < 200; ++i) {
                set_vpn_status_with_connected_at_ms(t.app, states[(i + thread) % 4], std::to_string(i),
                                                    std::nullopt);
            }
        });
    }
    for (auto& setter : setters) {
        setter.join();
    }
    const auto events = t.events.named("vpn:onStatus");
    ASSERT_FALSE(events.empty());
    const json stored = current_vpn_status_value(t.state);
    // The stamps keep older events from landing last, so the final event matches whatever record
    // was stored last.
    EXPECT_EQ(stored["state"], events.back().payload["state"]);
    EXPECT_EQ(stored["detail"], events.back().payload["detail"]);
}

TEST(VpnStatusTest, DisconnectingTextFollowsTheStoredLanguage) {
    struct Case {
        const char* stored; // the "language" stored, or null for a store that cannot be read
        const char* expected;
    };
    // Only zh-CN and ru-RU get their own text here; zh-TW, en-US and an unreadable store all fall
    // back to the English text.
    const Case cases[] = {
        {"zh-CN", "正在断开连接..."},  {"ru-RU", "Отключение..."},    {"zh-TW", "Disconnecting..."},
        {"en-US", "Disconnecting..."}, {nullptr, "Disconnecting..."},
    };
    for (const auto& c : cases) {
        test::TestApp t;
        if (c.stored != nullptr) {
            // The language is written under "user.settings" in the app's secure-store.json, where
            // disconnecting_status_text reads it.
            auto path = app_data_file(t.app, "secure-store.json");
            ASSERT_TRUE(set_store_json(*path, "user.settings", json{{"language", c.stored}}).has_value());
        } else {
            // A data directory that is a file: the settings cannot be read or written.
            std::filesystem::create_directories(t.app.paths.data_dir.parent_path());
            // Once data_dir is created as a file, nothing under it can be opened, so the language
            // lookup fails.
            test::write_file(t.app.paths.data_dir, "not a directory");
        }
        EXPECT_EQ(c.expected, disconnecting_status_text(t.app)) << (c.stored ? c.stored : "unreadable");
    }
}

TEST(VpnStatusTest, SyncCorrectsARuntimeBelievedUp) {
    test::TestApp t;
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, 5);
    // Nothing in this test app answers for the runtime, so the sync reports disconnected and
    // clears the flag, even though the record said connected.
    const auto status = sync_vpn_runtime_status(t.app, t.state.http_client);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ("disconnected", (*status)["state"]);
    EXPECT_FALSE(t.state.runtime_active.load());
}

} // namespace
} // namespace tamri
