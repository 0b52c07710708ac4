#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json_util.h"
#include "fixtures/control_api_stub.h"
#include "fixtures/test_app.h"
#include "runtime/control_api.h"
#include "runtime/traffic_snapshot.h"
#include "runtime/traffic_totals.h"

namespace tamri {
namespace {

TEST(TrafficTotalsTest, ReadsTheFirstUsableNameOfTheReply) {
    struct Case {
        std::string reply;
        std::uint64_t upload;
        std::uint64_t download;
    };
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const auto nested = [](int depth) {
        return "{\"up\":1,\"deep\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    const Case cases[] = {
        {R"({"uploadTotal":10,"downloadTotal":20})", 10, 20},
        {R"({"uploadTotal":-5,"up":"42","download_total":3,"down":4})", 42, 3},
        {R"({"traffic":{"up":7.9,"down":3}})", 7, 3},
        {R"({"downloadTotal":"1e3"})", 0, 1000},
        {R"({"downloadTotal":"abc","download":5})", 0, 5},
        {R"({"uploadTotal":" +42 ","downloadTotal":1e30})", 42, max},
        {R"({"uploadTotal":"1e400","upload":6,"downloadTotal":null,"traffic":{"downloadTotal":"8"}})", 6, 8},
        {R"({"upload_total":true,"traffic":{"upload_total":2},"up":3})", 2, 0},
        {R"({"traffic":[1],"up":[],"upload":{},"down":"-1","download":"nan"})", 0, 0},
        {"{}", 0, 0},
        // sing-box writes the connection list first; its entries' own counts are not totals.
        {R"({"connections":[{"upload":9,"download":9,"traffic":{"up":9}}],"downloadTotal":5,"uploadTotal":4})",
         4, 5},
        {R"({"traffic":{"traffic":{"up":4},"x":{"down":4}},"memory":1})", 0, 0},
        // A member given twice counts with its last value, as in a parsed document.
        {R"({"up":1,"up":2,"down":[3],"down":4})", 2, 4},
        {R"({"traffic":{"up":3},"traffic":"none","down":1})", 0, 1},
        {R"({"traffic":{"up":3},"traffic":{"down":6}})", 0, 6},
        // Not a JSON object: zeros.
        {"not json", 0, 0},
        {"[1,2]", 0, 0},
        {R"({"uploadTotal":5,)", 0, 0},
        {R"({"uploadTotal":5} {})", 0, 0},
        {"", 0, 0},
        // Read as outside JSON is: invalid UTF-8 and lone surrogates are replaced, not refused.
        {"{\"connections\":[{\"host\":\"a\xff\xfe\"}],\"uploadTotal\":5}", 5, 0},
        {R"({"host":"\ud800","downloadTotal":6})", 0, 6},
        {nested(512), 1, 0},
        {nested(513), 0, 0},
        // Passed over by brackets and quotes: brackets and escaped quotes inside strings do not
        // count, and what lies inside is not read.
        {R"({"connections":[{"host":"a\"]}{[\\","x":"\\\""}],"uploadTotal":5})", 5, 0},
        {R"({"connections":["}]","{[",{"a":[[{}]]}],"up":3,"memory":{"up":8}})", 3, 0},
        {R"({"connections":[01,tru,"\q"],"up":3})", 3, 0},
        {R"({"traffic":{"x":[{"up":1}],"down":"2"},"connections":[]})", 0, 2},
        // Member names are decoded; the last of a name wins wherever the list lies.
        {R"({"up\u006Coad":7,"uploadTotal":1,"connections":[{}],"uploadTotal":9})", 9, 0},
        {R"({"download":"\u0031\u0032"})", 0, 12},
        // Not a JSON object: zeros.
        {R"({"connections":[}],"up":3})", 0, 0},
        {R"({"connections":["abc],"up":3})", 0, 0},
        {R"({"connections":[],"up":3)", 0, 0},
        {R"({"up":3,})", 0, 0},
        {R"({"up" 3})", 0, 0},
        {R"({"up":3}])", 0, 0},
        {R"({"up":01})", 0, 0},
        {R"({up:3})", 0, 0},
    };
    for (const auto& c : cases) {
        const std::string name = c.reply.substr(0, 120);
        const TrafficTotals totals = read_traffic_totals(c.reply);
        EXPECT_EQ(c.upload, totals.upload_total_bytes) << name;
        EXPECT_EQ(c.download, totals.download_total_bytes) << name;
        // The same reply arriving a byte at a time reads the same.
        TrafficTotalsScanner scanner;
        for (const char byte : c.reply) {
            scanner.feed(std::string_view(&byte, 1));
        }
        EXPECT_EQ(c.upload, scanner.totals().upload_total_bytes) << name << " (by bytes)";
        EXPECT_EQ(c.download, scanner.totals().download_total_bytes) << name << " (by bytes)";
    }
}

