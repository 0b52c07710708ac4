/*
 * Checks that parse_singbox_line finds sing-box's upper-case level word, after an optional
 * timestamp that carries seconds, and returns the text after it, and that last_failure_line picks
 * the last ERROR or FATAL line from an output, strips colour escapes and puts "[hidden]" for each
 * credential found in a config. The cases are tables, each row checked on its own.
 */
#include "runtime/linux/singbox_lines.h"

#include <gtest/gtest.h>

namespace tamri {
namespace {

using json = nlohmann::json;

TEST(SingboxLinesTest, TheLevelWordFollowsAnOptionalTimestamp) {
    struct Case {
        const char* line;
        std::optional<SingboxLevel> level;
        const char* text;
    };
    // After a timestamp the bracketed "[id ms]" goes with the level, while after a "LEVEL[nnnn]"
    // form only the "[nnnn]" goes, which is why the DEBUG row keeps "[1234 0ms]". A timestamp
    // without seconds, a lower-case or longer word, or a word later in the line gives no level.
    const Case cases[] = {
        {"+0000 2026-12-18 02:16:49 INFO [3525883041 0ms] inbound/tun[tun-in]: started", SingboxLevel::info,
         "inbound/tun[tun-in]: started"},
        {"-0530 2026-12-18 02:16:49.250 WARN [1 5ms] slow", SingboxLevel::warn, "slow"},
        {"FATAL[0000] start service: configure tun interface: permission denied", SingboxLevel::fatal,
         "start service: configure tun interface: permission denied"},
        {"ERROR[0012] dial tcp: refused", SingboxLevel::error, "dial tcp: refused"},
        {"PANIC[0000]", SingboxLevel::panic, ""},
        {"TRACE x", SingboxLevel::trace, "x"},
        {"DEBUG[0000] [1234 0ms] y", SingboxLevel::debug, "[1234 0ms] y"},
        // No level word where sing-box puts it.
        {"INFORMATION only", std::nullopt, ""},
        {"info[0000] lower case", std::nullopt, ""},
        {"panic: runtime error", std::nullopt, ""},
        {"goroutine 1 [running]: ERROR", std::nullopt, ""},
        {"+0000 2026-12-18 02:16 INFO short timestamp", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_singbox_line(c.line);
        // ASSERT, not EXPECT, so a row parsed against expectation never reaches *c.level on an
        // empty optional.
        ASSERT_EQ(c.level.has_value(), parsed.has_value()) << c.line;
        if (parsed) {
            EXPECT_EQ(*c.level, parsed->level) << c.line;
            EXPECT_EQ(c.text, parsed->text) << c.line;
        }
    }
}

TEST(SingboxLinesTest, TheLastFailureLineKeepsNoCredential) {
    // The credentials sit at different depths: per outbound, under tls.reality, and under
    // experimental.clash_api.
    const json config{
        {"outbounds", json::array({{{"tag", "a"}, {"uuid", "11111111-2222"}, {"password", "pw-one"}},
                                   {{"tag", "b"}, {"tls", {{"reality", {{"short_id", "0123abcd"}}}}}}})},
        {"experimental", {{"clash_api", {{"secret", "api-secret"}}}}}};
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> reason;
    };
    // The WARN line after FATAL in the first row shows that a warning is not a failure line.
    const Case cases[] = {
        {"the last of several", "ERROR[0000] first\nINFO[0000] fine\nFATAL[0000] second\nWARN[0000] late\n",
         "FATAL second"},
        {"with timestamps and colour",
         "+0000 2026-12-18 02:16:49 \x1b[31mERROR\x1b[0m [9 0ms] bad uuid 11111111-2222\n",
         "ERROR bad uuid [hidden]"},
        {"every credential", "FATAL[0000] pw-one 0123abcd api-secret 11111111-2222 pw-one\n",
         "FATAL [hidden] [hidden] [hidden] [hidden] [hidden]"},
        {"no failure line", "INFO[0000] started\nsomething else\n", std::nullopt},
        {"a last line without its end", "WARN[0000] a\nERROR[0000] cut", "ERROR cut"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reason, last_failure_line(c.output, config)) << c.name;
    }
}

} // namespace
} // namespace tamri
