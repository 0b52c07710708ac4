/*
 * Checks that each VPN state and its text convert both ways. Texts that differ only by case, by
 * spaces or by wording parse to no state, so the parse must be exact.
 */
#include <gtest/gtest.h>

#include "lib/kernel/bridge_state.h"

namespace tamri {
namespace {

TEST(VpnStateText, EachStateHasOneTextAndOtherTextsNone) {
    const std::pair<VpnState, const char*> states[] = {
        {VpnState::disconnected, "disconnected"},
        {VpnState::connecting, "connecting"},
        {VpnState::connected, "connected"},
        {VpnState::error, "error"},
    };
    for (const auto& [state, text] : states) {
        EXPECT_EQ(text, to_text(state)) << text;
        EXPECT_EQ(state, vpn_state_from_text(text)) << text;
    }
    for (const char* other : {"", "Connected", " connected", "connected ", "running", "disconnecting"}) {
        EXPECT_EQ(std::nullopt, vpn_state_from_text(other)) << '"' << other << '"';
    }
}

} // namespace
} // namespace tamri
