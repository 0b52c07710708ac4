/*
 * Builds the sing-box layout paths from the app's data directory and removes stale version
 * directories. Every getter starts from runtime_root_path, so a missing data directory is reported
 * before any version check, and the version-scoped getters then reject a blank version. The
 * clean-up looks only at the direct entries of the runtime root. Its failures all share one code
 * and carry the path and the system's reason.
 */
#include "singbox/runtime_layout.h"

#include <sys/stat.h>

#include <system_error>

#include "common/text.h"
#include "common/value_helpers.h"

namespace tamri {

namespace {

namespace fs = std::filesystem;

// One code for every clean-up failure; the message and the detail tell them apart.
constexpr const char* k_cleanup_failed = "SINGBOX_RESOURCE_CLEANUP_FAILED";

AppError resource_version_missing() {
    return app_error("SINGBOX_RESOURCE_VERSION_MISSING", "sing-box resourceVersion is not configured");
}

// The version is only checked for blankness, never trimmed, so " v1 " stays a distinct directory
// name.
VoidResult check_resource_version(std::string_view resource_version) {
    if (is_blank(resource_version)) {
        return fail(resource_version_missing());
    }
    return {};
}

// The detail attached to file-system failures: the path as text and the system's message.
json path_reason(const fs::path& path, const std::error_code& ec) {
    return json{{"path", path_to_string(path)}, {"reason", ec.message()}};
}

} // namespace

Result<fs::path> runtime_root_path(const App& app) {
    if (app.paths.data_dir.empty()) {
        return fail(app_error("APP_STORE_READ_FAILED", "Failed to resolve app data directory",
                              json{{"reason", "no application data directory is known"}}));
    }
    return app.paths.data_dir / "sing-box";
}

Result<fs::path> resource_root_path(const App& app, std::string_view resource_version) {
    // Root first: with no data directory and a blank version, the data-directory error wins.
    auto root = TRY(runtime_root_path(app));
    TRY(check_resource_version(resource_version));
    // The directory name is the version text as it stands, not trimmed.
    return root / fs::path(std::string(resource_version));
}

Result<fs::path> template_path(const App& app, std::string_view file_name,
                               std::string_view resource_version) {
    auto root = TRY(resource_root_path(app, resource_version));
    // The file name is appended as given, so "russia.json" gives
    // <data>/sing-box/<version>/templatejsons/russia.json.
    return root / "templatejsons" / fs::path(std::string(file_name));
}

Result<fs::path> runtime_binary_path(const App& app, std::string_view platform_key,
                                     std::string_view resource_version) {
    auto root = TRY(resource_root_path(app, resource_version));
    return root / "binaries" / fs::path(std::string(platform_key)) /
           fs::path(std::string(k_runtime_binary_file_name));
}

Result<fs::path> runtime_config_path(const App& app) {
    auto root = TRY(runtime_root_path(app));
    return root / "config.json";
}

// stat follows links, so a dangling link, or any path whose metadata cannot be read (for example
// for lack of permission), counts as absent.
bool path_exists(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

VoidResult cleanup_stale_resource_versions(const App& app, std::string_view resource_version) {
    auto root = TRY(runtime_root_path(app));
    TRY(check_resource_version(resource_version));

    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
        // A missing runtime root is success; any other failure to open it fails the clean-up.
        if (ec == std::errc::no_such_file_or_directory) {
            return {}; // nothing has been downloaded yet
        }
        return fail(
            app_error(k_cleanup_failed, "Failed to read sing-box runtime root", path_reason(root, ec)));
    }
    // An error from increment breaks the loop and is reported after it, not silently dropped.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const fs::path entry = it->path();
        std::error_code type_ec;
        // Never follow a link: a link to a directory is left alone like any file.
        const fs::file_status status = it->symlink_status(type_ec);
        if (type_ec) {
            return fail(app_error(k_cleanup_failed, "Failed to inspect sing-box runtime entry type",
                                  path_reason(entry, type_ec)));
        }
        // symlink_status reports a link as a link, so only real directories reach the removal.
        if (status.type() != fs::file_type::directory) {
            continue;
        }
        const std::string name = path_to_string(entry.filename());
        // The exact current version name and the cache directory survive; every other directory
        // goes.
        if (name == resource_version || name == k_runtime_cache_dir_name) {
            continue;
        }
        std::error_code remove_ec;
        // remove_all removes links inside as links and never enters what they point to.
        fs::remove_all(entry, remove_ec);
        if (remove_ec) {
            return fail(app_error(k_cleanup_failed, "Failed to remove stale sing-box resource directory",
                                  path_reason(entry, remove_ec)));
        }
    }
    // Directories removed before the walk failed stay removed; the failure only stops the rest.
    if (ec) {
        return fail(app_error(k_cleanup_failed, "Failed to inspect sing-box runtime directory",
                              json{{"reason", ec.message()}}));
    }
    return {};
}

} // namespace tamri
