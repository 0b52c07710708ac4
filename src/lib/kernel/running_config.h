#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/kernel/connection_mode.h"

// What the running sing-box was rendered for: its plan, the nodes that got an outbound, and
// the mode and node its selectors serve. While sing-box runs, every selector switch, tray
// label and pick is worked out from this, never from the stored login and selection alone:
// those may name a plan or node that the running configuration does not hold, and a switch
// to it would be refused or fall back to "direct". Plain data; any thread.
namespace tamri {

using json = nlohmann::json;

// The file beside "config.json" that holds the running configuration of the configuration
// written there, so that a client adopting a runtime knows it too.
inline constexpr std::string_view k_running_config_file_name = "config-choices.json";

// A node's name and country as its render found them, trimmed; none when missing or blank.
struct RenderedNodeLabel {
    std::optional<std::string> name;
    std::optional<std::string> country;

    bool operator==(const RenderedNodeLabel&) const = default;
};

struct RunningConfiguration {
    // The rendered plan's "sid"; none when the plan has no numeric one.
    std::optional<std::int64_t> plan_id;
    // The node outbounds' tags (the nodes' ids), in ascending byte order.
    std::vector<std::string> node_tags;
    // The name and country of each node in `node_tags`, by tag, as the render found them: the
    // tray names the nodes it serves by them once no login lists the nodes any more (a sign-out
    // while connected). A tag without an entry is named by itself.
    std::map<std::string, RenderedNodeLabel, std::less<>> node_labels;
    // Whether an "auto" outbound exists (smart mode's target; "direct" without it).
    bool has_auto = false;
    // The mode the selectors serve.
    ConnectionMode mode_key = ConnectionMode::smart;
    // The node the selectors follow in split and global mode, one of `node_tags`; none only
    // when no node has an outbound.
    std::optional<std::string> node;
    // Whether the ad-block and privacy selectors serve "block" (else "direct").
    bool ad_block = false;
    bool privacy = false;
    // The runtime this belongs to (BridgeState::runtime_generation at its start); not stored.
    std::uint64_t generation = 0;
    // The control-API secret the runtime was given, which every request to it carries; none
    // when it was given none. Not stored: the runtime's own configuration holds it.
    std::optional<std::string> control_secret;

    bool holds_node(std::string_view id) const;

    bool operator==(const RunningConfiguration&) const = default;
};

// {"adBlock","hasAuto","mode","node","nodeLabels","nodeTags","planId","privacy"}; "nodeLabels"
// maps a tag to {"name","country"}, each member only when present.
json running_configuration_to_json(const RunningConfiguration& running);

// None when the value is not such an object (a missing or damaged file); tags that are not
// non-empty strings are dropped, labels of tags that are not kept and members that are not
// strings are dropped (a file without labels names every node by its tag), a mode text that is no mode key is
// smart (whose targets its selectors get), a node that is not among the tags is none, and a blocking choice
// that is not a boolean is false.
std::optional<RunningConfiguration> running_configuration_from_json(const json& value);

} // namespace tamri