TEST(TrafficTotalsTest, RepliesReplaceTheTotalsAndFailuresFallBack) {
    test::TestApp t;
    test::ControlApiStub stub;
    const auto env = stub.client_environment("s");
    std::string body = R"({"uploadTotal":10,"downloadTotal":20})";
    int status = 200;
    int delay_ms = 0;
    stub.set_handler([&](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        response.status = status;
        response.set_content(body, "application/json");
    });
    const auto traffic = [&] {
        return *get_traffic_snapshot(t.app, t.state.http_client);
    };

    // Not active: zeros now, nothing asked, the stored totals left alone.
    *t.state.last_traffic.lock() = TrafficSnapshot{1, 2, 3};
    const json inactive = traffic();
    EXPECT_EQ(0, inactive["uploadTotalBytes"]);
    EXPECT_EQ(0, inactive["downloadTotalBytes"]);
    EXPECT_GT(inactive["ts"].get<std::uint64_t>(), 3u);
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_EQ(1u, t.state.last_traffic.lock()->upload_total_bytes);

    t.state.runtime_active.store(true);
    const json read = traffic();
    EXPECT_EQ(10, read["uploadTotalBytes"]);
    EXPECT_EQ(20, read["downloadTotalBytes"]);
    ASSERT_EQ(1u, stub.requests().size());
    EXPECT_EQ("/connections", stub.requests()[0].path);
    EXPECT_EQ("Bearer s", stub.requests()[0].header("Authorization"));
    const std::uint64_t stored_ts = t.state.last_traffic.lock()->ts_ms;
    EXPECT_EQ(read["ts"], stored_ts);

    // Refused or late: the stored totals with the new time; the stored time stays.
    for (const auto& [refused_status, refused_delay] : {std::pair{503, 0}, std::pair{200, 1800}}) {
        status = refused_status;
        delay_ms = refused_delay;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const json fallback = traffic();
        EXPECT_EQ(10, fallback["uploadTotalBytes"]) << refused_status << "/" << refused_delay;
        EXPECT_EQ(20, fallback["downloadTotalBytes"]);
        EXPECT_GT(fallback["ts"].get<std::uint64_t>(), stored_ts);
        EXPECT_EQ(stored_ts, t.state.last_traffic.lock()->ts_ms);
    }

    // A 2xx reply that is not an object replaces the totals with zeros.
    status = 200;
    delay_ms = 0;
    for (const char* unreadable : {"not json", "[1,2]"}) {
        *t.state.last_traffic.lock() = TrafficSnapshot{5, 5, 1};
        body = unreadable;
        const json zeros = traffic();
        EXPECT_EQ(0, zeros["uploadTotalBytes"]) << unreadable;
        EXPECT_EQ(0u, t.state.last_traffic.lock()->download_total_bytes) << unreadable;
    }
}

TEST(TrafficTotalsTest, AReplyPastTheGeneralCapIsStillRead) {
    test::TestApp t;
    test::ControlApiStub stub;
    const auto env = stub.client_environment("s");
    // More connections than a 16 MiB reply holds, the totals after them as sing-box writes them.
    const std::string entry =
        R"({"id":"0a1b2c3d-4e5f-6789-abcd-ef0123456789","metadata":{"network":"tcp","type":"tun",)"
        R"("sourceIP":"172.19.0.1","destinationIP":"198.51.100.1","sourcePort":"51234",)"
        R"("destinationPort":"443","host":"example.test"},"upload":123,"download":4567,)"
        R"("start":"2026-01-01T00:00:00Z","chains":["n1","global"],"rule":"final"})";
    std::string body = R"({"connections":[)";
    while (body.size() <= k_control_reply_cap_bytes) {
        body += entry;
        body += ',';
    }
    body += entry;
    body += R"(],"downloadTotal":987654321,"memory":1,"uploadTotal":123456789})";
    stub.set_handler([&](const httplib::Request&, httplib::Response& response) {
        // As sing-box labels it; the stand-in then sends it uncompressed, as sing-box does.
        response.set_content(body, "application/json; charset=utf-8");
    });
    t.state.runtime_active.store(true);
    *t.state.last_traffic.lock() = TrafficSnapshot{1, 2, 3};
    const json read = *get_traffic_snapshot(t.app, t.state.http_client);
    EXPECT_EQ(123456789, read["uploadTotalBytes"]);
    EXPECT_EQ(987654321, read["downloadTotalBytes"]);
}

TEST(TrafficTotalsTest, PoisonedLockStoresNothingButAnswers) {
    test::TestApp t;
    t.state.last_traffic.poison_for_test();
    reset_traffic_snapshot(t.state);
    const TrafficSnapshot cached = cache_traffic_snapshot(t.state, 4, 5, 6);
    EXPECT_EQ(4u, cached.upload_total_bytes);
    const TrafficSnapshot last = last_traffic_snapshot(t.state, 9);
    EXPECT_EQ(0u, last.upload_total_bytes);
    EXPECT_EQ(9u, last.ts_ms);
    EXPECT_EQ(R"({"downloadTotalBytes":5,"ts":6,"uploadTotalBytes":4})",
              dump_compact(traffic_snapshot_value(cached)));
}

} // namespace
} // namespace tamri
