#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/linux/output_limiter.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A limiter on a clock the test moves by hand.
struct Limited {
    std::chrono::steady_clock::time_point now{};
    OutputLimiter limiter{[this] {
        return now;
    }};

    Lines push(const std::string& line) { return limiter.push(line); }
    Lines push_many(const std::string& prefix, int count, bool distinct) {
        Lines out;
        for (int i = 0; i < count; ++i) {
            auto got = push(distinct ? prefix + std::to_string(i) : prefix);
            out.insert(out.end(), got.begin(), got.end());
        }
        return out;
    }
};

TEST(OutputLimiterTest, RepeatsAreCountedAndLoggedOnceTheRunEnds) {
    Limited l;
    EXPECT_EQ(Lines{"a"}, l.push("a"));
    EXPECT_EQ(Lines{}, l.push_many("a", 3, false));
    EXPECT_EQ((Lines{"previous line repeated 3 times", "b"}), l.push("b"));
    EXPECT_EQ(Lines{"a"}, l.push("a")) << "only lines in a row are repeats";
    EXPECT_EQ(Lines{}, l.push("a"));
    EXPECT_EQ(Lines{"previous line repeated 1 times"}, l.limiter.finish());
    EXPECT_EQ(Lines{}, l.limiter.finish());
}

TEST(OutputLimiterTest, AtMostTheRateIsLoggedEachSecondAndTheRestIsCounted) {
    Limited l;
    Lines first = l.push_many("line ", 250, true);
    ASSERT_EQ(k_output_lines_per_second, first.size());
    EXPECT_EQ("line 199", first.back());
    l.now += 999ms;
    EXPECT_EQ(Lines{}, l.limiter.tick()) << "the second has not ended";
    l.now += 1ms;
    EXPECT_EQ(Lines{"50 lines dropped"}, l.limiter.tick());
    EXPECT_EQ(Lines{}, l.limiter.tick());
    // A new second logs again, and its drops are counted apart.
    Lines second = l.push_many("next ", 201, true);
    ASSERT_EQ(k_output_lines_per_second, second.size());
    EXPECT_EQ("next 0", second.front());
    l.now += 1500ms;
    EXPECT_EQ((Lines{"1 lines dropped", "after"}), l.push("after"));
    EXPECT_EQ(Lines{}, l.limiter.finish());
}

// The flood of a sing-box whose TUN link is gone: one line in a tight loop for seconds on end,
// mixed with other lines. The log gets the line once, one count a second while it goes on,
// and no line that was dropped is named by a count.
TEST(OutputLimiterTest, AnEndlessLoopOfOneLineGivesOneCountASecond) {
    Limited l;
    EXPECT_EQ(Lines{"read tun: not pollable"}, l.push_many("read tun: not pollable", 100000, false));
    l.now += 1s;
    EXPECT_EQ(Lines{"previous line repeated 99999 times"},
              l.push_many("read tun: not pollable", 50000, false));
    l.now += 1s;
    EXPECT_EQ(Lines{"previous line repeated 50000 times"}, l.limiter.tick());
    // Past the rate, a new line and its repeats are dropped and counted as drops.
    Lines mixed = l.push_many("other ", 200, true);
    ASSERT_EQ(k_output_lines_per_second, mixed.size());
    EXPECT_EQ(Lines{}, l.push_many("dropped", 10, false));
    EXPECT_EQ(Lines{"10 lines dropped"}, l.limiter.finish());
}

TEST(OutputLimiterTest, LinesAreCleanedOfEscapesAndBadBytes) {
    const struct {
        const char* name;
        std::string raw;
        std::string clean;
    } cases[] = {
        {"plain", "  INFO started \t", "INFO started"},
        {"colours", "\x1b[36mINFO\x1b[0m [1234 0ms] \x1b[1;31mread tun\x1b[m", "INFO [1234 0ms] read tun"},
        {"cursor moves and erase", "\x1b[2K\x1b[1Gdone", "done"},
        {"a title (OSC with BEL and with ST)",
         "\x1b]0;title\x07"
         "a\x1b]2;t\x1b\\b",
         "ab"},
        {"a two-byte escape and a charset choice",
         "\x1b"
         "7a\x1b(Bb",
         "ab"},
        {"an escape cut off at the end", "text\x1b[1", "text"},
        {"a lone escape", "text\x1b", "text"},
        {"bytes that are not UTF-8",
         "\xff"
         "a\xfe",
         "\xEF\xBF\xBD"
         "a\xEF\xBF\xBD"},
        {"only an escape", "\x1b[0m  ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.clean, clean_output_line(c.raw)) << c.name;
    }
}

} // namespace
} // namespace tamri
