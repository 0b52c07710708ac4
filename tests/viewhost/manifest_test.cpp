/*
 * Checks manifest parsing and app-context building against the generated context and hand-made
 * manifests. The first test reads the built-in config: identity, version parts, bundle icons that
 * must exist under the source folder, the single main window's geometry and flags, and its
 * per-label command allow-list. The refusal test applies one change at a time to a copy of a valid
 * manifest, and expects each result to fail with the invalid-manifest code. Further tests walk a
 * table of version strings, and build a context whose only window page is absent from the real
 * assets.
 */
#include "viewhost/manifest.h"

#include <gtest/gtest.h>

#include "fixtures/sandbox.h"

namespace {

using tamri::json;

TEST(Manifest, TheApplicationsIdentityAndMainWindow) {
    auto context = viewhost::build_app_context(viewhost::generated_context());
    // ASSERT stops the test when building fails, printing the error's debug form, because every
    // later line dereferences the context.
    ASSERT_TRUE(context) << tamri::debug_form(context.error());
    const viewhost::AppConfig& config = context->config;
    EXPECT_EQ("Tamri", config.product_name);
    EXPECT_EQ("com.tamri.desktop", config.identifier);
    EXPECT_EQ("1.1.0", config.version_text);
    EXPECT_EQ(1u, config.version.major);
    EXPECT_EQ(1u, config.version.minor);
    // "1.1.0" splits into major 1, minor 1 and patch 0.
    EXPECT_EQ(0u, config.version.patch);
    EXPECT_EQ("Start Enjoying A Free And Open Internet", config.description);
    EXPECT_EQ((std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.png", "icons/icon.ico"}),
              config.bundle_icons);
    // Each icon path is resolved against TAMRI_SOURCE_DIR, so a renamed or deleted icon fails and
    // names itself.
    for (const std::string& icon : config.bundle_icons) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(TAMRI_SOURCE_DIR) / icon)) << icon;
    }
    ASSERT_EQ(1u, config.windows.size());
    // find_window returns a pointer, which is null for an unknown label, as the last check of this
    // test shows.
    const viewhost::WindowConfig* main = config.find_window("main");
    ASSERT_NE(nullptr, main);
    EXPECT_EQ("index.html", main->url);
    EXPECT_EQ("Tamri", main->title);
    EXPECT_EQ(400, main->width);
    EXPECT_EQ(720, main->height);
    EXPECT_EQ(400, main->min_width);
    EXPECT_EQ(720, main->min_height);
    // Checked as false, so the main window is expected to have no maximum width.
    EXPECT_FALSE(main->max_width);
    EXPECT_TRUE(main->center && main->resizable && main->maximizable && main->minimizable && main->closable);
    EXPECT_FALSE(main->visible || main->decorations || main->maximized || main->fullscreen ||
                 main->transparent || main->always_on_top || main->visible_on_all_workspaces);
    // The page may call the bridge and the two drag commands, and nothing else.
    EXPECT_TRUE(config.command_allowed("main", "ipc_invoke"));
    EXPECT_TRUE(config.command_allowed("main", "window:startDragging"));
    EXPECT_FALSE(config.command_allowed("main", "plugin:window|minimize"));
    // Permissions belong to a window label: a command allowed for main is refused for any other
    // label.
    EXPECT_FALSE(config.command_allowed("other", "ipc_invoke"));
    EXPECT_EQ(nullptr, config.find_window("settings"));
}

TEST(Manifest, RefusesWhatTheShellCannotUse) {
    const json valid =
        json::parse(R"({"productName":"Tamri","identifier":"com.tamri.desktop","version":"1.1.0",
        "windows":[{"label":"main","url":"index.html","width":400,"height":720}]})");
    struct Case {
        const char* name;
        std::function<void(json&)> change;
    };
    const std::vector<Case> cases = {
        {"no identifier",
         [](json& m) {
             m.erase("identifier");
         }},
        {"version not semantic",
         [](json& m) {
             m["version"] = "1.1";
         }},
        {"version with a leading zero",
         [](json& m) {
             m["version"] = "01.1.0";
         }},
        {"windows not a list",
         [](json& m) {
             m["windows"] = json::object();
         }},
        {"window without a label",
         [](json& m) {
             m["windows"][0].erase("label");
         }},
        {"negative width",
         [](json& m) {
             m["windows"][0]["width"] = -400;
         }},
        {"width as text",
         [](json& m) {
             m["windows"][0]["width"] = "400";
         }},
    };
    // The untouched manifest must parse, so each failure below can only come from its single
    // change.
    ASSERT_TRUE(viewhost::parse_manifest(valid.dump()));
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so the changes never stack.
        json manifest = valid;
        c.change(manifest);
        const auto parsed = viewhost::parse_manifest(manifest.dump());
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ("VIEWHOST_MANIFEST_INVALID", parsed.error().code) << c.name;
    }
    // Text that is not JSON also fails; its error code is not checked.
    EXPECT_FALSE(viewhost::parse_manifest("not json"));
}

TEST(Manifest, SemanticVersions) {
    // Prerelease and build suffixes are accepted. Missing or extra parts, an empty part, empty
    // text, a trailing hyphen, a leading zero and non-digits are refused.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"1.1.0", true}, {"0.0.1", true},    {"1.2.3-beta.1", true}, {"1.2.3+build.5", true},
        {"1.2", false},  {"1.2.3.4", false}, {"a.b.c", false},       {"1.2.3-", false},
        {"", false},     {"1..3", false},    {"01.2.3", false},      {"1.2.x", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(valid, viewhost::parse_semantic_version(text).has_value()) << text;
    }
}

TEST(Manifest, AContextNeedsEveryWindowPage) {
    // The manifest is otherwise valid; its one window names a page that is not among the real
    // assets.
    static const std::string manifest =
        R"({"productName":"T","identifier":"t.t","version":"1.0.0","windows":[{"label":"main","url":"missing.html"}]})";
    const viewhost::GeneratedContext& real = viewhost::generated_context();
    // The real policy, style hashes and assets are reused, so the manifest is the only thing that
    // differs.
    const viewhost::GeneratedContext generated{manifest, real.content_security_policy,
                                               real.index_inline_style_hashes, real.assets};
    const auto context = viewhost::build_app_context(generated);
    ASSERT_FALSE(context);
    EXPECT_EQ("VIEWHOST_MANIFEST_INVALID", context.error().code);
}

} // namespace
