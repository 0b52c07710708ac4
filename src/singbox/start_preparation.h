#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/settings.h"
#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "singbox/config_renderer.h"
#include "singbox/downloads.h"

// Making sure that everything sing-box needs is on disk before a VPN start launches it: the
// four region templates, the executable for this platform (checked against its published
// digest before every start) and a freshly written configuration. Called only by the VPN
// start, under its single-operation guard, so two preparations never overlap. Blocks its task
// thread for the downloads; never call it on the GUI thread or while holding a lock.
namespace tamri {

// The platform key of an operating system and architecture as the platform names them
// ("linux", "x86_64" gives "linux-x64"); none for a platform without an executable.
std::optional<std::string_view> platform_key_for(std::string_view os, std::string_view arch);

// The names this process's platform reports for itself.
struct PlatformNames {
    std::string os;
    std::string arch;
};
PlatformNames current_platform_names();

// "SINGBOX_BINARY_PLATFORM_UNSUPPORTED" with {"arch","platform"}.
AppError unsupported_platform_error(const PlatformNames& names);

// Downloads all four templates when any is missing; nothing when all exist.
VoidResult ensure_templates_ready(const App& app, const HttpClient& http, const DownloadLimits& limits = {});

// Downloads the executable to its ".download" sibling and installs it when its digest
// matches. The download status is true from just before the download until the end,
// whatever the outcome.
VoidResult download_runtime_binary(App& app, const HttpClient& http, std::string_view platform_key,
                                   const std::filesystem::path& binary_path,
                                   const DownloadLimits& limits = {});

// The executable's path: used as it is when it is a regular file (links followed) with an
// execute bit whose digest is the published one, else downloaded and installed first.
Result<std::filesystem::path> ensure_runtime_binary_ready(App& app, const HttpClient& http,
                                                          std::string_view platform_key,
                                                          const DownloadLimits& limits = {});

// What a start needs: the executable and the written configuration.
struct PreparedRuntimeStart {
    std::filesystem::path binary_path;
    RuntimeConfigBuildResult config;
};

// Templates, then the executable, then the configuration for the given login data, settings
// and selection. The first failure ends it; what was prepared before stays in place.
Result<PreparedRuntimeStart> prepare_runtime_start_files(App& app, const HttpClient& http,
                                                         const json& login_data, const Settings& settings,
                                                         const UserSelection& selection,
                                                         const DownloadLimits& limits = {});

} // namespace tamri
