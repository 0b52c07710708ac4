#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What reaches the client's log of one output stream of sing-box. A sing-box that lost its TUN
// link writes the same error in a tight loop (hundreds of thousands of lines a second); copied
// line by line, it would rotate everything before it out of the client's log. So equal lines in
// a row are logged once, with a count of the repeats; at most k_output_lines_per_second lines a
// second are logged, with a count of the rest; and terminal colour codes are removed.
// Not thread-safe: each stream's follower owns one limiter.
namespace tamri {

inline constexpr std::size_t k_output_lines_per_second = 200;

// One line of sing-box's output as it is logged: terminal escape sequences removed, bytes that
// are not UTF-8 replaced, white space trimmed at both ends. Empty when nothing is left.
std::string clean_output_line(std::string_view raw);

class OutputLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit OutputLimiter(Clock clock = &std::chrono::steady_clock::now);

    // A cleaned, non-blank line: the texts to log now, in order (the counts this line closes,
    // then the line itself unless it repeats the previous one or exceeds this second's lines).
    std::vector<std::string> push(std::string line);

    // Without a new line: the counts of a second that has ended ("N lines dropped", and
    // "previous line repeated N times" for repeats still going on). The follower calls it
    // between reads, so that a flood's counts show once it stops.
    std::vector<std::string> tick();

    // At the end of the stream: every count still open.
    std::vector<std::string> finish();

private:
    void close_second(std::vector<std::string>& out);
    void close_repeats(std::vector<std::string>& out);

    Clock m_clock;
    // The second the counts belong to: it begins with the first line after a quiet second.
    std::optional<std::chrono::steady_clock::time_point> m_second_start;
    std::size_t m_logged = 0;
    std::uint64_t m_dropped = 0;
    std::optional<std::string> m_previous;
    bool m_previous_logged = false;
    std::uint64_t m_repeats = 0;
};

} // namespace tamri
