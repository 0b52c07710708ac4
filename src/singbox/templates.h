#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_read.h"
#include "lib/kernel/app.h"

// The region templates: complete sing-box configurations prepared by the provider for one
// usage region, which the renderer fills in. Nothing here holds a lock: a template reaches its
// name only by the rename of a complete file, so a reader sees the old or the new content.
// Every function is synchronous and may be called from any thread.
namespace tamri {

// Templates older than this are fetched again by the start-up refresh.
inline constexpr std::chrono::seconds k_template_max_age{86'400};

// "mainland-china", "russia" and "iran" (compared exactly) have their own file; every other
// region, the empty text included, uses "other.json".
std::string_view template_file_for_region(std::string_view region);

struct RegionTemplate {
    json document;
    std::filesystem::path path;
};

// Reads the region's template, falling back to "other.json" only when the region's file is
// missing (a present but unreadable or invalid file fails: a link at its name, a file that is
// not regular, or one larger than a template download may be).
Result<RegionTemplate> read_template_for_region(const App& app, std::string_view region);

// The file's text, or none when it does not exist. A link at the name, anything but a regular
// file, a file larger than `cap` and content that is not UTF-8 fail with
// "SINGBOX_CONFIG_READ_FAILED".
Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path,
                                                  std::size_t cap = k_data_file_cap);

// True when all four template files exist (following symbolic links).
Result<bool> has_all_templates(const App& app);

// True when a template is missing, has no readable or a future modification time, or is
// k_template_max_age old or older.
Result<bool> should_refresh_templates(const App& app);

} // namespace tamri
