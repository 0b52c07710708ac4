#include "runtime/linux/output_limiter.h"

#include "common/text.h"

namespace tamri {

namespace {

constexpr char k_escape = '\x1b';
constexpr char k_bell = '\x07';

// Skips a string sequence (OSC, DCS and the like) that begins at `i`; it ends with BEL or with
// ESC '\'. Gives the index after it.
std::size_t skip_string_sequence(std::string_view raw, std::size_t i) {
    while (i < raw.size()) {
        if (raw[i] == k_bell) {
            return i + 1;
        }
        if (raw[i] == k_escape && i + 1 < raw.size() && raw[i + 1] == '\\') {
            return i + 2;
        }
        ++i;
    }
    return i;
}

// Skips the escape sequence whose ESC is at `i`; gives the index after it.
std::size_t skip_escape_sequence(std::string_view raw, std::size_t i) {
    ++i;
    if (i >= raw.size()) {
        return i;
    }
    const char kind = raw[i];
    if (kind == '[') {
        // CSI: parameter and intermediate bytes, then one final byte.
        ++i;
        while (i < raw.size() && raw[i] >= 0x20 && raw[i] <= 0x3f) {
            ++i;
        }
        return i < raw.size() && raw[i] >= 0x40 && raw[i] <= 0x7e ? i + 1 : i;
    }
    if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        return skip_string_sequence(raw, i + 1);
    }
    // Any other: intermediate bytes, then one final byte.
    while (i < raw.size() && raw[i] >= 0x20 && raw[i] <= 0x2f) {
        ++i;
    }
    return i < raw.size() && raw[i] >= 0x30 && raw[i] <= 0x7e ? i + 1 : i;
}

std::string strip_escape_sequences(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] == k_escape) {
            i = skip_escape_sequence(raw, i);
        } else {
            out.push_back(raw[i]);
            ++i;
        }
    }
    return out;
}

} // namespace

std::string clean_output_line(std::string_view raw) {
    if (raw.find(k_escape) == std::string_view::npos) {
        return trim_ws(utf8_lossy(raw));
    }
    return trim_ws(utf8_lossy(strip_escape_sequences(raw)));
}

OutputLimiter::OutputLimiter(Clock clock) : m_clock(std::move(clock)) {}

void OutputLimiter::close_repeats(std::vector<std::string>& out) {
    if (m_repeats > 0) {
        out.push_back("previous line repeated " + std::to_string(m_repeats) + " times");
        m_repeats = 0;
    }
}

void OutputLimiter::close_second(std::vector<std::string>& out) {
    // Repeats still going on are counted once a second, so that an endless loop of one line
    // shows in the log while it lasts; the next equal line goes on counting.
    close_repeats(out);
    if (m_dropped > 0) {
        out.push_back(std::to_string(m_dropped) + " lines dropped");
        m_dropped = 0;
    }
    m_logged = 0;
    m_second_start.reset();
}

std::vector<std::string> OutputLimiter::tick() {
    std::vector<std::string> out;
    if (m_second_start && m_clock() - *m_second_start >= std::chrono::seconds(1)) {
        close_second(out);
    }
    return out;
}

std::vector<std::string> OutputLimiter::push(std::string line) {
    std::vector<std::string> out = tick();
    if (!m_second_start) {
        m_second_start = m_clock();
    }
    if (m_previous && *m_previous == line) {
        // A repeat of a line that was dropped is dropped too: no count may name a line that
        // is not in the log.
        if (m_previous_logged) {
            ++m_repeats;
        } else {
            ++m_dropped;
        }
        return out;
    }
    close_repeats(out);
    m_previous_logged = m_logged < k_output_lines_per_second;
    if (m_previous_logged) {
        ++m_logged;
        out.push_back(line);
    } else {
        ++m_dropped;
    }
    m_previous = std::move(line);
    return out;
}

std::vector<std::string> OutputLimiter::finish() {
    std::vector<std::string> out;
    close_second(out);
    return out;
}

} // namespace tamri
