/*
 * Gives the build's own renderer, one static record of the three config_write functions, and uses
 * it when the application handle names none.
 */
#include "singbox/config_renderer.h"

namespace tamri {

const ConfigRenderer& builtin_config_renderer() {
    // Built once, on the first call, with thread-safe static initialisation, so every caller
    // shares this one record.
    static const ConfigRenderer renderer{&read_current_runtime_config, &render_config_from_state,
                                         &regenerate_config_from_state};
    return renderer;
}

const ConfigRenderer& config_renderer(const App& app) {
    return app.renderer != nullptr ? *app.renderer : builtin_config_renderer();
}

} // namespace tamri
