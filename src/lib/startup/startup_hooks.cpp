// The start-up steps of this build: the sing-box resource clean-up, the region-template
// refresh and the tray. Tests of the set-up sequence pass hooks of their own.
#include "lib/startup/shell.h"
#include "singbox/runtime_layout.h"
#include "singbox/template_refresh.h"
#include "tray/tray.h"

namespace tamri {

StartupHooks default_startup_hooks() {
    StartupHooks hooks;
    hooks.cleanup_stale_resource_versions = [](App& app) {
        return cleanup_stale_resource_versions(app);
    };
    hooks.refresh_templates_on_startup = [](App& app, std::shared_ptr<HttpClient> client) {
        refresh_templates_on_startup(app, std::move(client));
    };
    hooks.initialize_tray = [](App& app) {
        return initialize_tray(app);
    };
    return hooks;
}

} // namespace tamri
