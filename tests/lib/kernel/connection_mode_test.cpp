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

// The file keeps each node's name and country as rendered, for a client that adopts the runtime
// and names its nodes after a sign-out; labels of tags it does not hold and members that are no
// text are dropped, and a file written before labels were kept reads without any.
TEST(ConnectionModeText, TheRunningConfigurationFileKeepsTheNodeLabels) {
    RunningConfiguration running;
    running.node_tags = {"a", "b", "c"};
    running.node_labels = {{"a", {"Tunnel A", "jp"}}, {"b", {std::nullopt, "DE"}}, {"c", {}}};
    running.node = "a";
    const json written = running_configuration_to_json(running);
    EXPECT_EQ(json::parse(R"({"a": {"name": "Tunnel A", "country": "jp"}, "b": {"country": "DE"}, "c": {}})"),
              written["nodeLabels"]);
    EXPECT_EQ(running, running_configuration_from_json(written));

    json odd = written;
    odd["nodeLabels"]["gone"] = {{"name", "Gone"}};
    odd["nodeLabels"]["b"]["name"] = 7;
    const auto read = running_configuration_from_json(odd);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->node_labels.contains("gone"));
    EXPECT_EQ((RenderedNodeLabel{std::nullopt, "DE"}), read->node_labels.at("b"));

    json older = written;
    older.erase("nodeLabels");
    EXPECT_TRUE(running_configuration_from_json(older)->node_labels.empty());
}

} // namespace
} // namespace tamri
