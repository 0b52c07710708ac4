/*
 * Checks the JSON helpers and the error builders. Parsing counts nesting before it parses, repairs
 * bad text with U+FFFD and still refuses broken syntax. Dumping sorts keys by byte and replaces
 * invalid bytes instead of throwing. The error tests fix the debug text of an AppError and the
 * details object that command_error builds from a process result.
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json_util.h"

namespace tamri {
namespace {

TEST(JsonUtilTest, RefusesDeepNestingBeforeParsing) {
    // Fifty thousand levels must be refused. The pair below makes the limit inclusive: 512 levels
    // parse and 513 exceed it.
    const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
    EXPECT_FALSE(parse_json(deep).has_value());
    const std::string at_limit = std::string(512, '[') + std::string(512, ']');
    EXPECT_TRUE(parse_json(at_limit).has_value());
    // The input need not be balanced: 513 open braces already reach depth 513, which is above 512.
    const std::string past_limit = std::string(513, '{');
    EXPECT_TRUE(json_nesting_exceeds(past_limit, 512));
    // Brackets inside strings do not count, escaped quotes do not end a string.
    EXPECT_FALSE(json_nesting_exceeds(R"(["[[[[\"[[[[" ])", 2));
}

TEST(JsonUtilTest, ReplacesBadTextInsteadOfRefusing) {
    // The literal is split so that 'b' is not read as part of the \xff hex escape; the lone 0xFF
    // becomes one U+FFFD and the parse still succeeds.
    const auto invalid_utf8 = parse_json("[\"a\xff"
                                         "b\"]");
    ASSERT_TRUE(invalid_utf8.has_value());
    EXPECT_EQ("a\uFFFDb", (*invalid_utf8)[0].get<std::string>());

    // The four strings are a lone high surrogate inside text, a lone low surrogate, a valid pair
    // that must combine into U+1F600, and an escaped backslash before ud800; each lone surrogate
    // becomes one U+FFFD.
    const auto lone = parse_json(R"(["x\ud800y", "\udc00", "\ud83d\ude00", "\"\\ud800"])");
    ASSERT_TRUE(lone.has_value());
    EXPECT_EQ("x\uFFFDy", (*lone)[0].get<std::string>());
    EXPECT_EQ("\uFFFD", (*lone)[1].get<std::string>());
    EXPECT_EQ("\U0001F600", (*lone)[2].get<std::string>());
    // An escaped backslash before "ud800" is plain text, not an escape.
    EXPECT_EQ("\"\\ud800", (*lone)[3].get<std::string>());

    // Only text content is repaired; truncated or empty input is still refused.
    EXPECT_FALSE(parse_json("{\"a\":").has_value());
    EXPECT_FALSE(parse_json("").has_value());
}

TEST(JsonUtilTest, DumpsKeysInAscendingByteOrderAndNeverThrows) {
    json value = json::object();
    value["state"] = "x";
    value["reason"] = "y";
    value["\u00e9"] = 1;
    value["Z"] = 2;
    // Keys follow raw UTF-8 bytes: Z (0x5A) sorts before the lowercase letters (0x61 and up), and
    // é (0xC3 0xA9) sorts after all ASCII.
    EXPECT_EQ(R"({"Z":2,"reason":"y","state":"x","é":1})", dump_compact(value));
    // A string holding an invalid byte is written with U+FFFD rather than making the dump throw.
    EXPECT_EQ("\"a\uFFFD\"", dump_compact(json(std::string("a\xff"))));
    // Pretty output indents by two spaces and puts ": " after each key.
    EXPECT_EQ("{\n  \"a\": [\n    1\n  ]\n}", dump_pretty(json{{"a", {1}}}));
}

// A double with an integral value is not an integer. 2^64−1 fits only as unsigned, so
// json_as_int64 gives nullopt for it.
TEST(JsonUtilTest, IntegerKinds) {
    EXPECT_TRUE(is_json_integer(json(5u)));
    EXPECT_TRUE(is_json_integer(json(-5)));
    EXPECT_FALSE(is_json_integer(json(5.0)));
    EXPECT_EQ(std::nullopt, json_as_int64(json(18446744073709551615ull)));
    EXPECT_EQ(-3, json_as_int64(json(-3)));
}

// Inner quotes in the message are escaped. Details print as None, or as Some with compact
// key-sorted JSON, so "state", given first, prints after "reason".
TEST(ErrorTest, DebugFormAndDetailOrder) {
    EXPECT_EQ(R"(AppError { code: "X", message: "a \"b\"", details: None })",
              debug_form(app_error("X", "a \"b\"")));
    EXPECT_EQ(R"(AppError { code: "X", message: "m", details: Some({"reason":"r","state":"s"}) })",
              debug_form(app_error("X", "m", json{{"state", "s"}, {"reason", "r"}})));
}

TEST(ErrorTest, CommandErrorDetails) {
    ProcessOutput exited{3, "  out \n", "\xff err\t"};
    const AppError a = command_error("C", "M", "/bin/tool", {"-x", "y"}, exited);
    EXPECT_EQ(R"({"args":["-x","y"],"command":"/bin/tool","status":3,"stderr":"� err","stdout":"out"})",
              dump_compact(*a.details));
    // An absent status is written as null, and whitespace-only output trims to an empty string.
    ProcessOutput signalled{std::nullopt, " \n\t", ""};
    const AppError b = command_error("C", "M", "tool", {}, signalled);
    EXPECT_EQ(R"({"args":[],"command":"tool","status":null,"stderr":"","stdout":""})",
              dump_compact(*b.details));
    // The state name goes under "state", while the message stays the same for every state.
    EXPECT_EQ(R"({"state":"vpnProcess"})", dump_compact(*bridge_state_lock_error("vpnProcess").details));
    EXPECT_EQ("Failed to access ViewHost bridge state", bridge_state_lock_error("vpnProcess").message);
    EXPECT_EQ("TRAY_MENU_BUILD_FAILED", menu_build_error("no menu").code);
}

} // namespace
} // namespace tamri
