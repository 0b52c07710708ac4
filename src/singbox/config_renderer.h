#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/settings.h"
#include "common/error.h"
#include "lib/app.h"

// The configuration render and write, as the session refresh and the start preparation call
// them: one record of the three operations, so that a caller reaches the writer through the
// application handle and a test can put its own in its place. The operations are
// synchronous and may be called from any thread.
namespace tamri {

// What writing the configuration gives: the render's facts with the paths of "config.json"
// and of its per-selection copy in place of the text.
struct RuntimeConfigBuildResult {
    std::optional<std::int64_t> plan_id;
    std::filesystem::path config_path;
    std::filesystem::path cache_copy_path;
    std::string region_key;
    std::optional<std::string> secure_dns;
    std::string_view ad_block = "off";
    std::string_view privacy = "off";
    std::size_t node_count = 0;

    bool operator==(const RuntimeConfigBuildResult&) const = default;
};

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

// The build's own writer. Until it is part of the build, each operation fails with
// "SINGBOX_RENDERER_UNAVAILABLE".
const ConfigRenderer& builtin_config_renderer();

// Whether builtin_config_renderer renders (false while it only fails).
bool builtin_config_renderer_available();

// The application handle's renderer, or the build's own when it names none.
const ConfigRenderer& config_renderer(const App& app);

} // namespace tamri
