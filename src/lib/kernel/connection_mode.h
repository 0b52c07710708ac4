#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/text_table.h"

// How traffic is routed: the mode the user picks, the renderer writes into the configuration
// and the selectors serve. Pure; any thread.
namespace tamri {

// The numbers are the ones the page and the tray know.
enum class ConnectionMode : std::uint8_t { direct = 0, split = 1, smart = 2, global = 3 };

// The mode keys of the store ("modeKey"), the running configuration's file and the tray's
// menu items.
inline constexpr TextTable<ConnectionMode, 4> k_connection_mode_texts{{
    {ConnectionMode::direct, "mode.direct"},
    {ConnectionMode::split, "mode.split"},
    {ConnectionMode::smart, "mode.smart"},
    {ConnectionMode::global, "mode.global"},
}};

// "mode.direct", "mode.split", "mode.smart" or "mode.global".
constexpr std::string_view to_text(ConnectionMode mode) {
    return text_of(k_connection_mode_texts, mode);
}

// The mode of one of those keys (compared exactly); none for any other text.
constexpr std::optional<ConnectionMode> connection_mode_from_text(std::string_view text) {
    return value_of(k_connection_mode_texts, text);
}

} // namespace tamri
