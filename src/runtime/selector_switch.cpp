#include "runtime/selector_switch.h"

#include "account/login_state.h"
#include "common/logging.h"
#include "common/tasks.h"
#include "common/text.h"
#include "common/url.h"
#include "lib/vpn_services.h"
#include "runtime/control_api.h"
#include "runtime/runtime_platform.h"
#include "singbox/plan_choice.h"

namespace tamri {

namespace {

constexpr int k_after_start_attempts = 10;
constexpr std::uint64_t k_after_start_pause_ms = 300;

std::string blocking_target(bool enabled) {
    return enabled ? "block" : "direct";
}

} // namespace

SelectorTargets resolve_runtime_selector_targets(const json& login_data, const Settings& settings,
                                                 const UserSelection& selection) {
    std::string node = "direct";
    if (auto choice = choose_plan_and_node(login_data, selection); choice && choice->node_id) {
        node = *choice->node_id;
    }
    std::string main = "auto";
    std::string other = "direct";
    switch (selection.mode_key) {
    case ModeKey::direct:
        main = "direct";
        break;
    case ModeKey::split:
        main = node;
        break;
    case ModeKey::global:
        main = node;
        other = node;
        break;
    case ModeKey::smart:
        break;
    }
    return SelectorTargets{{
        {"selectorMain", main},
        {"selectorOther", other},
        {"selectorAD", blocking_target(settings.ad_block_primary_enabled)},
        {"selectorPrivacy", blocking_target(settings.privacy_protection_enabled)},
    }};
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

Result<bool> apply_selectors_from_state(App& app, const std::shared_ptr<HttpClient>& http,
                                        const std::string& reason) {
    if (!app.state.runtime_active.load()) {
        return false;
    }
    auto inputs = load_runtime_start_inputs(app, std::string());
    if (!inputs) {
        return fail(std::move(inputs.error()));
    }
    if (!*inputs) {
        core_logger()->warn("[sing-box] Skip selector switch after {}: no login cache", reason);
        return false;
    }
    const RuntimeStartInputs& state = **inputs;
    for (const auto& target :
         resolve_runtime_selector_targets(state.login_data, state.settings, state.selection)) {
        if (auto switched = select_outbound(app, http, target.selector_tag, target.outbound_tag); !switched) {
            return fail(std::move(switched.error()));
        }
    }
    return true;
}

void spawn_apply_selectors_after_start(App app, std::shared_ptr<HttpClient> http) {
    spawn_task("apply_selectors_after_start", [app, http = std::move(http)]() mutable {
        if (auto ready = wait_for_control_api_ready(app, http); !ready) {
            core_logger()->warn("[sing-box] Control API did not become ready after process start: {}",
                                debug_form(ready.error()));
            return;
        }
        std::optional<AppError> last_error;
        for (int attempt = 1; attempt <= k_after_start_attempts; ++attempt) {
            auto applied = apply_selectors_from_state(app, http, "vpn:start");
            if (applied) {
                return;
            }
            last_error = std::move(applied.error());
            if (attempt < k_after_start_attempts) {
                sleep_ms(k_after_start_pause_ms);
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
                   }
               });
}

} // namespace tamri
