#include "lib/channels/settings_channels.h"

#include <mutex>

#include "common/clock.h"
#include "common/logging.h"
#include "runtime/runtime_operation.h"
#include "runtime/selector_switch.h"
#include "tray/tray.h"

namespace tamri {

namespace {

// Whether the running sing-box serves the saved record (also when nothing runs). A switch
// that failed did not bring it there: the choice waits for the next start.
bool apply_selectors_or_warn(App& app, const std::shared_ptr<HttpClient>& http,
                             const ChangeFollowUps& follow_ups, const std::string& reason) {
    auto applied = follow_ups.apply_selectors(app, http, reason);
    if (!applied) {
        core_logger()->warn("[sing-box] Failed to apply runtime selector switch after {}: {}", reason,
                            debug_form(applied.error()));
        return false;
    }
    return *applied != SelectorApply::not_served && *applied != SelectorApply::rolled_back;
}

void refresh_tray_or_warn(App& app, const ChangeFollowUps& follow_ups, const char* what) {
    if (auto refreshed = follow_ups.refresh_tray(app); !refreshed) {
        core_logger()->warn("[tray] Failed to refresh after {}: {}", what, debug_form(refreshed.error()));
    }
}

} // namespace

ChangeFollowUps ChangeFollowUps::services() {
    return ChangeFollowUps{apply_selectors_from_state, [](App& app) {
                               return tamri::refresh_tray(app);
                           }};
}

Result<json> get_settings_for_page(App& app) {
    auto settings = TRY(load_settings(app));
    return settings.serialize();
}

Result<json> set_settings_from_page(App& app, const std::shared_ptr<HttpClient>& http, const json& patch,
                                    const ChangeFollowUps& follow_ups) {
    auto update = TRY(update_settings(app, patch));
    json reply = update.current.serialize();
    // No record lock is held from here on: the follow-ups wait on sing-box and the tray.
    if (update.changed() && !apply_selectors_or_warn(app, http, follow_ups, "settings:set")) {
        reply["runtimeConfigChanged"] = true;
    }
    refresh_tray_or_warn(app, follow_ups, "settings change");
    return reply;
}

Result<json> get_selection_for_page(App& app) {
    auto selection = TRY(load_selection(app));
    return selection.serialize();
}

Result<json> set_selection_from_page(App& app, const std::shared_ptr<HttpClient>& http, const json& patch,
                                     const ChangeFollowUps& follow_ups) {
    auto update = TRY(update_selection(app, patch));
    json reply = update.current.serialize();
    if (update.changed()) {
        announce_selection_change(app, update);
        if (!apply_selectors_or_warn(app, http, follow_ups, "selection:set")) {
            reply["runtimeConfigChanged"] = true;
        }
        // After the switch, so that the tray names what the running sing-box serves.
        refresh_tray_or_warn(app, follow_ups, "selection change");
    }
    return reply;
}

Result<json> settings_get_channel(CallContext& call) {
    return get_settings_for_page(call.app);
}

Result<json> settings_set_channel(CallContext& call) {
    auto saved = set_settings_from_page(call.app, call.http, call.payload, ChangeFollowUps::services());
    if (!saved) {
        // The page saves on its way out too, when its window closes and no screen is left to
        // show the failure.
        core_logger()->warn("[settings] Failed to save the page's settings change: {}",
                            debug_form(saved.error()));
    }
    return saved;
}

Result<json> selection_get_channel(CallContext& call) {
    return get_selection_for_page(call.app);
}

Result<json> selection_set_channel(CallContext& call) {
    return set_selection_from_page(call.app, call.http, call.payload, ChangeFollowUps::services());
}

} // namespace tamri
