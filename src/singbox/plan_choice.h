#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/settings.h"

// The one rule that picks the plan and node a configuration is rendered for. The renderer,
// the selector switches on a running sing-box and the tray all go through it, so that what
// they name is always what the running configuration holds. Pure; any thread.
namespace tamri {

using json = nlohmann::json;

struct PlanChoice {
    // Points into the login data given to `choose_plan_and_node`.
    const json* package = nullptr;
    // The JSON-object entries of the plan's "node" array, pointing into the login data.
    std::vector<const json*> nodes;
    // The selected node when one of the plan's nodes carries it, else the smallest usable id
    // in byte order; none when the plan has no node with an id.
    std::optional<std::string> node_id;
    // Whether `node_id` is the selection's own node (a node of the plan carries it), not the
    // fallback of a selection that names no node of the plan.
    bool node_from_selection = false;
    // The plan's "sid" as a finite number, truncated; none otherwise.
    std::optional<std::int64_t> plan_id;
};

// The plan whose "sid" equals the selection's plan, else the first plan with nodes, else the
// first plan; none when "packages" holds no object.
std::optional<PlanChoice> choose_plan_and_node(const json& login_data, const UserSelection& selection);

} // namespace tamri
