#pragma once

#include <memory>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "singbox/downloads.h"

// The start-up refresh of the region templates: once per process, in a background task that
// the setup hook starts after the clean-up of stale resource versions. It blocks its thread
// for up to four downloads; never run it on the GUI thread.
namespace tamri {

// Downloads all four templates when one is missing or, all being present, one is a day old.
// Gives whether it downloaded; an empty download prefix fails with
// "SINGBOX_TEMPLATE_DOWNLOAD_PREFIX_MISSING".
Result<bool> refresh_templates_if_due(const App& app, const HttpClient& client,
                                      const DownloadLimits& limits = {});

// The task body: refresh_templates_if_due, with a failure logged as the warning
// "[app] Failed to refresh sing-box templates on startup: " and the error. Never fails.
void refresh_templates_on_startup(App& app, std::shared_ptr<HttpClient> client);

} // namespace tamri
