#pragma once

#include <functional>
#include <optional>
#include <string>

#include "account/settings.h"
#include "common/error.h"
#include "lib/kernel/app.h"
#include "singbox/config_write.h"

// The configuration render and write, as the session refresh and the start preparation call
// them: one record of the three operations, so that a caller reaches the writer through the
// application handle and a test can put its own in its place. The operations are
// synchronous and may be called from any thread.
namespace tamri {

struct ConfigRenderer {
    // The text of the "config.json" that sing-box was last given, or none when it is missing.
    std::function<Result<std::optional<std::string>>(const App& app)> read_current_runtime_config;

    // The text a start would write now for this state, or none when the login data offers no
    // plan. Writes nothing.
    std::function<Result<std::optional<std::string>>(
        const App& app, const json& login_data, const Settings& settings, const UserSelection& selection)>
        render_config_from_state;

    // Renders and writes "config.json" and its per-selection copy; none when the login data
    // offers no plan (nothing is written then).
    std::function<Result<std::optional<RuntimeConfigBuildResult>>(
        const App& app, const json& login_data, const Settings& settings, const UserSelection& selection)>
        regenerate_config_from_state;
};

// The build's own writer (config_write.h).
const ConfigRenderer& builtin_config_renderer();

// The application handle's renderer, or the build's own when it names none.
const ConfigRenderer& config_renderer(const App& app);

} // namespace tamri
