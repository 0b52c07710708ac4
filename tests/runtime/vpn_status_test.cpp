#include <gtest/gtest.h>

#include "common/json_util.h"
#include "fixtures/test_app.h"
#include "lib/vpn_services.h"

namespace tamri {
namespace {

TEST(VpnStatusTest, ConnectionTimeAndDetailRules) {
    test::TestApp t;
    set_vpn_status_with_connected_at_ms(t.app, "connecting", std::string("  "), 123);
    EXPECT_EQ(R"({"connectedAtMs":null,"detail":null,"state":"connecting"})",
              dump_compact(current_vpn_status_value(t.state)));

    set_vpn_status_with_connected_at_ms(t.app, "connected", std::nullopt, 1000);
    EXPECT_TRUE(t.state.runtime_active.load());
    // Already connected: a missing time keeps the stored one.
    set_vpn_status_with_connected_at_ms(t.app, "connected", std::nullopt, std::nullopt);
    EXPECT_EQ(1000, current_vpn_status_value(t.state)["connectedAtMs"]);
    set_vpn_status_with_connected_at_ms(t.app, "connected", std::nullopt, 0);
    EXPECT_EQ(1000, current_vpn_status_value(t.state)["connectedAtMs"]);

    set_vpn_status_with_connected_at_ms(t.app, "error", std::string("  boom \n"), 5);
    EXPECT_EQ(R"({"connectedAtMs":null,"detail":"boom","state":"error"})",
              dump_compact(current_vpn_status_value(t.state)));
    EXPECT_FALSE(t.state.runtime_active.load());

    // Connected from another state without a time: now.
    set_vpn_status_with_connected_at_ms(t.app, "connected", std::nullopt, std::nullopt);
    EXPECT_GT(current_vpn_status_value(t.state)["connectedAtMs"].get<std::uint64_t>(), 1'700'000'000'000u);
}

TEST(VpnStatusTest, EmitsOnlyOnChangeAndResetsTraffic) {
    test::TestApp t;
    {
        auto traffic = t.state.last_traffic.lock();
        *traffic = TrafficSnapshot{10, 20, 1};
    }
    set_vpn_status_with_connected_at_ms(t.app, "disconnected", std::nullopt, std::nullopt);
    EXPECT_TRUE(t.events.named("vpn:onStatus").empty());
    // Unchanged, yet the totals are reset for any state but "connected".
    EXPECT_EQ(0u, t.state.last_traffic.lock()->upload_total_bytes);

    set_vpn_status_with_connected_at_ms(t.app, "connected", std::nullopt, 77);
    set_vpn_status_with_connected_at_ms(t.app, "connected", std::nullopt, 77);
    const auto events = t.events.named("vpn:onStatus");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("connected", events[0].payload["state"]);
    EXPECT_EQ(77, events[0].payload["connectedAtMs"]);
    EXPECT_TRUE(events[0].payload["detail"].is_null());
    EXPECT_TRUE(events[0].payload["ts"].is_number_unsigned());
}

TEST(VpnStatusTest, PoisonedStatusLockReadsDefaultAndSkipsWrites) {
    test::TestApp t;
    set_vpn_status_with_connected_at_ms(t.app, "connected", std::nullopt, 5);
    t.state.vpn_status.poison_for_test();
    EXPECT_EQ(R"({"connectedAtMs":null,"detail":null,"state":"disconnected"})",
              dump_compact(current_vpn_status_value(t.state)));
    t.events.clear();
    set_vpn_status_with_connected_at_ms(t.app, "error", std::string("x"), std::nullopt);
    EXPECT_TRUE(t.events.events().empty());
    EXPECT_TRUE(t.state.runtime_active.load());
}

TEST(VpnStatusTest, SyncCorrectsARuntimeBelievedUp) {
    test::TestApp t;
    set_vpn_status_with_connected_at_ms(t.app, "connected", std::nullopt, 5);
    const auto status = sync_vpn_runtime_status(t.app, t.state.http_client);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ("disconnected", (*status)["state"]);
    EXPECT_FALSE(t.state.runtime_active.load());
}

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
        const auto result = validate_latency_upload(*parse_json(c.payload));
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(result.has_value()) << c.payload;
        } else {
            ASSERT_FALSE(result.has_value()) << c.payload;
            EXPECT_EQ("VALIDATION_ERROR", result.error().code);
            EXPECT_EQ(c.message, result.error().message) << c.payload;
            EXPECT_FALSE(result.error().details.has_value());
        }
    }
}

} // namespace
} // namespace tamri
