#include "common/json_util.h"

#include <limits>

#include "common/text.h"

namespace tamri {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects only hex digits, which unicode_escape_at checks first; four digits fit easily, e.g.
// "d83d" gives 0xd83d.
unsigned hex_value(std::string_view s) {
    unsigned v = 0;
    for (char c : s) {
        v <<= 4;
        if (c >= '0' && c <= '9') {
            v |= static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v |= static_cast<unsigned>(c - 'a' + 10);
        } else {
            v |= static_cast<unsigned>(c - 'A' + 10);
        }
    }
    return v;
}

// Reads a \uXXXX escape at `pos` (pointing at the backslash); gives its value or none.
std::optional<unsigned> unicode_escape_at(std::string_view s, std::size_t pos) {
    // Six bytes are needed (backslash, u, four digits), and the bounds are checked before
    // indexing, so an escape cut off at the end of the text gives none.
    if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') {
        return std::nullopt;
    }
    for (std::size_t i = 2; i < 6; ++i) {
        if (!is_hex(s[pos + i])) {
            return std::nullopt;
        }
    }
    return hex_value(s.substr(pos + 2, 4));
}

// Replaces lone surrogate escapes with \ufffd; other text is copied unchanged.
std::string replace_lone_surrogates(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Outside strings every byte is copied unchanged; only escapes between quotes are looked at.
    bool in_string = false;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (!in_string) {
            if (c == '"') {
                in_string = true;
            }
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = false;
            out += c;
            ++i;
            continue;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        const auto unit = unicode_escape_at(s, i);
        if (!unit) {
            // Another escape: copy it whole so that an escaped quote does not end the string.
            out.append(s.substr(i, 2));
            // At a trailing backslash, substr gives one byte and i passes the end, which ends the
            // loop.
            i += 2;
            continue;
        }
        if (*unit >= 0xd800 && *unit <= 0xdbff) {
            const auto low = unicode_escape_at(s, i + 6);
            if (low && *low >= 0xdc00 && *low <= 0xdfff) {
                out.append(s.substr(i, 12));
                i += 12;
                continue;
            }
            out += "\\ufffd";
            i += 6;
            continue;
        }
        // A low surrogate reached here has no high one before it, because a valid pair is consumed
        // whole above.
        if (*unit >= 0xdc00 && *unit <= 0xdfff) {
            out += "\\ufffd";
            i += 6;
            continue;
        }
        out.append(s.substr(i, 6));
        i += 6;
    }
    return out;
}

bool has_surrogate_escape(std::string_view s) {
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == '\\' && (s[i + 1] == 'u') && (s[i + 2] == 'd' || s[i + 2] == 'D')) {
            return true;
        }
    }
    return false;
}

// The DOM parser with the depth limit checked as containers open, so that valid text is read
// in one pass: no pre-scan for depth, UTF-8 or surrogates (the lexer refuses invalid UTF-8 and
// lone surrogates itself, and such text takes the repairing path).
class DepthLimitedParser : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    // False turns off exceptions for parse errors, so malformed text only makes sax_parse return
    // false.
    DepthLimitedParser(json& target, std::size_t max_depth)
        : nlohmann::detail::json_sax_dom_parser<json>(target, false), m_max_depth(max_depth) {}

    // Returning false stops sax_parse at once, so the container that is too deep and everything
    // inside it are never built.
    bool start_object(std::size_t size) {
        return opened() && nlohmann::detail::json_sax_dom_parser<json>::start_object(size);
    }
    bool start_array(std::size_t size) {
        return opened() && nlohmann::detail::json_sax_dom_parser<json>::start_array(size);
    }
    // The lexer calls an end only after its matching start, so the depth cannot go below zero.
    bool end_object() {
        --m_depth;
        return nlohmann::detail::json_sax_dom_parser<json>::end_object();
    }
    bool end_array() {
        --m_depth;
        return nlohmann::detail::json_sax_dom_parser<json>::end_array();
    }

    bool too_deep() const { return m_too_deep; }

private:
    bool opened() {
        // With max_depth 2, "[[[" makes the depth 3 at the third bracket, which sets the flag;
        // parsing stops there, so the flag is not cleared again.
        m_too_deep = ++m_depth > m_max_depth;
        return !m_too_deep;
    }

    std::size_t m_max_depth;
    std::size_t m_depth = 0;
    bool m_too_deep = false;
};

} // namespace

// A backslash inside a string skips the next byte, so an escaped quote does not end the string.
// Closers at depth zero are ignored rather than going negative. With max_depth 1, "[{}]" reaches 2
// at '{' and gives true, while "[\"[[\"]" stays at 1.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::optional<std::string> repaired_json_text(std::string_view text) {
    const bool valid = utf8_valid(text);
    if (valid && !has_surrogate_escape(text)) {
        return std::nullopt;
    }
    std::string cleaned = valid ? std::string(text) : utf8_lossy(text);
    if (has_surrogate_escape(cleaned)) {
        cleaned = replace_lone_surrogates(cleaned);
    }
    // The surrogate test can be a false alarm (a valid pair), so a result equal to the input is
    // reported as none.
    if (cleaned == text) {
        return std::nullopt;
    }
    return cleaned;
}

JsonParseOutcome parse_json_detailed(std::string_view text, std::size_t max_depth) {
    {
        json value;
        DepthLimitedParser parser(value, max_depth);
        // A false result covers both refused depth and malformed text; too_deep tells them apart.
        if (json::sax_parse(text, &parser)) {
            return {std::move(value), {}};
        }
        if (parser.too_deep()) {
            return {std::nullopt, "JSON nesting is deeper than " + std::to_string(max_depth)};
        }
    }
    // Text the lexer refused: what it says comes from the scans below, as it always did.
    if (json_nesting_exceeds(text, max_depth)) {
        return {std::nullopt, "JSON nesting is deeper than " + std::to_string(max_depth)};
    }
    const std::optional<std::string> repaired = repaired_json_text(text);
    try {
        // json::parse throws on text it still cannot read; the exception is caught and its message
        // becomes the error, which may repeat part of the input.
        return {repaired ? json::parse(*repaired) : json::parse(text), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

std::string parse_error_without_input(std::string_view message) {
    // When the marker is absent, find gives npos and substr keeps the whole message.
    return utf8_lossy(message.substr(0, message.find("; last read:")));
}

std::optional<json> parse_json(std::string_view text, std::size_t max_depth) {
    return parse_json_detailed(text, max_depth).value;
}

std::string dump_compact(const json& value) {
    try {
        // An indent of -1 gives compact text. The replace handler puts U+FFFD in place of invalid
        // UTF-8, and any other exception gives the text "null".
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";
    }
}

std::string dump_pretty(const json& value) {
    try {
        return value.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";
    }
}

bool is_json_integer(const json& value) {
    return value.is_number_integer();
}

std::optional<std::int64_t> json_as_int64(const json& value) {
    // Unsigned is tested first because is_number_integer is also true for unsigned values. For
    // example, 9223372036854775808 gives none rather than wrapping to a negative number, and
    // floats give none.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

const json* json_member(const json& value, std::string_view key) {
    if (!value.is_object()) {
        return nullptr;
    }
    const auto it = value.find(key);
    // The pointer points into `value` and is valid only while `value` lives unchanged.
    return it == value.end() ? nullptr : &*it;
}

} // namespace tamri
