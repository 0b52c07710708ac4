/*
 * Reads loosely typed values out of node JSON, with a fast path for the common case of strings
 * whose first and last bytes are visible ASCII, which are used as they are instead of being
 * trimmed and copied. Strings that fail that test go through the shared trimming helpers, so both
 * paths give the same answer. The remaining functions coerce numbers to finite doubles, narrow
 * them without undefined behaviour, cut UTF-8 text by code point, and collect strings without
 * duplicates.
 */
#include "singbox/node_values.h"

#include <cmath>
#include <limits>

#include "common/json_util.h"
#include "common/text.h"
#include "common/unicode_case.h"
#include "common/value_helpers.h"

namespace tamri {

namespace {

// Text that begins and ends with a visible ASCII character trims to itself; most account and
// template texts do, and plans may hold thousands of them.
bool is_plainly_trimmed(std::string_view text) {
    const auto visible = [](char c) {
        return c > ' ' && c < 0x7f;
    };
    return !text.empty() && visible(text.front()) && visible(text.back());
}

} // namespace

std::optional<std::string> get_string_value(const json& object, std::string_view key) {
    const json* value = json_member(object, key);
    // Only a string that already trims to itself is copied directly; every other case, non-strings
    // included, is settled by trimmed_string.
    if (value != nullptr && value->is_string() && is_plainly_trimmed(value->get_ref<const std::string&>())) {
        return value->get<std::string>();
    }
    return trimmed_string(value);
}

std::string_view string_value_view(const json& object, std::string_view key,
                                   std::deque<std::string>& storage) {
    const json* value = json_member(object, key);
    if (value != nullptr && value->is_string() && is_plainly_trimmed(value->get_ref<const std::string&>())) {
        // The view points into the JSON value, so it stays valid only while `object` is alive and
        // unchanged.
        return value->get_ref<const std::string&>();
    }
    auto trimmed = trimmed_string(value);
    if (!trimmed) {
        return {};
    }
    // std::deque never moves its existing elements on emplace_back, so views handed out earlier
    // for this storage stay valid.
    return storage.emplace_back(std::move(*trimmed));
}

bool is_usable_string(const json* value) {
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    const auto& text = value->get_ref<const std::string&>();
    // A plainly trimmed text has a visible first byte and so cannot be blank; the check only
    // spares the blank scan.
    return is_plainly_trimmed(text) || !is_blank(text);
}

std::string lower_text(std::string_view text) {
    for (const char c : text) {
        // Any byte of 0x80 or above belongs to a multi-byte UTF-8 sequence, so the whole text
        // takes the Unicode path.
        if (static_cast<unsigned char>(c) >= 0x80) {
            return unicode_lower(text);
        }
    }
    return ascii_lower(text);
}

bool has_trimmed_text(const json* value, std::string_view text) {
    // get_string_value never gives the empty text, so an empty `text` can never match.
    if (value == nullptr || !value->is_string() || text.empty()) {
        return false;
    }
    const auto& raw = value->get_ref<const std::string&>();
    if (is_plainly_trimmed(raw)) {
        return raw == text;
    }
    return trim_ws(raw) == text;
}

std::optional<double> finite_number(const json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    double number = 0;
    // nlohmann counts unsigned numbers as integers too, so the unsigned test must come first or
    // large values would be read as signed.
    if (value->is_number_unsigned()) {
        number = static_cast<double>(value->get<std::uint64_t>());
    } else if (value->is_number_integer()) {
        number = static_cast<double>(value->get<std::int64_t>());
    } else if (value->is_number_float()) {
        number = value->get<double>();
    } else if (value->is_string()) {
        // Surrounding white space is allowed: " 42 " gives 42.
        const auto parsed = parse_decimal_number(trim_ws(value->get<std::string>()));
        if (!parsed) {
            return std::nullopt;
        }
        number = *parsed;
    } else {
        return std::nullopt;
    }
    // Infinities and NaN, from floats or from overlarge parsed strings, give none.
    if (!std::isfinite(number)) {
        return std::nullopt;
    }
    return number;
}

std::int64_t truncate_to_i64(double value) {
    // Casting a double outside the range is undefined behaviour, so the bounds come first.
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (std::isnan(value)) {
        return 0;
    }
    // 2^63 itself is already outside the range, so it saturates: 1e19 gives the maximum.
    if (value >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value <= -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

std::string take_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    std::size_t taken = 0;
    while (pos < text.size() && taken < count) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        // The lead byte gives the sequence length; a stray continuation byte (0x80-0xbf) counts as
        // one code point by itself.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
        // Stop a sequence at the first byte that does not continue it.
        std::size_t end = pos + 1;
        // A truncated sequence ends at the first byte that does not continue it, and it still
        // counts as one code point.
        while (end < text.size() && end < pos + length &&
               (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
            ++end;
        }
        pos = end;
        ++taken;
    }
    return std::string(text.substr(0, pos));
}

void unique_push(std::vector<std::string>& list, std::string text) {
    for (const auto& existing : list) {
        if (existing == text) {
            return;
        }
    }
    list.push_back(std::move(text));
}

std::vector<std::string> usable_strings(const json* value) {
    std::vector<std::string> out;
    if (value == nullptr || !value->is_array()) {
        return out;
    }
    for (const auto& element : *value) {
        if (auto text = trimmed_string(&element)) {
            out.push_back(std::move(*text));
        }
    }
    return out;
}

} // namespace tamri
