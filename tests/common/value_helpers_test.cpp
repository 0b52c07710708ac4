/*
 * Checks the helpers that turn environment variables and JSON values into checked strings and
 * numbers. Texts are trimmed, and blank or non-UTF-8 ones count as absent. Timeouts fall back to
 * 5000 unless they are positive decimal integers within 64 bits. Counts come from numbers or
 * numeric strings, truncated toward zero, with finite overflow saturated. Node ids come out
 * trimmed, non-empty, sorted and deduplicated.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/json_util.h"
#include "common/value_helpers.h"
#include "fixtures/sandbox.h"

namespace tamri {
namespace {

// The saturation value for finite counts above the 64-bit range.
constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

TEST(ValueHelpersTest, EnvironmentTexts) {
    const char* name = "TAMRI_TEST_VALUE";
    {
        test::ScopedEnv unset(name, nullptr);
        EXPECT_EQ(std::nullopt, env_non_empty(name));
    }
    {
        test::ScopedEnv blank(name, "   ");
        EXPECT_EQ(std::nullopt, env_non_empty(name));
    }
    {
        test::ScopedEnv padded(name, " value ");
        EXPECT_EQ("value", env_non_empty(name));
    }
    {
        // Text that is not UTF-8 is treated as unset, not repaired.
        test::ScopedEnv not_utf8(name, "a\xff");
        EXPECT_EQ(std::nullopt, env_non_empty(name));
    }
}

TEST(ValueHelpersTest, EnvironmentTimeouts) {
    const char* name = "TAMRI_TEST_TIMEOUT";
    struct Case {
        const char* value;
        std::uint64_t expected;
    };
    // Zero, a bare or doubled sign, a minus, a fraction and any value past 2^64−1 all fall back to
    // 5000. One leading + and surrounding blanks are accepted. Unlike counts, timeouts do not
    // saturate on overflow.
    const Case cases[] = {
        {nullptr, 5000}, {"", 5000},
        {"abc", 5000},   {"0", 5000},
        {"-5", 5000},    {"+", 5000},
        {"1.5", 5000},   {"99999999999999999999", 5000},
        {" +250 ", 250}, {"18446744073709551615", k_max},
        {"++5", 5000},   {"7", 7},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env(name, c.value);
        EXPECT_EQ(c.expected, parse_env_timeout_ms(name)) << (c.value ? c.value : "(unset)");
    }
}

TEST(ValueHelpersTest, NonNegativeCounts) {
    // Out of range for the reader: far below the smallest and far above the largest double.
    const std::string tiny = "\"0." + std::string(400, '0') + "1\"";
    const std::string huge = "\"1" + std::string(400, '0') + "e-10\"";
    struct Case {
        const char* json_text; // nullptr: absent
        std::optional<std::uint64_t> expected;
    };
    // Strings are trimmed and read as decimals, then truncated: "12.9" gives 12, "-0" gives 0 and
    // "-1" is refused. Infinite results are refused but underflow gives 0. The finite 1e300
    // saturates, and booleans, null and arrays give nullopt.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {R"("12.9")", 12},
        {R"(" 7 ")", 7},
        {R"("1e3")", 1000},
        {R"("-1")", std::nullopt},
        {R"("-0")", 0},
        {R"("inf")", std::nullopt},
        {R"("nan")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("12abc")", std::nullopt},
        {R"("1e400")", std::nullopt},
        {R"("1e-400")", 0},
        {tiny.c_str(), 0},
        {huge.c_str(), std::nullopt},
        {"3.7", 3},
        {"-2", std::nullopt},
        {"1e300", k_max},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"18446744073709551615", k_max},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.json_text == nullptr) {
            EXPECT_EQ(c.expected, to_non_negative_u64(nullptr));
            continue;
        }
        const json value = *parse_json(c.json_text);
        EXPECT_EQ(c.expected, to_non_negative_u64(&value)) << c.json_text;
    }
}

// Worked cases: "0.<400 zeros>1e10" is 10^-401 × 10^10 = 10^-391, zero despite the positive
// exponent. "1<400 zeros>e-10" is 10^390, infinite despite the negative one. 400 nines after a
// minus is about −10^400.
TEST(ValueHelpersTest, DecimalTextsOutOfRange) {
    // The reader reports these as out of range without a value; the sign of the order of
    // magnitude, not the exponent's sign alone, says whether they are infinite or zero.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        double expected;
    };
    const Case cases[] = {
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0},
        {"0." + std::string(400, '0') + "1", 0},
        {"1" + std::string(400, '0') + "e-10", inf},
        {"0." + std::string(400, '0') + "1e10", 0},
        {"-" + std::string(400, '9'), -inf},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, parse_decimal_number(c.text)) << c.text;
    }
}

// trimmed_string gives nullopt for a null pointer, a non-string, or a string that is blank after
// trimming.
TEST(ValueHelpersTest, TrimmedStringsAndNodeIds) {
    const json padded("  a  "), blank("   "), number(5);
    EXPECT_EQ("a", trimmed_string(&padded));
    EXPECT_EQ(std::nullopt, trimmed_string(&blank));
    EXPECT_EQ(std::nullopt, trimmed_string(&number));
    EXPECT_EQ(std::nullopt, trimmed_string(nullptr));

    // " b" and "a " trim into duplicates of "b" and "a", and non-strings and empty entries are
    // dropped. The result is sorted, not kept in input order, and a non-array gives an empty list.
    const json ids = *parse_json(R"([" b", "a", "b", 3, "", null, "a "])");
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), normalize_node_ids(&ids));
    const json text("a");
    EXPECT_TRUE(normalize_node_ids(&text).empty());
    EXPECT_TRUE(normalize_node_ids(nullptr).empty());
}

// The literal is split so that 'b' stays out of the hex escape, and the 0xFF byte in the path
// comes back as U+FFFD.
TEST(ValueHelpersTest, PathsWithInvalidBytes) {
    EXPECT_EQ("/tmp/a\uFFFDb", path_to_string(std::filesystem::path("/tmp/a\xff"
                                                                    "b")));
}

} // namespace
} // namespace tamri
