#include "runtime/selector_targets.h"

#include <utility>

#include "common/text.h"

namespace tamri {

namespace {

std::string blocking_target(bool enabled) {
    return enabled ? "block" : "direct";
}

bool mode_names_node(ConnectionMode mode_key) {
    return mode_key == ConnectionMode::split || mode_key == ConnectionMode::global;
}

// Smart mode's selector serves the "auto" group; only a group that holds a node keeps the
// traffic in the tunnel.
bool smart_serves_a_node(const RunningConfiguration& running) {
    return running.has_auto && !running.node_tags.empty();
}

// The running configuration's node for a stored selection in a mode that names one: the
// stored node when the runtime holds it, else (no node stored) the node the runtime follows.
// None when the stored node is one the runtime does not hold, or when the runtime holds no node.
std::optional<std::string> served_node(const RunningConfiguration& running, const UserSelection& selection) {
    if (selection.node_id && !is_blank(*selection.node_id)) {
        std::string wanted = trim_ws(*selection.node_id);
        if (!running.holds_node(wanted)) {
            return std::nullopt;
        }
        return wanted;
    }
    return running.node;
}

} // namespace

SelectorTargets targets_for(ConnectionMode mode_key, const std::optional<std::string>& node, bool has_auto,
                            bool ad_block, bool privacy) {
    std::string main = has_auto ? "auto" : "direct";
    std::string other = "direct";
    if (mode_key == ConnectionMode::direct) {
        main = "direct";
    } else if (mode_key == ConnectionMode::split && node) {
        main = *node;
    } else if (mode_key == ConnectionMode::global && node) {
        main = *node;
        other = *node;
    }
    return SelectorTargets{{
        {"selectorMain", main},
        {"selectorOther", other},
        {"selectorAD", blocking_target(ad_block)},
        {"selectorPrivacy", blocking_target(privacy)},
    }};
}

SelectorTargets targets_for(ConnectionMode mode_key, const std::optional<std::string>& node, bool has_auto,
                            const Settings& settings) {
    return targets_for(mode_key, node, has_auto, settings.ad_block_primary_enabled,
                       settings.privacy_protection_enabled);
}

SelectorChoice running_choice(const RunningConfiguration& running) {
    return SelectorChoice{true, running.mode_key, running.node, served_selector_targets(running)};
}

SelectorTargets served_selector_targets(const RunningConfiguration& running) {
    return targets_for(running.mode_key, running.node, running.has_auto, running.ad_block, running.privacy);
}

SelectorChoice resolve_runtime_selector_targets(const RunningConfiguration& running, const Settings& settings,
                                                const UserSelection& selection) {
    SelectorChoice choice;
    const ConnectionMode wanted_mode = selection.mode_key;
    // A selection without a plan takes the account's first one, which the runtime was rendered
    // for; another plan needs a render of its own.
    const bool plan_served = !selection.product_sid || selection.product_sid == running.plan_id;
    // Smart mode on a configuration whose selector would serve "direct" waits for a start that
    // can serve it.
    const bool mode_servable = wanted_mode != ConnectionMode::smart || smart_serves_a_node(running);
    if (plan_served && mode_servable) {
        if (!mode_names_node(wanted_mode)) {
            choice.served = true;
            choice.node = running.node;
        } else if (auto node = served_node(running, selection)) {
            choice.served = true;
            choice.node = std::move(node);
        }
    }
    if (choice.served) {
        choice.mode_key = wanted_mode;
    } else {
        choice.mode_key = running.mode_key;
        choice.node = running.node;
    }
    choice.targets = targets_for(choice.mode_key, choice.node, running.has_auto, settings);
    return choice;
}

} // namespace tamri
