/*
 * Turns loosely typed input (decimal text, environment variables and JSON values) into numbers,
 * trimmed strings and id lists. Absent, empty, malformed or negative input gives none or a
 * default. The JSON and environment readers build on parse_decimal_number, env_non_empty and
 * saturate.
 */
#include "account/value_helpers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "common/text.h"

namespace tamri {

namespace {

constexpr std::uint64_t k_default_timeout_ms = 5000;
constexpr double k_u64_limit = 18446744073709551616.0; // 2^64

// Truncates toward zero and clamps anything at or above 2^64 to the maximum, so +infinity from
// overflowing text clamps too; e.g. 1e20 gives 18446744073709551615.
std::uint64_t saturate(double value) {
    if (value >= k_u64_limit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(std::trunc(value));
}

} // namespace

// The whole text must be one number with at most one leading plus. Overflow gives signed infinity
// and underflow gives signed zero, e.g. "1e-400" gives 0.0 and "-1e400" gives -infinity.
std::optional<double> parse_decimal_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (*begin == '+') {
        ++begin; // from_chars does not take a leading plus
        // Without this check, "+-5" would parse as -5.
        if (begin == end || *begin == '-' || *begin == '+') {
            return std::nullopt;
        }
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
    if (ptr != end) {
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) {
        // On this error from_chars leaves value unset, so the sign and the exponent's sign are
        // read from the text: a negative exponent means underflow.
        const bool negative = text[0] == '-';
        const std::size_t exponent = text.find_last_of("eE");
        if (exponent != std::string_view::npos && exponent + 1 < text.size() && text[exponent + 1] == '-') {
            return negative ? -0.0 : 0.0;
        }
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc() || !std::isfinite(value)) {
        // The infinity and not-a-number words parse, but are no number here.
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> env_non_empty(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) {
        return std::nullopt;
    }
    const std::string value(raw);
    if (!utf8_valid(value)) {
        return std::nullopt;
    }
    std::string trimmed = trim_ws(value);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

// After trimming, only ASCII digits with one optional leading plus are accepted. Zero, a minus, a
// fraction or a value beyond uint64 gives the 5000 ms default, e.g. "+250" gives 250 and "2.5"
// gives 5000.
std::uint64_t parse_env_timeout_ms(const char* name) {
    const auto text = env_non_empty(name);
    if (!text) {
        return k_default_timeout_ms;
    }
    std::string_view digits(*text);
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return k_default_timeout_ms;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return k_default_timeout_ms;
        }
    }
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || value == 0) {
        return k_default_timeout_ms;
    }
    return value;
}

std::string path_to_string(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

// Numeric strings are trimmed, parsed like decimal text and truncated, e.g. " 3.9 " gives 3 and
// "1e30" gives the uint64 maximum. Negative values, non-finite floats and other types give none.
std::optional<std::uint64_t> to_non_negative_u64(const json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_string()) {
        const auto number = parse_decimal_number(trim_ws(value->get<std::string>()));
        if (!number || *number < 0) {
            return std::nullopt;
        }
        return saturate(*number);
    }
    // Tested before is_number_integer, which the JSON library also reports true for unsigned
    // values.
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
    }
    if (value->is_number_float()) {
        const double v = value->get<double>();
        if (!std::isfinite(v) || v < 0) {
            return std::nullopt;
        }
        return saturate(v);
    }
    return std::nullopt;
}

std::optional<std::string> trimmed_string(const json* value) {
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    std::string trimmed = trim_ws(value->get<std::string>());
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

// A std::set drops duplicates and sorts, and non-string and blank elements are skipped, e.g. ["
// b", "a", 3, "b"] gives ["a", "b"].
std::vector<std::string> normalize_node_ids(const json* value) {
    if (value == nullptr || !value->is_array()) {
        return {};
    }
    std::set<std::string> ids;
    for (const auto& element : *value) {
        if (auto id = trimmed_string(&element)) {
            ids.insert(std::move(*id));
        }
    }
    return {ids.begin(), ids.end()};
}

} // namespace tamri
