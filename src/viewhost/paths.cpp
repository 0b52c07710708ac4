/*
 * Builds an application's data, cache and log folders from GLib's user data and cache directories
 * plus the identifier, and takes the resource folder from the executable's path.
 */
#include "viewhost/paths.h"

#include <glib.h>

namespace viewhost {

AppDirectories resolve_app_directories(const std::string& identifier) {
    AppDirectories directories;
    directories.data = std::filesystem::path(g_get_user_data_dir()) / identifier;
    directories.cache = std::filesystem::path(g_get_user_cache_dir()) / identifier;
    directories.log = directories.data / "logs";
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When /proc/self/exe cannot be read, resources stays empty.
    if (!ec) {
        directories.resources = executable.parent_path();
    }
    return directories;
}

} // namespace viewhost
