/*
 * Builds the default per-user paths by joining GLib's XDG data and cache directories with the
 * application identifier.
 */
#include "lib/kernel/app.h"

#include <glib.h>

namespace tamri {

namespace {
constexpr const char* k_app_identifier = "com.tamri.desktop";
}

AppPaths default_app_paths() {
    AppPaths paths;
    paths.data_dir = std::filesystem::path(g_get_user_data_dir()) / k_app_identifier;
    paths.cache_dir = std::filesystem::path(g_get_user_cache_dir()) / k_app_identifier;
    // Logs nest inside the data directory, and resource_dir is left empty.
    paths.log_dir = paths.data_dir / "logs";
    return paths;
}

} // namespace tamri
