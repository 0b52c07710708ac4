#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Small pure helpers that turn loosely typed input into exact values. They never fail:
// input that does not fit gives none or a default. Safe from any thread.
namespace tamri {

using json = nlohmann::json;

// The trimmed value of an environment variable; none when unset, not UTF-8 or blank.
std::optional<std::string> env_non_empty(const char* name);

// A time-out in milliseconds from an environment variable: an optional "+" and ASCII digits;
// 5000 when unset, unreadable or 0.
std::uint64_t parse_env_timeout_ms(const char* name);

// The path's bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string path_to_string(const std::filesystem::path& path);

// A decimal floating-point text (optional sign, digits, decimal point, exponent), read
// without the locale; a magnitude too large gives an infinity, one too small gives zero.
// Gives none for any other text, the infinity and not-a-number words included.
std::optional<double> parse_decimal_number(std::string_view text);

// A signed decimal integer text: one optional "+" or "-", then ASCII digits only, within the
// signed 64-bit range; none for any other text.
std::optional<std::int64_t> parse_signed_decimal_integer(std::string_view text);

// A non-negative count from a JSON number or numeric text, truncated and saturated.
std::optional<std::uint64_t> to_non_negative_u64(const json* value);

// A JSON string's trimmed text when it is not blank.
std::optional<std::string> trimmed_string(const json* value);

// The trimmed, non-blank strings of an array, without duplicates, in ascending byte order.
std::vector<std::string> normalize_node_ids(const json* value);

} // namespace tamri
