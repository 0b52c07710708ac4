/*
 * Tests reading the region templates and checking their presence and age. read_template_for_region
 * reads a region's own file and falls back to other.json only when that file is absent. A present
 * file that cannot be read or parsed is an error, with no fallback. read_if_exists gives an empty
 * result for a missing file and rejects text that is not UTF-8. has_all_templates and
 * should_refresh_templates look at the four files named in k_template_file_names.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fixtures/download_server.h"
#include "fixtures/test_app.h"
#include "singbox/runtime_layout.h"
#include "singbox/templates.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;

// Dereferences the path result, so this helper assumes the template path is always available.
fs::path templ(const App& app, std::string_view file) {
    return *template_path(app, file);
}

TEST(TemplatesTest, RegionChoosesItsFileAndFallsBackOnlyWhenMissing) {
    test::TestApp t;
    test::write_file(templ(t.app, "iran.json"), R"({"region":"iran"})");
    test::write_file(templ(t.app, "other.json"), R"({"region":"other"})");
    // Truncated JSON for russia and an empty file for mainland-china: both are present but
    // unparsable.
    test::write_file(templ(t.app, "russia.json"), "[1,");
    test::write_file(templ(t.app, "mainland-china.json"), "");

    struct Case {
        const char* name;
        std::string region;
        const char* file_read; // null: fails with `code`
        const char* code;
    };
    // Region names match case-sensitively: "Iran", an empty name and unknown names all read
    // other.json.
    const Case cases[] = {
        {"own file", "iran", "iran.json", nullptr},
        {"capital letter", "Iran", "other.json", nullptr},
        {"empty region", "", "other.json", nullptr},
        {"unknown region", "germany", "other.json", nullptr},
        {"other itself", "other", "other.json", nullptr},
        {"invalid JSON does not fall back", "russia", nullptr, "SINGBOX_TEMPLATE_INVALID_JSON"},
        {"empty file does not fall back", "mainland-china", nullptr, "SINGBOX_TEMPLATE_INVALID_JSON"},
    };
    for (const auto& c : cases) {
        const auto read = read_template_for_region(t.app, c.region);
        if (c.file_read != nullptr) {
            ASSERT_TRUE(read.has_value()) << c.name;
            EXPECT_EQ(templ(t.app, c.file_read), read->path) << c.name;
            EXPECT_TRUE(read->document.is_object()) << c.name;
        } else {
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_EQ(c.code, read.error().code) << c.name;
            EXPECT_EQ("Failed to parse sing-box template JSON", read.error().message) << c.name;
            // The parse failure's reason is kept in the error details.
            EXPECT_TRUE(read.error().details->contains("reason")) << c.name;
        }
    }

    fs::remove(templ(t.app, "iran.json"));
    // Once iran.json is gone, the same region falls back to other.json.
    EXPECT_EQ(templ(t.app, "other.json"), read_template_for_region(t.app, "iran")->path);
    // A dangling link is a missing file.
    fs::create_symlink(t.sandbox / "nowhere.json", templ(t.app, "iran.json"));
    EXPECT_EQ(templ(t.app, "other.json"), read_template_for_region(t.app, "iran")->path);
}

TEST(TemplatesTest, MissingAndUnreadableTemplates) {
    test::TestApp t;
    // With no files at all, the error lists both the region's file and other.json as searched.
    auto read = read_template_for_region(t.app, "russia");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(app_error("SINGBOX_TEMPLATE_NOT_FOUND", "Cannot locate sing-box template for region",
                        json{{"region", "russia"},
                             {"searchedPaths",
                              {templ(t.app, "russia.json").string(), templ(t.app, "other.json").string()}}}),
              read.error());
    read = read_template_for_region(t.app, "Iran");
    ASSERT_FALSE(read.has_value());
    // "Iran" has no file of its own, so only other.json was searched.
    EXPECT_EQ(1u, read.error().details->at("searchedPaths").size());

    // Present but unreadable: a directory of that name, or text that is not UTF-8.
    fs::create_directories(templ(t.app, "iran.json"));
    test::write_file(templ(t.app, "russia.json"), "{\"a\":\"\xff\"}");
    // other.json exists, so the errors below show that unreadable files do not fall back.
    test::write_file(templ(t.app, "other.json"), "{}");
    for (const char* region : {"iran", "russia"}) {
        read = read_template_for_region(t.app, region);
        ASSERT_FALSE(read.has_value()) << region;
        EXPECT_EQ("SINGBOX_TEMPLATE_NOT_FOUND", read.error().code) << region;
        EXPECT_EQ("Cannot read sing-box template for region", read.error().message) << region;
        EXPECT_EQ(templ(t.app, std::string(region) + ".json").string(),
                  read.error().details->at("templatePath"));
    }
}

TEST(TemplatesTest, ReadIfExists) {
    test::TestApp t;
    const fs::path file = t.sandbox / "config.json";
    // Success with no value: a missing file is not an error.
    EXPECT_EQ(std::nullopt, *read_if_exists(file));
    test::write_file(file, "{\"k\": \"é\"}\n");
    EXPECT_EQ("{\"k\": \"é\"}\n", **read_if_exists(file));
    // An invalid UTF-8 sequence makes the read fail, with the path in the details.
    test::write_file(file, "\xc3\x28");
    const auto bad = read_if_exists(file);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ("SINGBOX_CONFIG_READ_FAILED", bad.error().code);
    EXPECT_EQ("Failed to read sing-box config file", bad.error().message);
    EXPECT_EQ(file.string(), bad.error().details->at("path"));
}

TEST(TemplatesTest, PresenceAndAge) {
    test::TestApp t;
    // An empty folder has no templates and is due for a refresh.
    EXPECT_FALSE(*has_all_templates(t.app));
    EXPECT_TRUE(*should_refresh_templates(t.app));
    for (const auto file : k_template_file_names) {
        if (file != "other.json") {
            test::write_file(templ(t.app, file), "");
        }
    }
    EXPECT_FALSE(*has_all_templates(t.app)) << "only other.json missing";
    EXPECT_TRUE(*should_refresh_templates(t.app));
    test::write_file(templ(t.app, "other.json"), "");
    // Presence alone counts: empty files satisfy the check, and new files are not due.
    EXPECT_TRUE(*has_all_templates(t.app)) << "empty files are present";
    EXPECT_FALSE(*should_refresh_templates(t.app));

    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool due;
    };
    // The boundary is at a full day: 86,399 seconds is not due, 86,400 is. A modification time in
    // the future is also due.
    const Case cases[] = {
        {"a minute old", std::chrono::seconds(60), false},
        {"one second short of a day", std::chrono::seconds(86'399), false},
        {"exactly a day", std::chrono::seconds(86'400), true},
        {"an hour in the future", std::chrono::seconds(-3'600), true},
    };
    for (const auto& c : cases) {
        for (const auto file : k_template_file_names) {
            // All files reset to a minute old, so only iran.json's age decides each case.
            test::set_modified_ago(templ(t.app, file), std::chrono::seconds(60));
        }
        test::set_modified_ago(templ(t.app, "iran.json"), c.age);
        EXPECT_EQ(c.due, *should_refresh_templates(t.app)) << c.name;
    }
}

} // namespace
} // namespace tamri
