#include <gtest/gtest.h>

#include "lib/kernel/connection_mode.h"
#include "lib/kernel/running_config.h"

namespace tamri {
namespace {

TEST(ConnectionModeText, EachModeHasOneKeyAndOtherTextsNone) {
    const std::pair<ConnectionMode, const char*> modes[] = {
        {ConnectionMode::direct, "mode.direct"},
        {ConnectionMode::split, "mode.split"},
        {ConnectionMode::smart, "mode.smart"},
        {ConnectionMode::global, "mode.global"},
    };
    for (const auto& [mode, text] : modes) {
        EXPECT_EQ(text, to_text(mode)) << text;
        EXPECT_EQ(mode, connection_mode_from_text(text)) << text;
    }
    for (const char* other :
         {"", "MODE.DIRECT", "Mode.Global", " mode.split", "mode.smart ", "global", "mode."}) {
        EXPECT_EQ(std::nullopt, connection_mode_from_text(other)) << '"' << other << '"';
    }
}

// The running configuration's file names the mode by its key; a key this version does not know
// reads as smart, the targets its selectors got before.
TEST(ConnectionModeText, TheRunningConfigurationFileKeepsTheModeKey) {
    RunningConfiguration running;
    running.node_tags = {"n1"};
    running.mode_key = ConnectionMode::global;
    running.node = "n1";
    const json written = running_configuration_to_json(running);
    EXPECT_EQ("mode.global", written["mode"]);
    EXPECT_EQ(running, running_configuration_from_json(written));

    json unknown = written;
    unknown["mode"] = "mode.later";
    const auto read = running_configuration_from_json(unknown);
    ASSERT_TRUE(read);
    EXPECT_EQ(ConnectionMode::smart, read->mode_key);
    unknown["mode"] = 2;
    EXPECT_FALSE(running_configuration_from_json(unknown)) << "a mode that is no text is a damaged file";
}

} // namespace
} // namespace tamri
