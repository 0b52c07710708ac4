#include "tray/tray_snapshot.h"

#include <algorithm>
#include <map>

#include "account/login_state.h"
#include "account/settings.h"
#include "common/json_util.h"
#include "common/text.h"
#include "common/unicode_case.h"
#include "runtime/selector_switch.h"
#include "singbox/plan_choice.h"

namespace tamri {

namespace {

// The trimmed text of a string member; none when it is missing, not a string or blank.
std::optional<std::string> trimmed_member(const json& node, std::string_view key) {
    const json* value = json_member(node, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    std::string text = trim_ws(value->get_ref<const std::string&>());
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::vector<TrayNodeOption> node_options(const std::vector<const json*>& nodes) {
    // A std::map orders ids by their bytes and keeps the first node of each id.
    std::map<std::string, TrayNodeOption> by_id;
    for (const json* node : nodes) {
        std::optional<std::string> id = trimmed_member(*node, "id");
        if (!id || by_id.contains(*id)) {
            continue;
        }
        TrayNodeOption option;
        option.id = *id;
        option.name = trimmed_member(*node, "name").value_or(*id);
        if (auto country = trimmed_member(*node, "country")) {
            option.country = unicode_upper(*country);
        }
        by_id.emplace(*id, std::move(option));
    }
    std::vector<TrayNodeOption> options;
    options.reserve(by_id.size());
    for (auto& [id, option] : by_id) {
        options.push_back(std::move(option));
    }
    return options;
}

// The nodes of a running configuration, named as the login's plan names them; a node the
// login no longer lists is named by its id.
void name_running_nodes(TraySnapshot& snapshot, const RunningConfiguration& running,
                        const std::optional<json>& login) {
    std::vector<const json*> listed;
    if (login) {
        const UserSelection plan_only{ConnectionMode::smart, std::nullopt, running.plan_id};
        if (auto choice = choose_plan_and_node(*login, plan_only);
            choice && choice->plan_id == running.plan_id) {
            for (const json* node : choice->nodes) {
                const auto id = trimmed_member(*node, "id");
                if (id && running.holds_node(*id)) {
                    listed.push_back(node);
                }
            }
        }
    }
    snapshot.nodes = node_options(listed);
    std::vector<TrayNodeOption> unlisted;
    for (const std::string& tag : running.node_tags) {
        const bool named = std::any_of(snapshot.nodes.begin(), snapshot.nodes.end(),
                                       [&](const TrayNodeOption& option) { return option.id == tag; });
        if (!named) {
            unlisted.push_back(TrayNodeOption{tag, tag, std::nullopt});
        }
    }
    snapshot.nodes.insert(snapshot.nodes.end(), unlisted.begin(), unlisted.end());
    std::sort(snapshot.nodes.begin(), snapshot.nodes.end(),
              [](const TrayNodeOption& a, const TrayNodeOption& b) { return a.id < b.id; });
    snapshot.selected_node.reset();
    for (const TrayNodeOption& node : snapshot.nodes) {
        if (running.node && node.id == *running.node) {
            snapshot.selected_node = node;
        }
    }
    if (!snapshot.selected_node && !snapshot.nodes.empty()) {
        snapshot.selected_node = snapshot.nodes.front();
    }
    snapshot.mode = running.mode_key;
}

VpnState vpn_state(BridgeState& state) {
    auto guard = state.vpn_status.lock();
    if (guard.poisoned()) {
        return VpnState::disconnected;
    }
    return guard->state;
}

} // namespace

TraySnapshot capture_tray_snapshot(const App& app, BridgeState& state) {
    TraySnapshot snapshot;
    // Read without the first-use write of the defaults: drawing the tray stores nothing.
    if (auto settings = read_settings(app)) {
        snapshot.language = to_text(settings->language);
    }
    UserSelection selection;
    if (auto loaded = load_selection(app)) {
        selection = std::move(*loaded);
    }
    std::optional<json> login;
    if (auto cached = load_login_cache_raw(app)) {
        login = std::move(*cached);
    }
    if (login) {
        if (auto choice = choose_plan_and_node(*login, selection)) {
            snapshot.nodes = node_options(choice->nodes);
            for (const TrayNodeOption& node : snapshot.nodes) {
                if (choice->node_id && node.id == *choice->node_id) {
                    snapshot.selected_node = node;
                    break;
                }
            }
            if (!snapshot.selected_node && !snapshot.nodes.empty()) {
                snapshot.selected_node = snapshot.nodes.front();
            }
        }
    }
    snapshot.status = vpn_state(state);
    snapshot.mode = selection.mode_key;
    // While sing-box runs, the tray names the plan, node and mode it serves, which a stored
    // choice it cannot serve does not change until the next start.
    if (auto running = current_running_configuration(state, state.runtime_generation.load())) {
        name_running_nodes(snapshot, *running, login);
    }
    snapshot.vpn_on = snapshot.status == VpnState::connected || snapshot.status == VpnState::connecting;
    snapshot.busy = state.tray_toggle_busy.load();
    return snapshot;
}

std::string resolve_profile_id_for_tray(const App& app) {
    auto selection = load_selection(app);
    if (!selection || !selection->node_id) {
        return "default";
    }
    std::string id = trim_ws(*selection->node_id);
    return id.empty() ? "default" : id;
}

} // namespace tamri
