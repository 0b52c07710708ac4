#include "singbox/config_renderer.h"

namespace tamri {

namespace {

AppError renderer_unavailable() {
    return app_error("SINGBOX_RENDERER_UNAVAILABLE", "sing-box configuration renderer is not available");
}

} // namespace

const ConfigRenderer& builtin_config_renderer() {
    static const ConfigRenderer renderer{
        [](const App&) -> Result<std::optional<std::string>> { return fail(renderer_unavailable()); },
        [](const App&, const json&, const Settings&, const UserSelection&)
            -> Result<std::optional<std::string>> { return fail(renderer_unavailable()); },
        [](const App&, const json&, const Settings&, const UserSelection&)
            -> Result<std::optional<RuntimeConfigBuildResult>> { return fail(renderer_unavailable()); },
    };
    return renderer;
}

bool builtin_config_renderer_available() {
    return false;
}

const ConfigRenderer& config_renderer(const App& app) {
    return app.renderer != nullptr ? *app.renderer : builtin_config_renderer();
}

} // namespace tamri
