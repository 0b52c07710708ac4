/*
 * Tests the IPC layer between the host command and the channels. read_invoke_request pulls the
 * channel and payload out of the command arguments, and build_envelope fixes the reply text.
 * handle_command claims only the ipc_invoke command, runs the request as a task and answers
 * through a callback. Malformed, oversized or deeply nested arguments are claimed but rejected,
 * and a request whose task cannot start still gets an error envelope.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "common/json_util.h"
#include "fixtures/test_app.h"
#include "lib/channels/ipc.h"
#include "lib/kernel/fake_host.h"

namespace tamri {
namespace {

TEST(IpcTest, ReadsObjectAndArrayForms) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* channel;
        const char* payload;
    };
    // A request is either an object with a string channel and an optional payload (a missing
    // payload is read as null), or an array of one or two elements whose first element is the
    // channel.
    const Case accepted[] = {
        {"object", R"({"request":{"channel":"settings:get","payload":{"a":1}}})", "settings:get",
         R"({"a":1})"},
        {"object without payload", R"({"request":{"channel":"settings:get"}})", "settings:get", "null"},
        {"extra member ignored", R"({"request":{"channel":"settings:get","extra":1}})", "settings:get",
         "null"},
        {"one element", R"({"request":["app:getAvatar"]})", "app:getAvatar", "null"},
        {"two elements", R"({"request":["selection:set",{"modeKey":"mode.global"}]})", "selection:set",
         R"({"modeKey":"mode.global"})"},
    };
    for (const auto& c : accepted) {
        const auto request = read_invoke_request(*parse_json(c.arguments));
        ASSERT_TRUE(request.has_value()) << c.name;
        EXPECT_EQ(c.channel, request->channel) << c.name;
        EXPECT_EQ(c.payload, dump_compact(request->payload)) << c.name;
    }
    // Each refused form breaks one rule: no channel, a non-string channel, zero or three elements,
    // a bare string, no request member, a non-string first element, or a top-level array.
    const char* rejected[] = {
        R"({"request":{"payload":{}}})",
        R"({"request":{"channel":5}})",
        R"({"request":[]})",
        R"({"request":["a",1,2]})",
        R"({"request":"settings:get"})",
        R"({"other":1})",
        R"({"request":[5]})",
        R"([])",
    };
    for (const char* arguments : rejected) {
        EXPECT_FALSE(read_invoke_request(*parse_json(arguments)).has_value()) << arguments;
    }
}

TEST(IpcTest, EnvelopeTextKeepsDeclaredOrder) {
    // Data members come out in key order, b then a going in and a then b coming out, while ok,
    // data and error keep their fixed order. An error without details has no details key at all.
    EXPECT_EQ(R"({"ok":true,"data":{"a":1,"b":2},"error":null})", build_envelope(json{{"b", 2}, {"a", 1}}));
    EXPECT_EQ(R"({"ok":true,"data":null,"error":null})", build_envelope(json(nullptr)));
    EXPECT_EQ(R"({"ok":false,"data":null,"error":{"code":"X","message":"m"}})",
              build_envelope(fail(app_error("X", "m"))));
    EXPECT_EQ(
        R"({"ok":false,"data":null,"error":{"code":"X","message":"m","details":{"reason":"r","state":"s"}}})",
        build_envelope(fail(app_error("X", "m", json{{"state", "s"}, {"reason", "r"}}))));
}

TEST(IpcTest, CommandHandlerAnswersOnlyIpcInvoke) {
    test::TestApp t;
    // The promise is shared so that the callback keeps it alive even if it fires after run has
    // given up. A claimed command gets up to ten seconds to answer, and an unclaimed one yields an
    // empty reply.
    const auto run = [&](std::string_view command, std::string_view arguments, bool* handled) {
        auto promise = std::make_shared<std::promise<CommandReply>>();
        auto future = promise->get_future();
        *handled = handle_command(t.app, command, arguments, "main",
                                  [promise](CommandReply reply) { promise->set_value(std::move(reply)); });
        if (*handled && future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply to " << arguments.substr(0, 40);
            return CommandReply{};
        }
        return *handled ? future.get() : CommandReply{};
    };
    bool handled = false;
    const auto reply = run("ipc_invoke", R"({"request":{"channel":"singboxDownload:getStatus"}})", &handled);
    EXPECT_TRUE(handled);
    EXPECT_FALSE(reply.rejected);
    EXPECT_EQ(R"({"ok":true,"data":{"isDownloading":false},"error":null})", reply.text);

    // Command names match exactly, so the upper-case form is not claimed.
    run("IPC_INVOKE", "{}", &handled);
    EXPECT_FALSE(handled);

    // Each of these is claimed and rejected: text that is not JSON, a request that is a number,
    // 100,000 nested arrays, and a payload string of k_max_request_bytes, which with its wrapper
    // is over the limit.
    for (std::string bad :
         {std::string("not json"), std::string(R"({"request":5})"),
          std::string(100'000, '[') + std::string(100'000, ']'),
          R"({"request":{"channel":"x","payload":")" + std::string(k_max_request_bytes, 'a') + "\"}}"}) {
        const auto rejection = run("ipc_invoke", bad, &handled);
        EXPECT_TRUE(handled);
        EXPECT_TRUE(rejection.rejected) << bad.substr(0, 40);
    }

    // A malformed line may hold a typed password: the rejection says where, never what.
    const auto malformed =
        run("ipc_invoke", R"({"request":{"channel":"auth:login","payload":{"password":"hunter2-secret)",
            &handled);
    EXPECT_TRUE(malformed.rejected);
    EXPECT_TRUE(malformed.text.starts_with("invalid args `request` for command `ipc_invoke`: "))
        << malformed.text;
    EXPECT_NE(std::string::npos, malformed.text.find("parse error")) << malformed.text;
    EXPECT_EQ(std::string::npos, malformed.text.find("hunter2")) << malformed.text;

    // A request whose task cannot start is still answered, and the log names the task.
    test::LogCapture log;
    {
        // While this object is in scope, starting a task fails. The reply is then an ordinary
        // failure envelope, not a rejection, so the page still gets an answer.
        test::FailingTaskStarts no_threads;
        const auto unstarted =
            run("ipc_invoke", R"({"request":{"channel":"singboxDownload:getStatus"}})", &handled);
        EXPECT_FALSE(unstarted.rejected);
        EXPECT_EQ(
            R"({"ok":false,"data":null,"error":{"code":"INTERNAL_ERROR","message":"Failed to start task"}})",
            unstarted.text);
    }
    // The capture was created before the failing block, so it holds the error logged when the task
    // could not start.
    EXPECT_TRUE(test::contains_line(log.lines(), "[error] [app] could not start task ipc_invoke: "));
}

} // namespace
} // namespace tamri
