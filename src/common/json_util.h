#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON helpers on nlohmann::json, whose objects are ordered maps (keys written in ascending
// byte order). None of them throws. Safe to call from any thread.
namespace tamri {

using json = nlohmann::json;

// Outside JSON deeper than this is unreadable.
inline constexpr std::size_t k_max_json_depth = 512;

// Parses outside JSON text: nesting deeper than `max_depth` is refused before parsing, so
// that nothing recursive ever walks it; invalid UTF-8 and lone surrogate escapes inside
// strings are replaced with U+FFFD rather than refused. Gives none for unreadable text.
std::optional<json> parse_json(std::string_view text, std::size_t max_depth = k_max_json_depth);

// Like parse_json, with the parser's message for an unreadable text.
struct JsonParseOutcome {
    std::optional<json> value;
    std::string error;
};
JsonParseOutcome parse_json_detailed(std::string_view text, std::size_t max_depth = k_max_json_depth);

// A parser's message without the fragment of input it repeats ("; last read: ..."), as UTF-8:
// for messages that reach the page or the log, where that input may hold a password, account
// data or node credentials.
std::string parse_error_without_input(std::string_view message);

// The text as parse_json reads it, with invalid UTF-8 and lone surrogate escapes replaced by
// U+FFFD; none when it holds neither. For readers that parse outside JSON themselves.
std::optional<std::string> repaired_json_text(std::string_view text);

// True when the text's brackets nest deeper than `max_depth` (strings are skipped).
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth);

// Compact text; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_compact(const json& value);

// Pretty text at a two-space indent.
std::string dump_pretty(const json& value);

// Both integer kinds count as integers.
bool is_json_integer(const json& value);

// The value as a signed integer when it is an integer that fits.
std::optional<std::int64_t> json_as_int64(const json& value);

// The member `key` of an object, or null when `value` is not an object or lacks it.
const json* json_member(const json& value, std::string_view key);

} // namespace tamri
