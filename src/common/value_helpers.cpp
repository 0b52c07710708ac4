/*
 * Strict readers for numbers in text, environment variables and JSON values. The parsers give
 * none, or the default timeout, for any text they do not read in full. Decimal texts go through
 * std::from_chars, with a leading plus stripped first and out-of-range results rebuilt from the
 * text's digits and exponent. JSON numbers and numeric strings meet in to_non_negative_u64, which
 * saturates large values at the 64-bit maximum. Text is trimmed by the Unicode white-space rules
 * of text.h.
 */
#include "common/value_helpers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "common/text.h"

namespace tamri {

namespace {

constexpr std::uint64_t k_default_timeout_ms = 5000;
// 2^64 is exact as a double while the uint64 maximum is not, so any double at or above this would
// overflow the cast.
constexpr double k_u64_limit = 18446744073709551616.0; // 2^64

std::uint64_t saturate(double value) {
    if (value >= k_u64_limit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    // Fractions are cut toward zero: 2.9 gives 2.
    return static_cast<std::uint64_t>(std::trunc(value));
}

// Whether an out-of-range decimal text was too large (true) or too small (false) in magnitude:
// the position of its first significant digit relative to the decimal point, plus the exponent.
bool decimal_text_overflows(std::string_view text) {
    // order ends as the decimal position of the first significant digit: 123.4 gives 3, and 0.001
    // gives -2.
    long long order = 0;
    bool seen_significant = false;
    bool after_point = false;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            after_point = true;
        } else if (c >= '0' && c <= '9') {
            if (!after_point && (seen_significant || c != '0')) {
                ++order;
            } else if (after_point && !seen_significant && c == '0') {
                --order;
            }
            seen_significant = seen_significant || c != '0';
        } else {
            break;
        }
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::string_view digits = text.substr(i + 1);
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        for (char c : digits) {
            // Saturates: any exponent this large is out of range whatever the digits.
            exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
        }
        exponent = negative ? -exponent : exponent;
    }
    // An out-of-range value lies far from 1, so the sign of the sum decides. 1e400 gives 1 + 400,
    // too large; 5e-400 gives 1 - 400, too small.
    return order + exponent > 0;
}

} // namespace

std::optional<double> parse_decimal_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1); // the reader does not take a leading plus
        // A second sign after the plus is refused; "+-1" would otherwise read as -1.
        if (text.empty() || text.front() == '+' || text.front() == '-') {
            return std::nullopt;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Any trailing text, white space included, makes the whole text invalid.
    if (end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (error == std::errc::result_out_of_range) {
        // The reader leaves the value unset here: give what a correctly rounded reading gives.
        const bool negative = text.front() == '-';
        // For example, "-1e999" gives negative infinity and "1e-999" gives +0.0.
        if (decimal_text_overflows(text)) {
            return negative ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity();
        }
        return negative ? -0.0 : 0.0;
    }
    if (error != std::errc() || !std::isfinite(value)) {
        // The infinity and not-a-number words parse, but are no number here.
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> parse_signed_decimal_integer(std::string_view text) {
    std::size_t first_digit = 0;
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1); // the reader does not take a leading plus
    } else if (!text.empty() && text.front() == '-') {
        first_digit = 1; // the reader takes the minus itself, so the lowest value parses
    }
    if (text.size() == first_digit) {
        return std::nullopt;
    }
    // When a plus was stripped, first_digit stays 0, so a following minus fails here and "+-5" is
    // refused.
    for (char c : text.substr(first_digit)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value beyond the int64 range gives result_out_of_range and therefore none.
    if (error != std::errc() || end != text.data() + text.size()) {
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
    // A value that is not valid UTF-8 counts as unset, as does one made only of white space.
    if (!utf8_valid(value)) {
        return std::nullopt;
    }
    std::string trimmed = trim_ws(value);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

std::uint64_t parse_env_timeout_ms(const char* name) {
    const auto text = env_non_empty(name);
    if (!text) {
        return k_default_timeout_ms;
    }
    std::string_view digits(*text);
    // For example, " +250 " trims to "+250" and gives 250, while "-5" gives the default.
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
    // Zero, and values beyond the uint64 range, also fall back to the default.
    if (ec != std::errc() || ptr != digits.data() + digits.size() || value == 0) {
        return k_default_timeout_ms;
    }
    return value;
}

std::string path_to_string(const std::filesystem::path& path) {
    // Bytes of the native path that are not valid UTF-8 become U+FFFD.
    return utf8_lossy(path.native());
}

std::optional<std::uint64_t> to_non_negative_u64(const json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_string()) {
        // A numeric string is trimmed and read as a decimal with the fraction cut off: "12.7"
        // gives 12.
        const auto number = parse_decimal_number(trim_ws(value->get<std::string>()));
        // An out-of-range text reads as infinity, which is refused here rather than saturated.
        if (!number || !std::isfinite(*number) || *number < 0) {
            return std::nullopt;
        }
        return saturate(*number);
    }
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
    // Booleans, null, objects and arrays give none.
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

std::vector<std::string> normalize_node_ids(const json* value) {
    if (value == nullptr || !value->is_array()) {
        return {};
    }
    // The set drops duplicates and orders the ids, so the result is sorted and unique. Elements
    // that are not strings, or are blank, are skipped.
    std::set<std::string> ids;
    for (const auto& element : *value) {
        if (auto id = trimmed_string(&element)) {
            ids.insert(std::move(*id));
        }
    }
    return {ids.begin(), ids.end()};
}

} // namespace tamri
