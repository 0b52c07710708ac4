/*
 * Gets the files a VPN start needs onto disk in a fixed order: the templates, then this platform's
 * executable, then a freshly rendered configuration, with the first failure ending the chain. An
 * executable already in place is reused only when stat shows a regular file with an execute bit
 * and its digest verifies. Otherwise it is fetched to a ".download" sibling and then installed,
 * with the shared download status held true around the attempt. Template and executable downloads
 * both need the trimmed download prefix from the app settings, and an empty prefix fails before
 * anything is fetched.
 */
#include "singbox/start_preparation.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <system_error>

#include "account/store_file.h"
#include "common/phase_trace.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "singbox/download_status.h"
#include "singbox/runtime_layout.h"
#include "singbox/templates.h"

namespace tamri {

namespace {

namespace fs = std::filesystem;

// Code for the executable download's own failures; a missing download prefix reports its own code
// instead.
constexpr const char* k_binary_failed = "SINGBOX_BINARY_DOWNLOAD_FAILED";

// Any removal error, a missing file included, is discarded: callers only want the path gone.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A regular file (links followed) with an execute bit and the published digest. A file that
// was changed since it was installed is as good as missing: it is about to be given network
// administration rights.
bool runtime_binary_ready(const fs::path& path, std::string_view platform_key,
                          const BuildSettings& settings) {
    // stat follows links, so a link to an executable regular file passes; 0111 accepts any execute
    // bit, e.g. mode 0700 passes and 0644 fails.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) {
        return false;
    }
    return verify_runtime_binary(path, platform_key, settings).has_value();
}

} // namespace

// Comparison is exact: "Linux" or "amd64" give none, which is why current_platform_names
// lower-cases the system name.
std::optional<std::string_view> platform_key_for(std::string_view os, std::string_view arch) {
    if (os == "linux" && arch == "x86_64") {
        return k_platform_key_linux_x64;
    }
    return std::nullopt;
}

PlatformNames current_platform_names() {
    // When uname fails both names become "unknown", which maps to no key, so the start fails as
    // unsupported.
    struct utsname names {};
    if (::uname(&names) != 0) {
        return {"unknown", "unknown"};
    }
    // sysname is lower-cased so "Linux" matches "linux"; machine stays as reported, e.g. "x86_64".
    return {ascii_lower(names.sysname), names.machine};
}

AppError unsupported_platform_error(const PlatformNames& names) {
    return app_error("SINGBOX_BINARY_PLATFORM_UNSUPPORTED", "Unsupported platform/arch for sing-box binary",
                     json{{"arch", utf8_lossy(names.arch)}, {"platform", utf8_lossy(names.os)}});
}

VoidResult ensure_templates_ready(const App& app, const HttpClient& http, const DownloadLimits& limits) {
    auto all_present = TRY(has_all_templates(app));
    if (all_present) {
        return {};
    }
    // The prefix is checked only when a template is missing, so a complete set works without one.
    const std::string prefix = trim_ws(app.settings.download_prefix);
    if (prefix.empty()) {
        return fail(app_error("SINGBOX_TEMPLATE_DOWNLOAD_PREFIX_MISSING",
                              "sing-box template download prefix is not configured"));
    }
    // The start-up refresh may be fetching the same files: the download lock lets one run at
    // a time, and whether any is still missing is asked again once it is held.
    TRY(download_templates_if_needed(app, http, prefix, TemplateNeed::missing, limits));
    return {};
}

VoidResult download_runtime_binary(App& app, const HttpClient& http, std::string_view platform_key,
                                   const fs::path& binary_path, const DownloadLimits& limits) {
    const std::string prefix = trim_ws(app.settings.download_prefix);
    if (prefix.empty()) {
        return fail(
            app_error("SINGBOX_DOWNLOAD_PREFIX_MISSING", "sing-box download prefix is not configured"));
    }
    // Without a digest no download could ever be installed: refuse before fetching it.
    if (!published_digest(platform_key, app.settings)) {
        return fail(app_error(k_binary_failed, "sing-box executable digest is not configured"));
    }
    // Set true before any fetch; every later failure is captured in `outcome` rather than
    // returned, so the reset below still runs.
    TRY(set_download_status(app, app.state.singbox_download, true));
    // replace_extension swaps any existing extension, e.g. "/x/sing-box" becomes
    // "/x/sing-box.download".
    const fs::path temporary = fs::path(binary_path).replace_extension(".download");
    const auto fetch_and_install = [&]() -> VoidResult {
        auto url = TRY(build_binary_download_url(prefix, platform_key, k_runtime_binary_file_name));
        const fs::path directory = binary_path.parent_path();
        if (const std::error_code ec = create_private_directories(directory)) {
            return fail(app_error(k_binary_failed, "Failed to prepare sing-box binary directory",
                                  json{{"path", path_to_string(directory)}, {"reason", ec.message()}}));
        }
        // Clears a partial file left by an earlier interrupted download.
        remove_quietly(temporary);
        TRY(download_to_file(http, url, temporary, DownloadKind::runtime_binary, limits));
        // Checks the digest before anything is made executable or moved into place, then
        // replaces the previous executable in one rename.
        return install_runtime_binary(temporary, binary_path, platform_key, app.settings);
    };
    // The lambda turns the first failing step into a value, so the clean-up and status reset below
    // run for every outcome.
    VoidResult outcome = fetch_and_install();
    if (!outcome) {
        // On success the install has already renamed the temporary file into place, so it is
        // removed only on failure.
        remove_quietly(temporary);
    }
    // A failure to reset the status replaces the download's own outcome.
    TRY(set_download_status(app, app.state.singbox_download, false));
    return outcome;
}

Result<fs::path> ensure_runtime_binary_ready(App& app, const HttpClient& http, std::string_view platform_key,
                                             const DownloadLimits& limits) {
    auto path = TRY(runtime_binary_path(app, platform_key));
    if (runtime_binary_ready(path, platform_key, app.settings)) {
        return path;
    }
    // The path is returned without checking it a second time; the install has already checked the
    // digest.
    TRY(download_runtime_binary(app, http, platform_key, path, limits));
    return path;
}

Result<PreparedRuntimeStart> prepare_runtime_start_files(App& app, const HttpClient& http,
                                                         const json& login_data, const Settings& settings,
                                                         const UserSelection& selection,
                                                         const DownloadLimits& limits) {
    TRY(ensure_templates_ready(app, http, limits));
    trace_phase("templates");
    const PlatformNames names = current_platform_names();
    const auto platform_key = platform_key_for(names.os, names.arch);
    if (!platform_key) {
        return fail(unsupported_platform_error(names));
    }
    auto binary = TRY(ensure_runtime_binary_ready(app, http, *platform_key, limits));
    trace_phase("binary-ready");
    // A nested result: the outer level carries a failure, the inner one is empty when no
    // configuration could be written.
    auto written = config_renderer(app).regenerate_config_from_state(app, login_data, settings, selection);
    trace_phase("written");
    if (!written) {
        return fail(std::move(written.error()));
    }
    // The inner value is empty when no configuration was produced; this is reported as its own
    // error rather than as a generic failure.
    if (!*written) {
        return fail(app_error("SINGBOX_CONFIG_NOT_FOUND",
                              "Missing sing-box runtime config and no login cache available"));
    }
    return PreparedRuntimeStart{std::move(binary), std::move(**written)};
}

} // namespace tamri
