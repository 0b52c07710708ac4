#include "tray/tray_snapshot.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "account/login_state.h"
#include "account/settings.h"
#include "account/store_file.h"
#include "account/store_read_key.h"
#include "common/json_util.h"
#include "common/text.h"
#include "common/unicode_case.h"
#include "runtime/runtime_generation.h"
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

// A node of the running configuration that the login does not list (no login after a
// sign-out, or a plan changed since the start): named as its render found it, else by its tag.
TrayNodeOption served_node(const RunningConfiguration& running, const std::string& tag) {
    TrayNodeOption option{tag, tag, std::nullopt};
    if (const auto label = running.node_labels.find(tag); label != running.node_labels.end()) {
        if (label->second.name) {
            option.name = *label->second.name;
        }
        if (label->second.country) {
            option.country = unicode_upper(*label->second.country);
        }
    }
    return option;
}

// The nodes of a running configuration, named as the login's plan names them, else as served.
std::vector<TrayNodeOption> named_running_nodes(const RunningConfiguration& running, const json* login) {
    std::vector<const json*> listed;
    if (login != nullptr) {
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
    std::vector<TrayNodeOption> named = node_options(listed);
    // Both lists are in ascending byte order of id, and every listed node is a running one: one
    // walk through both merges them.
    std::vector<TrayNodeOption> nodes;
    nodes.reserve(running.node_tags.size());
    auto next = named.begin();
    for (const std::string& tag : running.node_tags) {
        if (next != named.end() && next->id == tag) {
            nodes.push_back(std::move(*next++));
        } else {
            nodes.push_back(served_node(running, tag));
        }
    }
    return nodes;
}

// The running nodes as the tray last named them, kept while the login (the same parsed document,
// which the tray keeps while its stored text is the same) and the running plan, tags and labels
// are as they were: naming them walks every node of the plan at each redraw otherwise.
std::vector<TrayNodeOption> running_nodes(const RunningConfiguration& running,
                                          const std::shared_ptr<const json>& login) {
    struct Named {
        std::shared_ptr<const json> login;
        std::optional<std::int64_t> plan_id;
        std::vector<std::string> node_tags;
        std::map<std::string, RenderedNodeLabel, std::less<>> node_labels;
        std::vector<TrayNodeOption> nodes;
    };
    static std::mutex mutex;
    static std::optional<Named> kept; // guarded by mutex
    {
        std::lock_guard guard(mutex);
        if (kept && kept->login == login && kept->plan_id == running.plan_id &&
            kept->node_tags == running.node_tags && kept->node_labels == running.node_labels) {
            return kept->nodes;
        }
    }
    std::vector<TrayNodeOption> nodes = named_running_nodes(running, login.get());
    std::lock_guard guard(mutex);
    kept = Named{login, running.plan_id, running.node_tags, running.node_labels, nodes};
    return nodes;
}

void name_running_nodes(TraySnapshot& snapshot, const RunningConfiguration& running,
                        const std::shared_ptr<const json>& login) {
    snapshot.nodes = running_nodes(running, login);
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

// What the tray reads from the store: the language, the selection and the login cache.
struct StoredInputs {
    std::string language = "en-US";
    UserSelection selection;
    std::shared_ptr<const json> login;             // none when signed out
    std::shared_ptr<const std::string> login_text; // the login as stored
};

// The store as the tray last read it, kept while the store and the password are as they were
// then: each redraw (every status change, pick and mode switch) would otherwise read the store
// again. When the store changed (a mode switch saves the selection beside the login), the login
// parsed before is kept while its stored text is the same: parsing it again is the large part of a
// redraw on a plan of thousands of nodes. What failed to read is never kept.
StoredInputs stored_inputs(const App& app) {
    struct Kept {
        std::mutex mutex;
        std::optional<std::pair<StoreReadKey, StoredInputs>> inputs; // guarded by mutex
    };
    static Kept kept;
    const StoreReadKey key = store_read_key(app);
    StoredInputs before;
    {
        std::lock_guard guard(kept.mutex);
        if (kept.inputs && kept.inputs->first == key) {
            return kept.inputs->second;
        }
        if (kept.inputs) {
            before = kept.inputs->second;
        }
    }
    StoredInputs inputs;
    // Read without the first-use write of the defaults: drawing the tray stores nothing.
    auto settings = read_settings(app);
    if (settings) {
        inputs.language = to_text(settings->language);
    }
    auto selection = load_selection(app);
    if (selection) {
        inputs.selection = std::move(*selection);
    }
    auto login_text = load_login_cache_text(app);
    bool login_read = login_text.has_value();
    if (login_text && *login_text) {
        if (before.login_text && *before.login_text == **login_text) {
            inputs.login = before.login;
            inputs.login_text = before.login_text;
        } else if (auto login = parse_store_value(k_login_cache_store_key, **login_text)) {
            inputs.login = std::make_shared<const json>(std::move(*login));
            inputs.login_text = std::make_shared<const std::string>(std::move(**login_text));
        } else {
            login_read = false;
        }
    }
    if (settings && selection && login_read) {
        std::lock_guard guard(kept.mutex);
        kept.inputs.emplace(key, inputs);
    }
    return inputs;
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
    const StoredInputs inputs = stored_inputs(app);
    snapshot.language = inputs.language;
    const UserSelection& selection = inputs.selection;
    const std::shared_ptr<const json>& login = inputs.login;
    // While sing-box runs, the tray names the plan, node and mode it serves, which a stored
    // choice it cannot serve does not change until the next start: the stored choice's nodes are
    // not drawn then.
    const auto running = current_running_configuration(state, state.runtime_generation.load());
    if (login && !running) {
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
    if (running) {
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
