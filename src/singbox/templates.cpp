/*
 * Locates, reads and ages the region templates under the app's template directory. Region names
 * map to fixed file names, and "other.json" is the only fallback. A template read applies the size
 * cap, then the UTF-8 check, then the JSON parse, and each step fails with its own details.
 * has_all_templates and should_refresh_templates walk the same file list and stop at the first
 * file that decides the answer. read_if_exists applies the same read and UTF-8 checks to any file
 * but treats a missing file as an empty result.
 */
#include "singbox/templates.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "common/file_read.h"
#include "common/json_util.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "singbox/runtime_layout.h"

namespace tamri {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_fallback_template = "other.json";
constexpr const char* k_not_utf8_reason = "file content is not valid UTF-8";

// Every failure to read a chosen template's bytes reports this code with the path and the
// underlying reason.
AppError template_read_error(const fs::path& path, const std::string& reason) {
    return app_error("SINGBOX_TEMPLATE_NOT_FOUND", "Cannot read sing-box template for region",
                     json{{"reason", reason}, {"templatePath", path_to_string(path)}});
}

} // namespace

std::string_view template_file_for_region(std::string_view region) {
    if (region == "mainland-china") {
        return "mainland-china.json";
    }
    if (region == "russia") {
        return "russia.json";
    }
    if (region == "iran") {
        return "iran.json";
    }
    return k_fallback_template;
}

Result<RegionTemplate> read_template_for_region(const App& app, std::string_view region) {
    // e.g. "russia" gives the candidates russia.json then other.json, while "" or any unknown
    // region gives other.json alone, so it is never searched twice.
    const std::string_view file = template_file_for_region(region);
    std::vector<fs::path> candidates;
    auto own = TRY(template_path(app, file));
    candidates.push_back(own);
    if (file != k_fallback_template) {
        auto fallback = TRY(template_path(app, k_fallback_template));
        candidates.push_back(fallback);
    }

    const fs::path* chosen = nullptr;
    for (const auto& candidate : candidates) {
        // A directory of that name counts as present and fails below: only a missing file
        // falls back.
        if (path_exists(candidate)) {
            chosen = &candidate;
            break;
        }
    }
    // The error lists every searched path in search order.
    if (chosen == nullptr) {
        json searched = json::array();
        for (const auto& candidate : candidates) {
            searched.push_back(path_to_string(candidate));
        }
        return fail(app_error("SINGBOX_TEMPLATE_NOT_FOUND", "Cannot locate sing-box template for region",
                              json{{"region", utf8_lossy(region)}, {"searchedPaths", std::move(searched)}}));
    }

    auto text = read_data_file(*chosen, k_template_file_cap);
    if (!text) {
        return fail(template_read_error(*chosen, text.error().message()));
    }
    if (!utf8_valid(*text)) {
        return fail(template_read_error(*chosen, k_not_utf8_reason));
    }
    // The detailed parse keeps the parser's message, which becomes the error's "reason".
    auto parsed = parse_json_detailed(*text);
    if (!parsed.value) {
        return fail(app_error("SINGBOX_TEMPLATE_INVALID_JSON", "Failed to parse sing-box template JSON",
                              json{{"reason", parsed.error}, {"templatePath", path_to_string(*chosen)}}));
    }
    // The returned path is the one actually read, so a caller can tell when the fallback was used.
    return RegionTemplate{std::move(*parsed.value), *chosen};
}

Result<std::optional<std::string>> read_if_exists(const fs::path& path, std::size_t cap) {
    const auto failed = [&](const std::string& reason) {
        return fail(app_error("SINGBOX_CONFIG_READ_FAILED", "Failed to read sing-box config file",
                              json{{"path", path_to_string(path)}, {"reason", reason}}));
    };
    auto text = read_data_file(path, cap);
    if (!text) {
        // Only a missing file counts as absent; any other read error, e.g. a denied permission,
        // fails.
        if (is_missing_file(text.error())) {
            return std::optional<std::string>();
        }
        return failed(text.error().message());
    }
    if (!utf8_valid(*text)) {
        return failed(k_not_utf8_reason);
    }
    return std::optional<std::string>(std::move(*text));
}

Result<bool> has_all_templates(const App& app) {
    // Stops at the first missing file; a template_path failure ends the walk with that error.
    for (const auto file : k_template_file_names) {
        auto path = TRY(template_path(app, file));
        if (!path_exists(path)) {
            return false;
        }
    }
    return true;
}

Result<bool> should_refresh_templates(const App& app) {
    // One "now" for all four files, so that a walk across a second boundary stays consistent.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Both times are summed as second and nanosecond durations, so comparisons keep full
    // precision.
    const auto now_ns = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    for (const auto file : k_template_file_names) {
        auto path = TRY(template_path(app, file));
        struct stat info {};
        // A stat failure for any reason counts as due.
        if (::stat(path.c_str(), &info) != 0) {
            return true;
        }
        const auto modified =
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
        // A future time counts as due, so a clock set back cannot postpone the refresh. With a
        // maximum age of 86400 s, a file modified exactly 86400 s ago is due and one modified
        // 86399 s ago is not.
        if (modified > now_ns || now_ns - modified >= k_template_max_age) {
            return true;
        }
    }
    return false;
}

} // namespace tamri
