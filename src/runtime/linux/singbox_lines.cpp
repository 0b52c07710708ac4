/*
 * Reads sing-box's output lines for their level and text, picks the reason it refused to run, and
 * hides configuration credentials in that text. parse_singbox_line skips a leading timestamp of
 * fixed layout, matches a level word from k_levels, and drops the bracket after it.
 * last_failure_line cleans each line with clean_output_line, keeps the last one at ERROR, FATAL or
 * PANIC, and passes it to without_config_secrets. That function collects every non-empty string
 * found under a key of k_secret_keys anywhere in the configuration and replaces each occurrence.
 */
#include "runtime/linux/singbox_lines.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "runtime/linux/output_limiter.h"

namespace tamri {

namespace {

// No word here is a prefix of another, so matching order does not matter. The table also maps a
// level back to its word in last_failure_line.
constexpr std::array<std::pair<std::string_view, SingboxLevel>, 7> k_levels{{
    {"TRACE", SingboxLevel::trace},
    {"DEBUG", SingboxLevel::debug},
    {"INFO", SingboxLevel::info},
    {"WARN", SingboxLevel::warn},
    {"ERROR", SingboxLevel::error},
    {"FATAL", SingboxLevel::fatal},
    {"PANIC", SingboxLevel::panic},
}};

// The output's keys whose values are a node's or the control API's credentials.
constexpr std::array<std::string_view, 8> k_secret_keys{
    "uuid", "password", "username", "short_id", "private_key", "pre_shared_key", "auth_str", "secret"};

constexpr std::string_view k_hidden = "[hidden]";

// Only spaces are trimmed, not tabs.
std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

bool digits(std::string_view text, std::size_t at, std::size_t count) {
    // The bounds check comes first, so a short line is rejected without reading past its end.
    if (at + count > text.size()) {
        return false;
    }
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                       text.begin() + static_cast<std::ptrdiff_t>(at + count),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The length of the timestamp "+0000 2026-12-18 02:16:49" (with an optional fraction of a
// second) and the space after it at the start of `line`; 0 without one.
std::size_t timestamp_length(std::string_view line) {
    // "+0000 " then "YYYY-MM-DD " then "HH:MM:SS".
    if (line.size() < 25 || (line[0] != '+' && line[0] != '-') || !digits(line, 1, 4) || line[5] != ' ' ||
        !digits(line, 6, 4) || line[10] != '-' || !digits(line, 11, 2) || line[13] != '-' ||
        !digits(line, 14, 2) || line[16] != ' ' || !digits(line, 17, 2) || line[19] != ':' ||
        !digits(line, 20, 2) || line[22] != ':' || !digits(line, 23, 2)) {
        return 0;
    }
    std::size_t at = 25;
    // With a fraction ".123", `at` runs from 25 to 29, and a space at 29 gives 30. Without one, a
    // space at 25 gives 26.
    if (at < line.size() && line[at] == '.') {
        ++at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
            ++at;
        }
    }
    // A timestamp with nothing after it, or one followed by something other than a space, is not
    // stripped.
    if (at >= line.size() || line[at] != ' ') {
        return 0;
    }
    return at + 1;
}

void collect_secrets(const nlohmann::json& value, std::vector<std::string>& out) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (member.is_string() &&
                std::find(k_secret_keys.begin(), k_secret_keys.end(), key) != k_secret_keys.end()) {
                const auto& text = member.get_ref<const std::string&>();
                // An empty value would be found at every position of the text, so it is skipped.
                if (!text.empty()) {
                    out.push_back(text);
                }
            } else {
                // A secret key whose value is not a string is searched like any other member.
                collect_secrets(member, out);
            }
        }
    } else if (value.is_array()) {
        for (const auto& member : value) {
            collect_secrets(member, out);
        }
    }
}

} // namespace

std::optional<SingboxLine> parse_singbox_line(std::string_view line) {
    line.remove_prefix(timestamp_length(line));
    for (const auto& [word, level] : k_levels) {
        if (!line.starts_with(word)) {
            continue;
        }
        std::string_view rest = line.substr(word.size());
        // The word stands alone: a space or its bracket follows, or nothing.
        if (!rest.empty() && rest.front() != ' ' && rest.front() != '[') {
            return std::nullopt;
        }
        rest = trim_spaces(rest);
        if (rest.starts_with('[')) {
            const std::size_t end = rest.find(']');
            // An unclosed bracket leaves an empty text.
            rest = end == std::string_view::npos ? std::string_view() : trim_spaces(rest.substr(end + 1));
        }
        // `text` points into `line`, so the caller must keep the line alive while using it.
        return SingboxLine{level, rest};
    }
    return std::nullopt;
}

bool is_failure_level(SingboxLevel level) {
    return level == SingboxLevel::error || level == SingboxLevel::fatal || level == SingboxLevel::panic;
}

std::optional<std::string> last_failure_line(std::string_view output, const nlohmann::json& config) {
    std::optional<std::string> last;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        // The last line may have no newline; a trailing newline ends the loop because `start` then
        // equals the size.
        if (end == std::string_view::npos) {
            end = output.size();
        }
        const std::string cleaned = clean_output_line(output.substr(start, end - start));
        if (const auto parsed = parse_singbox_line(cleaned); parsed && is_failure_level(parsed->level)) {
            // Every level appears in k_levels, so the search always finds its word.
            const auto word = std::find_if(k_levels.begin(), k_levels.end(),
                                           [&](const auto& entry) { return entry.second == parsed->level; });
            last = std::string(word->first) + " " + std::string(parsed->text);
        }
        start = end + 1;
    }
    if (!last) {
        return std::nullopt;
    }
    return without_config_secrets(std::move(*last), config);
}

std::string without_config_secrets(std::string text, const nlohmann::json& config) {
    std::vector<std::string> secrets;
    collect_secrets(config, secrets);
    // The longest first: a secret that holds another is taken out whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& secret : secrets) {
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + k_hidden.size())) {
            text.replace(at, secret.size(), k_hidden);
        }
    }
    return text;
}

} // namespace tamri
