#pragma once

#include <functional>
#include <memory>
#include <string>

#include "account/settings.h"
#include "common/error.h"
#include "common/http_client.h"
#include "lib/channels/dispatch.h"
#include "lib/kernel/app.h"
#include "runtime/selector_switch.h"

// The page's settings and selection channels: "settings:get", "settings:set",
// "selection:get" and "selection:set". Handlers run on the request's own task thread.
namespace tamri {

// What follows a change: the selector re-apply on a running sing-box and the tray refresh.
// The channels use the real services; tests pass their own to see when each one runs.
struct ChangeFollowUps {
    std::function<Result<SelectorApply>(App&, const std::shared_ptr<HttpClient>&, const std::string&)>
        apply_selectors;
    std::function<VoidResult(App&)> refresh_tray;

    static ChangeFollowUps services();
};

Result<json> get_settings_for_page(App& app);
// Saves the merged settings (also when unchanged); on a change re-applies the selectors;
// always refreshes the tray. Follow-up failures are logged; a re-apply that did not bring the
// running sing-box to the new blocking choices adds "runtimeConfigChanged": true to the reply.
Result<json> set_settings_from_page(App& app, const std::shared_ptr<HttpClient>& http, const json& patch,
                                    const ChangeFollowUps& follow_ups);

Result<json> get_selection_for_page(App& app);
// Saves the merged selection (also when unchanged); only on a change announces it, refreshes
// the tray and re-applies the selectors, in that order. When the running sing-box cannot
// serve the new selection (another plan, a node it does not hold), or the switch failed or was
// not read back (the selectors set back on the running choice), the reply carries
// "runtimeConfigChanged": true besides the selection, so that the page can say that the
// choice applies at the next start.
Result<json> set_selection_from_page(App& app, const std::shared_ptr<HttpClient>& http, const json& patch,
                                     const ChangeFollowUps& follow_ups);

// "settings:get", "settings:set", "selection:get", "selection:set" with the real follow-ups.
Result<json> settings_get_channel(CallContext& call);
Result<json> settings_set_channel(CallContext& call);
Result<json> selection_get_channel(CallContext& call);
Result<json> selection_set_channel(CallContext& call);

} // namespace tamri
