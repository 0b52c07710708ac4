#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

// A table that pairs the values of an enum with their texts in the store, on the bridge or in
// the tray, so that each enum converts to and from its text in one place. Pure; any thread.
namespace tamri {

template <class Enum, std::size_t N> using TextTable = std::array<std::pair<Enum, std::string_view>, N>;

// The first text of `value` in the table; the first entry's text for a value it lacks.
template <class Enum, std::size_t N>
constexpr std::string_view text_of(const TextTable<Enum, N>& table, Enum value) {
    for (const auto& [entry, text] : table) {
        if (entry == value) {
            return text;
        }
    }
    return table.front().second;
}

// The value whose text is `text` (an exact, case-sensitive match); none for any other text.
template <class Enum, std::size_t N>
constexpr std::optional<Enum> value_of(const TextTable<Enum, N>& table, std::string_view text) {
    for (const auto& [entry, name] : table) {
        if (name == text) {
            return entry;
        }
    }
    return std::nullopt;
}

} // namespace tamri
