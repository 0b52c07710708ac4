/*
 * Tests the sing-box runtime layout under the app data directory, and the removal of stale
 * resource folders. The runtime root "sing-box" holds config.json and one folder per resource
 * version; templates and per-platform binaries sit under the version folder. Path functions return
 * expected values: a blank version gives SINGBOX_RESOURCE_VERSION_MISSING and a cleared data
 * directory gives APP_STORE_READ_FAILED. cleanup_stale_resource_versions removes real directories
 * in the root other than the current version and "cache", and leaves files and links in place.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/test_app.h"
#include "singbox/runtime_layout.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;

// Returns the last count components of path; count must not exceed the number of components.
fs::path tail(const fs::path& path, int count) {
    std::vector<fs::path> parts(path.begin(), path.end());
    fs::path out;
    for (auto it = parts.end() - count; it != parts.end(); ++it) {
        out /= *it;
    }
    return out;
}

TEST(RuntimeLayoutTest, PathsFollowTheLayout) {
    test::TestApp t;
    const fs::path data = t.app.paths.data_dir;
    EXPECT_EQ(data / "sing-box", *runtime_root_path(t.app));
    EXPECT_EQ(data / "sing-box" / "2026-05-06", *resource_root_path(t.app));
    // Compares only the tail, so the test does not depend on where the sandbox lives.
    EXPECT_EQ(fs::path("sing-box/2026-05-06/templatejsons/iran.json"),
              tail(*template_path(t.app, "iran.json"), 4));
    EXPECT_EQ(fs::path("sing-box/2026-05-06/binaries/linux-x64/sing-box"),
              tail(*runtime_binary_path(t.app, k_platform_key_linux_x64), 5));
    EXPECT_EQ(data / "sing-box" / "config.json", *runtime_config_path(t.app));
    // Computing paths creates nothing.
    EXPECT_FALSE(fs::exists(data));
}

TEST(RuntimeLayoutTest, BlankResourceVersionOrNoDataDirectory) {
    test::TestApp t;
    const AppError missing =
        app_error("SINGBOX_RESOURCE_VERSION_MISSING", "sing-box resourceVersion is not configured");
    // Whitespace-only versions, including a non-ASCII space, count as blank.
    EXPECT_EQ(missing, resource_root_path(t.app, " \t").error());
    EXPECT_EQ(missing, template_path(t.app, "iran.json", "").error());
    EXPECT_EQ(missing, runtime_binary_path(t.app, k_platform_key_linux_x64, "\u3000").error());
    EXPECT_EQ(missing, cleanup_stale_resource_versions(t.app, " ").error());
    // The root and config paths do not involve the version, so they still resolve.
    EXPECT_TRUE(runtime_root_path(t.app).has_value());
    EXPECT_TRUE(runtime_config_path(t.app).has_value());

    // With no data directory every path fails with the same read error, including template_path
    // with its default version.
    t.app.paths.data_dir.clear();
    for (const auto& result : {runtime_root_path(t.app), runtime_config_path(t.app),
                               resource_root_path(t.app), template_path(t.app, "other.json")}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ("APP_STORE_READ_FAILED", result.error().code);
        EXPECT_EQ("Failed to resolve app data directory", result.error().message);
    }
}

TEST(RuntimeLayoutTest, CleanupRemovesOnlyStaleVersionDirectories) {
    test::TestApp t;
    const fs::path root = *runtime_root_path(t.app);
    test::write_file(root / "config.json", "{}");
    test::write_file(root / "cache" / "cache.db", "db");
    test::write_file(root / "2026-05-06" / "templatejsons" / "iran.json", "{}");
    test::write_file(root / "2025-12-01" / "templatejsons" / "iran.json", "{}");
    test::write_file(root / "old" / "binaries" / "linux-x64" / "sing-box", "x");
    // Names that differ from "cache" by case, by a trailing space or by non-text bytes are not the
    // cache folder and get removed.
    test::write_file(root / "Cache" / "x", "x");
    test::write_file(root / "cache " / "x", "x");
    test::write_file(root / "\xff\xfe" / "x", "x");
    // A plain file named like a version stays, because only directories are removed.
    test::write_file(root / "2025-11-01", "a file named like a version");
    // A link to a directory outside, and a link inside a stale directory: neither target is
    // entered.
    const fs::path outside = t.sandbox / "outside";
    test::write_file(outside / "sentinel", "keep");
    // A link in the root is left as a link. The link inside the stale folder goes with that folder
    // without its target being entered, as the sentinel file shows.
    fs::create_directory_symlink(outside, root / "2024-01-01");
    fs::create_directory_symlink(outside, root / "old" / "link-to-outside");

    ASSERT_TRUE(cleanup_stale_resource_versions(t.app));

    for (const char* kept :
         {"config.json", "cache/cache.db", "2026-05-06/templatejsons/iran.json", "2025-11-01"}) {
        EXPECT_TRUE(fs::exists(root / kept)) << kept;
    }
    EXPECT_TRUE(fs::is_symlink(root / "2024-01-01"));
    EXPECT_EQ("keep", test::read_file(outside / "sentinel"));
    for (const char* removed : {"2025-12-01", "old", "Cache", "cache ", "\xff\xfe"}) {
        // symlink_status is used so that a link left behind counts as existing even when its
        // target does not.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / removed))) << removed;
    }
}

TEST(RuntimeLayoutTest, CleanupWithoutRootOrWithAnUnreadableRoot) {
    test::TestApp t;
    // When there is no root, cleanup succeeds and creates nothing.
    ASSERT_TRUE(cleanup_stale_resource_versions(t.app));
    EXPECT_FALSE(fs::exists(t.app.paths.data_dir)) << "a first start creates nothing";

    const fs::path root = *runtime_root_path(t.app);
    // A file where the root folder belongs makes cleanup fail; the details carry the path and a
    // reason.
    test::write_file(root, "not a directory");
    const auto result = cleanup_stale_resource_versions(t.app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ("SINGBOX_RESOURCE_CLEANUP_FAILED", result.error().code);
    EXPECT_EQ("Failed to read sing-box runtime root", result.error().message);
    EXPECT_EQ(root.string(), result.error().details->at("path"));
    EXPECT_TRUE(result.error().details->contains("reason"));
}

} // namespace
} // namespace tamri
