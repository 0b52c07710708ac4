/*
 * Tests the channel dispatcher end to end. A ChannelTable maps exact channel names to handlers,
 * handle_invoke looks a channel up and runs it for a window, and build_envelope turns the result
 * into the ok/data/error text the page receives. The tests cover registration rules, the full list
 * of served channels, the reply for unknown names, payload checks on the VPN and external-URL
 * channels, the startup refresh flag, and VPN status with nothing running. OpenerTest puts a
 * script named xdg-open at the front of PATH and reads back the argument it got, so tests can
 * check exactly which URL the opener receives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/json_util.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_app.h"
#include "lib/channels/dispatch.h"
#include "lib/channels/ipc.h"
#include "lib/kernel/external_url.h"

namespace tamri {
namespace {

// Runs a channel as the "main" window and returns the envelope text, so a test can compare the
// whole reply, field order included, against one string.
std::string invoke(test::TestApp& t, const std::string& channel, const json& payload = nullptr) {
    return build_envelope(handle_invoke(t.app, "main", channel, payload));
}

TEST(DispatchTest, ASecondRegistrationOfAChannelIsRefused) {
    ChannelTable table;
    // add returns false for a name that is already present and keeps the existing handler; a name
    // that differs only in letter case counts as a new channel.
    ASSERT_TRUE(table.add("vpn:stop", [](CallContext&) -> Result<json> { return json("first"); }));
    EXPECT_FALSE(table.add("vpn:stop", [](CallContext&) -> Result<json> { return json("second"); }));
    EXPECT_TRUE(table.add("vpn:Stop", [](CallContext&) -> Result<json> { return json("other"); }))
        << "names are compared byte for byte";

    test::TestApp t;
    const std::string channel = "vpn:stop";
    CallContext call{t.app, "main", channel, nullptr, nullptr};
    // find returns a pointer into the table, or null for an unknown name; the handler returns a
    // Result, so the dereference below reads its value.
    const ChannelHandler* handler = table.find(channel);
    ASSERT_NE(nullptr, handler);
    EXPECT_EQ(json("first"), *(*handler)(call)) << "the first registration keeps serving";
    // channels() lists names in registration order, not sorted: "vpn:stop" was added first, so it
    // stays first although "S" sorts before "s".
    EXPECT_EQ((std::vector<std::string>{"vpn:stop", "vpn:Stop"}), table.channels());
}

TEST(DispatchTest, TheTableServesTheTwentySixChannels) {
    // Whole vectors are compared, so this also fixes the registration order: 4 app, 5 auth, 1
    // product, 2 settings, 2 selection, 1 download, 5 vpn, 2 latency and 4 window channels, 26 in
    // all.
    const std::vector<std::string> expected = {"app:openExternal",
                                               "app:getAvatar",
                                               "app:consumeStartupAutoRefresh",
                                               "app:notifyBootstrapComplete",
                                               "auth:login",
                                               "auth:getSession",
                                               "auth:refreshSession",
                                               "auth:getAutoAuth",
                                               "auth:logout",
                                               "product:list",
                                               "settings:get",
                                               "settings:set",
                                               "selection:get",
                                               "selection:set",
                                               "singboxDownload:getStatus",
                                               "vpn:start",
                                               "vpn:stop",
                                               "vpn:toggle",
                                               "vpn:getStatus",
                                               "vpn:getTraffic",
                                               "nodeLatency:test",
                                               "nodeLatency:uploadResults",
                                               "window:minimize",
                                               "window:toggleMaximize",
                                               "window:close",
                                               "window:isMaximized"};
    EXPECT_EQ(expected, channel_table().channels());
}

// Lookup is exact, so upper case, a leading blank and the empty name all miss. The stub error
// echoes the channel and payload unchanged under details, and a null payload appears as null.
TEST(DispatchTest, UnknownChannelsAnswerTheStubWithWhatWasSent) {
    test::TestApp t;
    struct Case {
        const char* channel;
        json payload;
        const char* reply;
    };
    const Case cases[] = {
        {"VPN:STOP", nullptr,
         R"({"ok":false,"data":null,"error":{"code":"VIEWHOST_COMMAND_STUB","message":"This ViewHost command is not implemented yet","details":{"channel":"VPN:STOP","payload":null}}})"},
        {" vpn:stop", json{{"x", 1}},
         R"({"ok":false,"data":null,"error":{"code":"VIEWHOST_COMMAND_STUB","message":"This ViewHost command is not implemented yet","details":{"channel":" vpn:stop","payload":{"x":1}}}})"},
        {"", nullptr,
         R"({"ok":false,"data":null,"error":{"code":"VIEWHOST_COMMAND_STUB","message":"This ViewHost command is not implemented yet","details":{"channel":"","payload":null}}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply, invoke(t, c.channel, c.payload)) << c.channel;
    }
}

TEST(DispatchTest, PayloadChecksAndTheirMessages) {
    // No control API answers and nothing is signed in: a start that passes its check ends in
    // "AUTH_REAUTH_REQUIRED".
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    // Nothing listens on a port that was just picked as free, so the VPN handlers cannot reach the
    // control API.
    test::ScopedEnv control_url("SINGBOX_CLASH_API_URL", closed.c_str());
    test::TestApp t;
    test::LogCapture log;
    struct Case {
        const char* name;
        const char* channel;
        const char* payload;
        const char* message; // empty: the check passes and the handler answers
    };
    // profileId must be a string that is not empty after trimming, and the trim also removes
    // Unicode blanks such as U+3000. An array payload is refused even when its element holds an
    // id. url is checked in three steps: it must be a string, then parse as an absolute URL, then
    // use http or https. "a/b" fails the second step; ftp and file fail the third.
    const Case cases[] = {
        {"start without payload", "vpn:start", "null", "profileId is required"},
        {"start with a number", "vpn:start", R"({"profileId":5})", "profileId is required"},
        {"start with blanks", "vpn:start", R"({"profileId":" \u3000 "})", "profileId is required"},
        {"start with an array payload", "vpn:start", R"([{"profileId":"a"}])", "profileId is required"},
        {"start with an id", "vpn:start", R"({"profileId":" a "})", ""},
        {"toggle without id", "vpn:toggle", "{}", "profileId is required"},
        {"toggle with an id", "vpn:toggle", R"({"profileId":"default"})", ""},
        {"open without url", "app:openExternal", "{}", "url must be a string"},
        {"open with a number", "app:openExternal", R"({"url":5})", "url must be a string"},
        {"open relative", "app:openExternal", R"({"url":"a/b"})", "Invalid URL format"},
        {"open ftp", "app:openExternal", R"({"url":"ftp://example.test/"})", "Only HTTP(S) URLs are allowed"},
        {"open file", "app:openExternal", R"({"url":"file:///etc/passwd"})", "Only HTTP(S) URLs are allowed"},
    };
    for (const auto& c : cases) {
        // Each payload text is parsed first, so "null" reaches the handler as a JSON null, the
        // same as a call with no payload.
        const auto result = handle_invoke(t.app, "main", c.channel, *parse_json(c.payload));
        // Every case ends in an error: refused payloads fail with VALIDATION_ERROR, and accepted
        // ones fail with the error from further down.
        ASSERT_FALSE(result.has_value()) << c.name;
        if (std::string(c.message).empty()) {
            EXPECT_EQ(std::string(c.channel).starts_with("vpn:") ? "AUTH_REAUTH_REQUIRED"
                                                                 : "VIEWHOST_COMMAND_STUB",
                      result.error().code)
                << c.name;
        } else {
            EXPECT_EQ("VALIDATION_ERROR", result.error().code) << c.name;
            EXPECT_EQ(c.message, result.error().message) << c.name;
            // Validation errors carry no details object, unlike the stub, which echoes the
            // request.
            EXPECT_FALSE(result.error().details.has_value()) << c.name;
        }
    }
    // Refused payloads start nothing; the id reaches the operation trimmed.
    std::vector<std::string> operations;
    // The capture holds every line logged since it was created, so the operations from all twelve
    // cases are in it. Only the two accepted VPN cases log one.
    for (const auto& line : log.lines()) {
        if (line.find("[vpn] operation=") != std::string::npos) {
            operations.push_back(line);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"[info] [vpn] operation=start profile=a",
                                        "[info] [vpn] operation=toggle profile=default"}),
              operations);
    // A website that does not open is logged with its error; a payload refused before the
    // opening is not.
    EXPECT_EQ(1u, log.count_warnings_starting_with("[app] Failed to open external URL: AppError { code: "
                                                   "\"VALIDATION_ERROR\", message: \"Invalid URL format\""));
    // Three URLs pass the string check and fail later (relative, ftp, file), and only the relative
    // one fails to parse. The two non-string cases are refused before any attempt to open, so they
    // add no warning.
    EXPECT_EQ(3u, log.count_warnings_starting_with("[app] Failed to open external URL: "));
}

// The first call answers true and every later call answers false, whatever payload is sent.
TEST(DispatchTest, StartupAutoRefreshIsConsumedOncePerProcess) {
    test::TestApp t;
    EXPECT_EQ(R"({"ok":true,"data":{"shouldRefresh":true},"error":null})",
              invoke(t, "app:consumeStartupAutoRefresh"));
    EXPECT_EQ(R"({"ok":true,"data":{"shouldRefresh":false},"error":null})",
              invoke(t, "app:consumeStartupAutoRefresh", json{{"ignored", true}}));

    test::TestApp poisoned;
    // poison_for_test makes the state's lock fail, and the handler then answers a lock-failed
    // error that names the state. The second call fails the same way, so the first failure does
    // not clear the poisoning.
    poisoned.state.startup_auto_refresh_consumed.poison_for_test();
    const char* expected =
        R"({"ok":false,"data":null,"error":{"code":"VIEWHOST_BRIDGE_STATE_LOCK_FAILED","message":"Failed to access ViewHost bridge state","details":{"state":"startupAutoRefreshConsumed"}}})";
    EXPECT_EQ(expected, invoke(poisoned, "app:consumeStartupAutoRefresh"));
    EXPECT_EQ(expected, invoke(poisoned, "app:consumeStartupAutoRefresh"));
}

// With no VPN runtime, status is disconnected with null time and detail, the traffic counters are
// zero, and ts is still an unsigned number.
TEST(DispatchTest, VpnStatusAndTrafficWithoutRuntime) {
    test::TestApp t;
    EXPECT_EQ(
        R"({"ok":true,"data":{"connectedAtMs":null,"detail":null,"state":"disconnected"},"error":null})",
        invoke(t, "vpn:getStatus"));
    const auto traffic = handle_invoke(t.app, "main", "vpn:getTraffic", nullptr);
    ASSERT_TRUE(traffic.has_value());
    EXPECT_EQ(0, (*traffic)["uploadTotalBytes"]);
    EXPECT_EQ(0, (*traffic)["downloadTotalBytes"]);
    EXPECT_TRUE((*traffic)["ts"].is_number_unsigned());
}

// A stand-in opener first on PATH records the argument it was started with.
class OpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The script writes to a .part file and then renames it, so "opened" only appears once the
        // argument is complete and a poll cannot read half a write.
        const auto opener = sandbox / "bin" / "xdg-open";
        test::write_file(opener, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (sandbox / "opened.part").string() +
                                     "\"\nmv \"" + (sandbox / "opened.part").string() + "\" \"" +
                                     (sandbox / "opened").string() + "\"\n");
        // owner_all gives the owner read, write and execute; the script must be executable to be
        // found through PATH.
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        // The sandbox bin comes first so this opener wins the lookup; /usr/bin and /bin stay on
        // PATH for sh, printf and mv.
        path = std::make_unique<test::ScopedEnv>("PATH",
                                                 ((sandbox / "bin").string() + ":/usr/bin:/bin").c_str());
    }

    std::string opened_argument() {
        const auto file = sandbox / "opened";
        // Polls up to 500 times at 10 ms, about five seconds, because the opener may finish after
        // the call returns. Removing the file afterwards makes the next call wait for the next
        // launch.
        for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string text = test::read_file(file);
        std::filesystem::remove(file);
        return text;
    }

    test::Sandbox sandbox;
    // Members are destroyed in reverse order, so PATH is restored before the sandbox is removed.
    std::unique_ptr<test::ScopedEnv> path;
};

TEST_F(OpenerTest, OpensTheTrimmedParsedUrl) {
    test::TestApp t;
    EXPECT_EQ(R"({"ok":true,"data":{"ok":true},"error":null})",
              invoke(t, "app:openExternal", json{{"url", "  HTTPS://Example.test/a b?q=1 \n"}}));
    // The value is trimmed of the blanks and the newline, the scheme and host are lowered, and the
    // space in the path becomes %20; the query stays as given.
    EXPECT_EQ("https://example.test/a%20b?q=1", opened_argument());
    // A URL that is already in normal form reaches the opener byte for byte.
    ASSERT_TRUE(open_external_url("http://127.0.0.1:9/x").has_value());
    EXPECT_EQ("http://127.0.0.1:9/x", opened_argument());
}

TEST_F(OpenerTest, MissingOpenerIsAnInternalError) {
    // PATH points at a directory that does not exist, so no opener can be found. This inner
    // override is undone at the end of the test, before the fixture's own.
    test::ScopedEnv empty_path("PATH", (sandbox / "nothing-here").c_str());
    const auto result = open_external_url("https://example.test/");
    ASSERT_FALSE(result.has_value());
    // Failing to launch is reported as INTERNAL_ERROR with a string reason in details, not as a
    // validation error.
    EXPECT_EQ("INTERNAL_ERROR", result.error().code);
    EXPECT_EQ("Failed to open external URL", result.error().message);
    ASSERT_TRUE(result.error().details.has_value());
    EXPECT_TRUE((*result.error().details)["reason"].is_string());
}

} // namespace
} // namespace tamri
