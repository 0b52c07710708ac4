#include "runtime/selector_switch.h"

#include <algorithm>

#include "account/login_state.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/tasks.h"
#include "common/text.h"
#include "common/url.h"
#include "common/value_helpers.h"
#include "lib/vpn_services.h"
#include "runtime/control_api.h"
#include "runtime/runtime_platform.h"
#include "singbox/config_write.h"
#include "singbox/node_values.h"
#include "singbox/plan_choice.h"

namespace tamri {

namespace {

constexpr int k_selector_tries = 10;
constexpr std::uint64_t k_selector_pause_ms = 300;
constexpr const char* k_sync_failed = "SINGBOX_SELECTOR_SYNC_FAILED";

std::string blocking_target(bool enabled) {
    return enabled ? "block" : "direct";
}

bool mode_names_node(std::string_view mode_key) {
    return mode_key == to_text(ModeKey::split) || mode_key == to_text(ModeKey::global);
}

SelectorTargets targets_for(std::string_view mode_key, const std::optional<std::string>& node, bool has_auto,
                            const Settings& settings) {
    std::string main = has_auto ? "auto" : "direct";
    std::string other = "direct";
    if (mode_key == to_text(ModeKey::direct)) {
        main = "direct";
    } else if (mode_key == to_text(ModeKey::split) && node) {
        main = *node;
    } else if (mode_key == to_text(ModeKey::global) && node) {
        main = *node;
        other = *node;
    }
    return SelectorTargets{{
        {"selectorMain", main},
        {"selectorOther", other},
        {"selectorAD", blocking_target(settings.ad_block_primary_enabled)},
        {"selectorPrivacy", blocking_target(settings.privacy_protection_enabled)},
    }};
}

// Smart mode's selector serves the "auto" group; only a group that holds a node keeps the
// traffic in the tunnel.
bool smart_serves_a_node(const RunningConfiguration& running) {
    return running.has_auto && !running.node_tags.empty();
}

// The running configuration's node for a stored selection in a mode that names one: the
// stored node when the runtime holds it, else (no node stored) the node the runtime follows.
// None when the stored node is one the runtime does not hold, or when the stored plan has no
// usable node left that the runtime holds.
std::optional<std::string> served_node(const RunningConfiguration& running, const PlanChoice& plan,
                                       const UserSelection& selection) {
    const bool plan_keeps_a_running_node =
        std::any_of(plan.nodes.begin(), plan.nodes.end(), [&](const json* node) {
            const auto id = get_string_value(*node, "id");
            return id && running.holds_node(*id);
        });
    if (!plan_keeps_a_running_node) {
        return std::nullopt;
    }
    if (selection.node_id && !is_blank(*selection.node_id)) {
        std::string wanted = trim_ws(*selection.node_id);
        if (!running.holds_node(wanted)) {
            return std::nullopt;
        }
        return wanted;
    }
    return running.node;
}

void log_not_served(const std::string& reason) {
    core_logger()->info("[sing-box] The running configuration cannot serve the selection after {}; it "
                        "applies at the next start",
                        reason);
}

AppError sync_failed(std::string message, json details) {
    return app_error(k_sync_failed, std::move(message), std::move(details));
}

json error_value(const AppError& error) {
    json value{{"code", error.code}, {"message", error.message}};
    if (error.details) {
        value["details"] = *error.details;
    }
    return value;
}

// What "GET /proxies" says each selector serves; an error when it cannot be read.
Result<json> read_selector_choices(const App& app, const std::shared_ptr<HttpClient>& http) {
    auto reply = fetch_control_endpoint(app, http, "GET", "/proxies", ControlTarget::path, std::nullopt,
                                        k_control_selector_timeout_ms);
    if (!reply) {
        return fail(std::move(reply.error()));
    }
    const std::optional<json> body =
        reply->status >= 200 && reply->status <= 299 ? parse_json(reply->body) : std::nullopt;
    const json* proxies = body ? json_member(*body, "proxies") : nullptr;
    if (proxies == nullptr || !proxies->is_object()) {
        return fail(app_error("SINGBOX_SELECTOR_RESPONSE_ERROR", "sing-box selector state is unreadable",
                              json{{"status", reply->status}}));
    }
    return *proxies;
}

std::optional<json> selector_mismatch(const json& proxies, const SelectorTargets& targets) {
    for (const auto& target : targets) {
        const json* selector = json_member(proxies, target.selector_tag);
        const json* now = selector != nullptr ? json_member(*selector, "now") : nullptr;
        if (now == nullptr || !now->is_string() ||
            now->get_ref<const std::string&>() != target.outbound_tag) {
            return json{{"expected", target.outbound_tag},
                        {"now", now != nullptr ? *now : json(nullptr)},
                        {"selectorTag", target.selector_tag}};
        }
    }
    return std::nullopt;
}

bool runtime_is_current(BridgeState& state, std::uint64_t generation) {
    return state.runtime_active.load() && state.runtime_generation.load() == generation;
}

// Records what the main selectors serve after they were switched.
void note_served(BridgeState& state, std::uint64_t generation, const SelectorChoice& choice) {
    auto guard = state.running_config.lock();
    if (guard.poisoned() || !*guard || (*guard)->generation != generation) {
        return;
    }
    (*guard)->mode_key = choice.mode_key;
    (*guard)->node = choice.node;
}

Result<SelectorApply> apply_for_generation(App& app, const std::shared_ptr<HttpClient>& http,
                                           const std::string& reason, std::uint64_t generation) {
    if (!runtime_is_current(app.state, generation)) {
        return SelectorApply::skipped;
    }
    auto inputs = load_runtime_start_inputs(app, std::string());
    if (!inputs) {
        return fail(std::move(inputs.error()));
    }
    if (!*inputs) {
        core_logger()->warn("[sing-box] Skip selector switch after {}: no login cache", reason);
        return SelectorApply::skipped;
    }
    const RuntimeStartInputs& state = **inputs;
    // A runtime whose configuration is unknown keeps its main selectors: only a running
    // configuration can tell which node they may name.
    const std::optional<RunningConfiguration> running = current_running_configuration(app.state, generation);
    const SelectorChoice choice =
        running
            ? resolve_runtime_selector_targets(*running, &state.login_data, state.settings, state.selection)
            : SelectorChoice{false, {}, {}, targets_for("", std::nullopt, false, state.settings)};

    std::optional<AppError> first_error;
    bool main_switched = choice.served;
    for (std::size_t index = 0; index < choice.targets.size(); ++index) {
        const bool main_selector = index < 2;
        if (main_selector && !main_switched) {
            continue;
        }
        if (!runtime_is_current(app.state, generation)) {
            return SelectorApply::skipped;
        }
        const SelectorTarget& target = choice.targets[index];
        if (auto switched = select_outbound(app, http, target.selector_tag, target.outbound_tag); !switched) {
            if (!first_error) {
                first_error = std::move(switched.error());
            }
            // The blocking selectors do not depend on the main ones: they are still sent.
            if (main_selector) {
                main_switched = false;
            }
        }
    }
    if (main_switched) {
        note_served(app.state, generation, choice);
    }
    if (first_error) {
        return fail(std::move(*first_error));
    }
    if (!choice.served) {
        log_not_served(reason);
        return SelectorApply::not_served;
    }
    return SelectorApply::applied;
}

} // namespace

SelectorChoice resolve_runtime_selector_targets(const RunningConfiguration& running, const json* login_data,
                                                const Settings& settings, const UserSelection& selection) {
    SelectorChoice choice;
    const std::string_view wanted_mode = to_text(selection.mode_key);
    std::optional<PlanChoice> plan;
    if (login_data != nullptr) {
        plan = choose_plan_and_node(*login_data, selection);
    }
    // Smart mode on a configuration whose selector would serve "direct" waits for a start that
    // can serve it.
    const bool mode_servable = wanted_mode != to_text(ModeKey::smart) || smart_serves_a_node(running);
    if (plan && plan->plan_id == running.plan_id && mode_servable) {
        if (!mode_names_node(wanted_mode)) {
            choice.served = true;
            choice.node = running.node;
        } else if (auto node = served_node(running, *plan, selection)) {
            choice.served = true;
            choice.node = std::move(node);
        }
    }
    if (choice.served) {
        choice.mode_key = std::string(wanted_mode);
    } else {
        choice.mode_key = running.mode_key;
        choice.node = running.node;
    }
    choice.targets = targets_for(choice.mode_key, choice.node, running.has_auto, settings);
    return choice;
}

VoidResult select_outbound(const App& app, const std::shared_ptr<HttpClient>& http,
                           const std::string& selector_tag, const std::string& outbound_tag) {
    auto reply = fetch_control_endpoint(app, http, "PUT", "/proxies/" + form_urlencode(selector_tag),
                                        ControlTarget::path, json{{"name", outbound_tag}},
                                        k_control_selector_timeout_ms);
    if (!reply) {
        const AppError& failed = reply.error();
        return fail(app_error(failed.code, failed.message,
                              json{{"details", failed.details.value_or(json(nullptr))},
                                   {"outboundTag", outbound_tag},
                                   {"selectorTag", selector_tag}}));
    }
    if (reply->status >= 200 && reply->status <= 299) {
        return {};
    }
    return fail(app_error("SINGBOX_SELECTOR_RESPONSE_ERROR", "sing-box selector update failed",
                          json{{"body", utf8_lossy(reply->body)},
                               {"outboundTag", outbound_tag},
                               {"selectorTag", selector_tag},
                               {"status", reply->status}}));
}

std::optional<RunningConfiguration> current_running_configuration(BridgeState& state,
                                                                  std::uint64_t generation) {
    if (!runtime_is_current(state, generation)) {
        return std::nullopt;
    }
    auto guard = state.running_config.lock();
    if (guard.poisoned() || !*guard || (*guard)->generation != generation) {
        return std::nullopt;
    }
    return **guard;
}

std::uint64_t begin_runtime_generation(BridgeState& state) {
    return state.runtime_generation.fetch_add(1) + 1;
}

void keep_running_configuration(BridgeState& state, RunningConfiguration running, std::uint64_t generation) {
    running.generation = generation;
    auto guard = state.running_config.lock();
    if (!guard.poisoned()) {
        *guard = std::move(running);
    }
}

VoidResult sync_selectors_for_start(App& app, const std::shared_ptr<HttpClient>& http,
                                    const std::filesystem::path& config_path, std::uint64_t generation) {
    std::optional<RunningConfiguration> running;
    {
        auto guard = app.state.running_config.lock();
        if (!guard.poisoned() && *guard && (*guard)->generation == generation) {
            running = **guard;
        }
    }
    if (!running) {
        auto written = read_running_configuration(config_path);
        if (!written) {
            return fail(std::move(written.error()));
        }
        if (!*written) {
            core_logger()->warn("[sing-box] No running configuration beside {}; selectors stay as rendered",
                                path_to_string(config_path));
            return {};
        }
        running = std::move(*written);
        keep_running_configuration(app.state, *running, generation);
    }

    json last_error = nullptr;
    for (int attempt = 1; attempt <= k_selector_tries; ++attempt) {
        if (app.state.quitting.load() || app.state.runtime_generation.load() != generation) {
            return fail(
                sync_failed("sing-box start was replaced before its selectors were set", json::object()));
        }
        auto inputs = load_runtime_start_inputs(app, std::string());
        if (!inputs) {
            return fail(std::move(inputs.error()));
        }
        Settings settings;
        UserSelection selection;
        const json* login = nullptr;
        if (*inputs) {
            settings = (*inputs)->settings;
            selection = (*inputs)->selection;
            login = &(*inputs)->login_data;
        } else if (auto loaded = load_settings(app)) {
            settings = *loaded;
        }
        const SelectorChoice choice = resolve_runtime_selector_targets(*running, login, settings, selection);
        std::optional<AppError> failed;
        for (const auto& target : choice.targets) {
            if (auto switched = select_outbound(app, http, target.selector_tag, target.outbound_tag);
                !switched) {
                failed = std::move(switched.error());
                break;
            }
        }
        if (!failed) {
            auto proxies = read_selector_choices(app, http);
            if (!proxies) {
                failed = std::move(proxies.error());
            } else if (auto mismatch = selector_mismatch(*proxies, choice.targets)) {
                failed = app_error(k_sync_failed, "sing-box selector does not serve its target", *mismatch);
            } else {
                running->mode_key = choice.mode_key;
                running->node = choice.node;
                keep_running_configuration(app.state, *running, generation);
                return {};
            }
        }
        last_error = error_value(*failed);
        if (attempt < k_selector_tries) {
            sleep_ms(k_selector_pause_ms);
        }
    }
    return fail(sync_failed("sing-box selectors could not be set before connecting",
                            json{{"attempts", k_selector_tries}, {"lastError", std::move(last_error)}}));
}

Result<SelectorApply> apply_selectors_from_state(App& app, const std::shared_ptr<HttpClient>& http,
                                                 const std::string& reason) {
    return apply_for_generation(app, http, reason, app.state.runtime_generation.load());
}

void spawn_apply_selectors_after_start(App app, std::shared_ptr<HttpClient> http) {
    const std::uint64_t generation = app.state.runtime_generation.load();
    spawn_task("apply_selectors_after_start", [app, http = std::move(http), generation]() mutable {
        if (auto ready = wait_for_control_api_ready(app, http); !ready) {
            core_logger()->warn("[sing-box] Control API did not become ready after process start: {}",
                                debug_form(ready.error()));
            return;
        }
        std::optional<AppError> last_error;
        for (int attempt = 1; attempt <= k_selector_tries; ++attempt) {
            auto applied = apply_for_generation(app, http, "vpn:start", generation);
            if (applied) {
                return;
            }
            last_error = std::move(applied.error());
            if (attempt < k_selector_tries) {
                sleep_ms(k_selector_pause_ms);
            }
        }
        core_logger()->warn("[sing-box] Failed to sync selectors after process start: {}",
                            debug_form(*last_error));
    });
}

void spawn_apply_selectors_after_tray_selection(App app, std::shared_ptr<HttpClient> http,
                                                std::string reason) {
    spawn_task("apply_selectors_after_tray_selection",
               [app, http = std::move(http), reason = std::move(reason)]() mutable {
                   if (auto applied = apply_selectors_from_state(app, http, reason); !applied) {
                       core_logger()->warn("[sing-box] Failed to apply runtime selector switch after {}: {}",
                                           reason, debug_form(applied.error()));
                   } else if (*applied == SelectorApply::skipped) {
                       return;
                   }
                   // The pick's own redraw came before the switch; this one names what runs now.
                   if (auto refreshed = refresh_tray(app); !refreshed) {
                       core_logger()->warn("[tray] Failed to refresh after selector switch: {}",
                                           debug_form(refreshed.error()));
                   }
               });
}

} // namespace tamri
