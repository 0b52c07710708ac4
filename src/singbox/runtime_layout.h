#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "lib/kernel/app.h"

// Where the client keeps what belongs to sing-box, under the application data directory:
//
//   sing-box/                       the runtime root
//     config.json                   the rendered configuration
//     cache/                        per-selection copies and sing-box's cache.db
//     <resource version>/
//       templatejsons/<region>.json the four region templates
//       binaries/<platform key>/sing-box
//
// The path functions create nothing. Every function is synchronous, holds no lock and may be
// called from any thread.
namespace tamri {

// The resources this build downloads. It names the version directory and is a segment of
// every download address, so a build with a new version fetches a fresh set into a new
// directory and the start-up clean-up removes the old one.
inline constexpr std::string_view k_resource_version = "2026-05-06";

// The only platform this build knows: Linux on x86-64.
inline constexpr std::string_view k_platform_key_linux_x64 = "linux-x64";
inline constexpr std::string_view k_runtime_binary_file_name = "sing-box";
inline constexpr std::string_view k_runtime_cache_dir_name = "cache";

// Every walk over the templates (presence, age, downloads) goes in this order.
inline constexpr std::array<std::string_view, 4> k_template_file_names = {
    "mainland-china.json", "russia.json", "iran.json", "other.json"};

// The functions below take the resource version as a parameter only so that tests can pass
// a blank one; the client always uses k_resource_version.

// data directory / "sing-box"
Result<std::filesystem::path> runtime_root_path(const App& app);

// runtime root / resource version; fails with "SINGBOX_RESOURCE_VERSION_MISSING" when blank.
Result<std::filesystem::path> resource_root_path(const App& app,
                                                 std::string_view resource_version = k_resource_version);

// resource root / "templatejsons" / file name
Result<std::filesystem::path> template_path(const App& app, std::string_view file_name,
                                            std::string_view resource_version = k_resource_version);

// resource root / "binaries" / platform key / "sing-box"
Result<std::filesystem::path> runtime_binary_path(const App& app, std::string_view platform_key,
                                                  std::string_view resource_version = k_resource_version);

// runtime root / "config.json", whatever the resource version.
Result<std::filesystem::path> runtime_config_path(const App& app);

// Whether the path's metadata can be read, following symbolic links.
bool path_exists(const std::filesystem::path& path);

// Removes every directory directly under the runtime root except the current version and
// "cache". Files and symbolic links (also links to directories) stay; nothing is followed.
// The first failure ends the walk. Run once at start-up, before any download.
VoidResult cleanup_stale_resource_versions(const App& app,
                                           std::string_view resource_version = k_resource_version);

} // namespace tamri
