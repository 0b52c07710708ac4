#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Lenient readers of account-service node data and small writers of the outbound objects
// built from it. Pure and never failing; safe from any thread.
namespace tamri {

using json = nlohmann::json;

// The key's value when it is a JSON string that is not blank, trimmed; none for a missing
// key, a blank string, any other JSON type, or when `object` is no object.
std::optional<std::string> get_string_value(const json& object, std::string_view key);

// What `get_string_value` gives for the key, the empty text for none: a view into the value
// when it trims to itself, else into a text appended to `storage`.
std::string_view string_value_view(const json& object, std::string_view key,
                                   std::deque<std::string>& storage);

// Whether `get_string_value` would give `text` for this value; copies nothing.
bool has_trimmed_text(const json* value, std::string_view text);

// Whether the value is a JSON string that is not blank.
bool is_usable_string(const json* value);

// `unicode_lower`, without its cost for ASCII text, which it only changes in A-Z.
std::string lower_text(std::string_view text);

// A JSON number, or a JSON string whose trimmed text is a decimal number, as a finite
// floating-point value; none for anything else.
std::optional<double> finite_number(const json* value);

// The value truncated toward zero, saturated at the signed 64-bit bounds.
std::int64_t truncate_to_i64(double value);

// The first `count` code points of the text; the whole text when it is shorter.
std::string take_chars(std::string_view text, std::size_t count);

// Appends the text unless an equal text (byte for byte) is already in the list.
void unique_push(std::vector<std::string>& list, std::string text);

// The trimmed, non-blank strings of a JSON array, in order; other elements are skipped.
// A non-array gives an empty list.
std::vector<std::string> usable_strings(const json* value);

// Sets the member, replacing one already there; `object` must be an object. The member is
// built in place, as node outbounds are made by the thousand.
inline void insert_string(json& object, std::string_view key, std::string text) {
    object.get_ref<json::object_t&>().insert_or_assign(std::string(key), json(std::move(text)));
}

inline void insert_i64(json& object, std::string_view key, std::int64_t value) {
    object.get_ref<json::object_t&>().insert_or_assign(std::string(key), json(value));
}

} // namespace tamri
