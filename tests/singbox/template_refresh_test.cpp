/*
 * Tests refresh_templates_on_startup. It fetches the four templates when any is missing or at
 * least a day old, and leaves fresh ones alone. It returns nothing: a failure becomes one warning
 * line on the core logger.
 */
#include <gtest/gtest.h>

#include "common/logging.h"
#include "fixtures/download_server.h"
#include "fixtures/log_capture.h"
#include "fixtures/test_app.h"
#include "singbox/template_refresh.h"
#include "singbox/templates.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;

// Gives every template placeholder JSON and sets its modification time age seconds in the past.
void write_old_templates(const App& app, std::chrono::seconds age) {
    for (const auto file : k_template_file_names) {
        const fs::path path = *template_path(app, file);
        test::write_file(path, R"({"old":true})");
        test::set_modified_ago(path, age);
    }
}

TEST(TemplateRefreshTest, FreshTemplatesAreLeftAloneSilently) {
    test::TestApp t;
    test::DownloadServer server;
    server.start();
    t.app.settings.download_prefix = server.prefix();
    // Sixty seconds old is well inside a day, so no request and no log line.
    write_old_templates(t.app, std::chrono::seconds(60));
    test::LogCapture log(core_logger());

    refresh_templates_on_startup(t.app, test::trusting_http_client());
    EXPECT_TRUE(server.hits().empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(R"({"old":true})", test::read_file(*template_path(t.app, "iran.json")));
}

TEST(TemplateRefreshTest, MissingOrDayOldTemplatesAreFetched) {
    for (const bool missing : {true, false}) {
        test::TestApp t;
        test::DownloadServer server;
        server.start();
        // Spaces around the prefix and a trailing slash still lead to the four files.
        t.app.settings.download_prefix = "  " + server.prefix() + "/ ";
        if (!missing) {
            // Exactly 86,400 seconds is old enough to refresh.
            write_old_templates(t.app, std::chrono::seconds(86'400));
        }
        test::LogCapture log(core_logger());

        refresh_templates_on_startup(t.app, test::trusting_http_client());
        EXPECT_EQ(4u, server.hits().size()) << missing;
        EXPECT_TRUE(log.lines().empty()) << missing;
        EXPECT_EQ(test::fixture_template_text("iran.json"),
                  test::read_file(*template_path(t.app, "iran.json")));
        // After the refresh the fresh files are no longer due.
        EXPECT_FALSE(*should_refresh_templates(t.app));
    }
}

TEST(TemplateRefreshTest, FailuresAreOneWarning) {
    test::TestApp t;
    test::LogCapture log(core_logger());
    // A blank prefix fails before any folder is created.
    t.app.settings.download_prefix = " \t";
    refresh_templates_on_startup(t.app, test::trusting_http_client());
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(
        "[warning] [app] Failed to refresh sing-box templates on startup: AppError { code: "
        "\"SINGBOX_TEMPLATE_DOWNLOAD_PREFIX_MISSING\", message: \"sing-box template download prefix is not "
        "configured\", details: None }",
        log.lines()[0]);
    EXPECT_FALSE(fs::exists(t.app.paths.data_dir)) << "nothing is downloaded";

    // A plain-http prefix on another host is refused before anything is sent.
    t.app.settings.download_prefix = "http://downloads.example.test/RuroZuv-AdorOde";
    refresh_templates_on_startup(t.app, test::trusting_http_client());
    // The second failure adds exactly one more warning.
    ASSERT_EQ(2u, log.lines().size());
    EXPECT_NE(std::string::npos, log.lines()[1].find("SINGBOX_TEMPLATE_DOWNLOAD_URL_INVALID"));
    EXPECT_NE(std::string::npos, log.lines()[1].find("sing-box download URL must use HTTPS"));
}

} // namespace
} // namespace tamri
