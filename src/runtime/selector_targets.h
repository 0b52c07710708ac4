#pragma once

#include <array>
#include <optional>
#include <string>

#include "account/settings.h"
#include "lib/kernel/running_config.h"

// What the four selectors ("selectorMain", "selectorOther", "selectorAD", "selectorPrivacy") are
// to serve: the targets of a mode, node and blocking choices, those of the stored choices on a
// runtime rendered as a running configuration, and the choice that configuration serves. Pure:
// any thread.
namespace tamri {

struct SelectorTarget {
    std::string selector_tag;
    std::string outbound_tag;

    bool operator==(const SelectorTarget&) const = default;
};

using SelectorTargets = std::array<SelectorTarget, 4>;

// What the selectors are to serve.
struct SelectorChoice {
    // Whether the running configuration serves the stored plan, node and mode; when it does
    // not, the main selectors keep what the running configuration serves.
    bool served = false;
    // The mode and node of the main targets.
    ConnectionMode mode_key = ConnectionMode::smart;
    std::optional<std::string> node;
    // Always in the order main, other, ad-block, privacy.
    SelectorTargets targets;

    bool operator==(const SelectorChoice&) const = default;
};

// The targets of a mode and node (smart mode serves "auto" when `has_auto`, else "direct") and
// of the two blocking choices ("block" or "direct").
SelectorTargets targets_for(ConnectionMode mode_key, const std::optional<std::string>& node, bool has_auto,
                            bool ad_block, bool privacy);
// The same, with the blocking choices of `settings`.
SelectorTargets targets_for(ConnectionMode mode_key, const std::optional<std::string>& node, bool has_auto,
                            const Settings& settings);

// The choice a runtime of `running` serves, as its file or memory says.
SelectorChoice running_choice(const RunningConfiguration& running);

// The targets that a runtime of `running` serves: its mode, node and blocking choices.
SelectorTargets served_selector_targets(const RunningConfiguration& running);

// The targets for the stored choices on a runtime rendered as `running`: the stored plan (none
// stands for the one it runs), the stored node among those it holds, and the mode; where the
// mode names a node, "direct" never takes its place.
SelectorChoice resolve_runtime_selector_targets(const RunningConfiguration& running, const Settings& settings,
                                                const UserSelection& selection);

} // namespace tamri
