#include "singbox/template_refresh.h"

#include "common/logging.h"
#include "common/text.h"
#include "singbox/templates.h"

namespace tamri {

Result<bool> refresh_templates_if_due(const App& app, const HttpClient& client,
                                      const DownloadLimits& limits) {
    auto all_present = TRY(has_all_templates(app));
    if (all_present) {
        auto due = TRY(should_refresh_templates(app));
        if (!due) {
            return false;
        }
    }
    const std::string prefix = trim_ws(app.settings.download_prefix);
    if (prefix.empty()) {
        return fail(app_error("SINGBOX_TEMPLATE_DOWNLOAD_PREFIX_MISSING",
                              "sing-box template download prefix is not configured"));
    }
    // A VPN start may be fetching the same files: the download lock lets one run at a time,
    // and the need is checked again once it is held.
    return download_templates_if_needed(app, client, prefix, TemplateNeed::missing_or_stale, limits);
}

void refresh_templates_on_startup(App& app, std::shared_ptr<HttpClient> client) {
    Result<bool> outcome =
        client ? refresh_templates_if_due(app, *client)
               : Result<bool>(fail(app_error("INTERNAL_ERROR", "No HTTP client for the download")));
    if (!outcome) {
        core_logger()->warn("[app] Failed to refresh sing-box templates on startup: {}",
                            debug_form(outcome.error()));
    }
}

} // namespace tamri
