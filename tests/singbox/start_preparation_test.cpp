/*
 * Tests for prepare_runtime_start_files, which readies the templates, the sing-box executable and
 * the runtime configuration before a start. Each test runs it against a local download server and
 * checks four things: which paths the server was asked for, the singboxDownload:onStatus events,
 * the files and modes left in the data folder, and the returned error. The fixture serves a small
 * shell script as the executable and records its digest under "linux-x64". It also puts a counting
 * WritingRenderer in place of the configuration writer. Tests usually prepare once to fill the
 * folder, spoil one file or setting, then prepare again. The last two tests need a real sing-box
 * and run it on what was installed.
 */
#include "singbox/start_preparation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>

#include <glib.h>

#include <atomic>

#include "account/login_data.h"
#include "common/json_util.h"
#include "fixtures/account_service_stub.h"
#include "fixtures/download_server.h"
#include "fixtures/file_facts.h"
#include "fixtures/sandbox.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_app.h"
#include "singbox/runtime_layout.h"
#include "singbox/templates.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;
using test::sha256_hex;

// Request path of the executable under the download prefix; hit_paths() comparisons expect exactly
// this string.
constexpr const char* k_binary_path = "binaries/linux-x64/sing-box";
// A small stand-in executable; the real sing-box has a test of its own below.
const std::string k_executable = "#!/bin/sh\necho stand-in sing-box\n";

// One package with sid 11, so the renderer writes a configuration and reports plan 11.
const json k_login = {{"packages", json::array({json{{"sid", 11}, {"node", json::array()}}})},
                      {"user", {{"email", "alice@example.test"}}}};

// Stands in for the configuration writer: writes the login's plans as "config.json" and
// counts its runs.
struct WritingRenderer {
    // The lambda captures this, so the struct must stay at one address. The atomic member already
    // makes it non-copyable, and the fixture keeps it as a member whose address it hands to the
    // app.
    WritingRenderer() {
        renderer.regenerate_config_from_state =
            [this](const App& app, const json& login, const Settings&,
                   const UserSelection&) -> Result<std::optional<RuntimeConfigBuildResult>> {
            // Counted on every call, including calls that end up writing nothing.
            ++writes;
            const json* packages = json_member(login, "packages");
            // A missing, non-array or empty "packages" yields an empty optional, meaning no
            // configuration. LoginDataWithoutPlansHasNothingToWrite relies on this.
            if (packages == nullptr || !packages->is_array() || packages->empty()) {
                return std::optional<RuntimeConfigBuildResult>();
            }
            RuntimeConfigBuildResult result;
            // The configuration goes where the preparation expects it. plan_id is fixed at 11 to
            // match the sid in k_login.
            result.config_path = *runtime_config_path(app);
            result.plan_id = 11;
            fs::create_directories(result.config_path.parent_path());
            // The file holds the packages array itself, not a sing-box configuration; these tests
            // only check that it exists.
            test::write_file(result.config_path, dump_compact(*packages));
            return std::optional<RuntimeConfigBuildResult>(std::move(result));
        };
    }
    ConfigRenderer renderer;
    std::atomic<int> writes{0};
};

class StartPreparationTest : public ::testing::Test {
protected:
    StartPreparationTest() {
        server.set_file(k_binary_path, k_executable);
        server.start();
        // The spaces around the prefix check that the preparation trims it before building URLs.
        t.app.settings.download_prefix = "  " + server.prefix() + "  ";
        // The digest of exactly the bytes served, so a download of k_executable verifies.
        t.app.settings.singbox_sha256["linux-x64"] = sha256_hex(k_executable);
        t.app.renderer = &renderer.renderer;
    }

    // Empty Settings and UserSelection. The fixture's limits are used, which the real-executable
    // test replaces.
    Result<PreparedRuntimeStart> prepare(const json& login = k_login) {
        return prepare_runtime_start_files(t.app, *http, login, Settings{}, UserSelection{}, limits);
    }

    fs::path binary() { return *runtime_binary_path(t.app, k_platform_key_linux_x64); }
    // The expected temporary download file, named after the executable with ".download". Tests
    // check that no run leaves it behind.
    fs::path temporary() { return fs::path(binary()).replace_extension(".download"); }

    // Request paths in the order the server recorded them.
    std::vector<std::string> hit_paths() {
        std::vector<std::string> paths;
        for (const auto& hit : server.hits()) {
            paths.push_back(hit.path);
        }
        return paths;
    }
    std::size_t hit_count(std::string_view prefix) {
        std::size_t count = 0;
        for (const auto& path : hit_paths()) {
            count += path.starts_with(prefix) ? 1 : 0;
        }
        return count;
    }

    // The isDownloading flag of each status event, in order. {true, false} means one download was
    // announced and then ended.
    std::vector<bool> download_events() {
        std::vector<bool> values;
        for (const auto& event : t.events.named("singboxDownload:onStatus")) {
            values.push_back(event.payload["isDownloading"].get<bool>());
        }
        return values;
    }

    // Everything in place, nothing fetched or announced yet.
    void prepare_everything_once() {
        // A fatal assertion here leaves only this helper, not the calling test. Later checks then
        // run on whatever state exists.
        ASSERT_TRUE(prepare());
        t.events.clear();
        // Baseline for new_hits(), so later checks count only requests made after this point.
        server_hits_before = server.hits().size();
    }
    std::size_t new_hits() { return server.hits().size() - server_hits_before; }

    test::TestApp t;
    test::DownloadServer server;
    WritingRenderer renderer;
    std::shared_ptr<HttpClient> http = test::trusting_http_client();
    // A ten-second download limit, enough for the few bytes of k_executable.
    DownloadLimits limits{std::chrono::milliseconds(10'000)};
    std::size_t server_hits_before = 0;
};

TEST_F(StartPreparationTest, FromAnEmptyFolderEverythingIsFetchedOnceAndThenUsed) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << debug_form(prepared.error());
    EXPECT_EQ(binary(), prepared->binary_path);
    EXPECT_EQ(*runtime_config_path(t.app), prepared->config.config_path);
    EXPECT_EQ(std::optional<std::int64_t>(11), prepared->config.plan_id);
    // Templates first, then the executable, each by one request.
    EXPECT_EQ(
        (std::vector<std::string>{"templatejsons/mainland-china.json", "templatejsons/russia.json",
                                  "templatejsons/iran.json", "templatejsons/other.json", k_binary_path}),
        hit_paths());
    EXPECT_EQ((std::vector<bool>{true, false}), download_events());
    // Installed executable mode 0755, with the temporary file renamed away and the folder
    // restricted to 0700.
    EXPECT_EQ(0755u, test::mode_of(binary()));
    EXPECT_EQ(k_executable, test::read_file(binary()));
    EXPECT_FALSE(fs::exists(temporary()));
    EXPECT_EQ(0700u, test::mode_of(binary().parent_path()));
    EXPECT_EQ(1, renderer.writes.load());

    // The second start finds everything in place: nothing fetched, nothing announced, the
    // executable the same file; only the configuration is written again.
    const auto inode = test::inode_of(binary());
    t.events.clear();
    auto again = prepare();
    ASSERT_TRUE(again) << debug_form(again.error());
    // Still the five requests of the first run.
    EXPECT_EQ(5u, server.hits().size());
    EXPECT_TRUE(download_events().empty());
    EXPECT_EQ(inode, test::inode_of(binary()));
    // Unlike the downloads, the renderer runs on every preparation.
    EXPECT_EQ(2, renderer.writes.load());
}

TEST_F(StartPreparationTest, AMissingTemplateFetchesAllFourAgain) {
    prepare_everything_once();
    // Removing one template is enough to make the preparation fetch the whole set.
    fs::remove(*template_path(t.app, "iran.json"));
    ASSERT_TRUE(prepare());
    EXPECT_EQ(4u, new_hits());
    // The first run made 4 template requests and this run 4 more: 8 minus 4 is 4. This confirms
    // the new requests were for templates.
    EXPECT_EQ(4u, hit_count("templatejsons/") - 4u);
    EXPECT_TRUE(download_events().empty()) << "templates do not touch the download status";
}

TEST_F(StartPreparationTest, AnExecutableThatIsNotReadyIsFetchedAgain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    };
    // The cases run one after another on the same folder. Each starts from the executable the
    // previous case reinstalled.
    const Case cases[] = {
        {"mode 0644",
         [](const fs::path& path) {
             ::chmod(path.c_str(), 0644);
         }},
        {"changed content, still executable",
         [](const fs::path& path) {
             // The mode stays 0755, so only a content or digest check can notice this case.
             test::write_file(path, "#!/bin/sh\necho tampered\n");
             ::chmod(path.c_str(), 0755);
         }},
        {"missing",
         [](const fs::path& path) {
             fs::remove(path);
         }},
        {"a link to nothing",
         [](const fs::path& path) {
             fs::remove(path);
             // A dangling symlink: "gone" never exists, so the path is there but points nowhere.
             fs::create_symlink(path.parent_path() / "gone", path);
         }},
    };
    prepare_everything_once();
    for (const auto& c : cases) {
        c.spoil(binary());
        t.events.clear();
        const std::size_t before = server.hits().size();
        auto prepared = prepare();
        ASSERT_TRUE(prepared) << c.name << ": " << debug_form(prepared.error());
        // Exactly one new request, for the executable; the templates are still in place and are
        // not fetched.
        EXPECT_EQ(before + 1, server.hits().size()) << c.name;
        EXPECT_EQ(k_binary_path, server.hits().back().path) << c.name;
        EXPECT_EQ((std::vector<bool>{true, false}), download_events()) << c.name;
        EXPECT_EQ(k_executable, test::read_file(binary())) << c.name;
        EXPECT_EQ(0755u, test::mode_of(binary())) << c.name;
        // The reinstall replaces the link with a regular file.
        EXPECT_FALSE(fs::is_symlink(binary())) << c.name;
    }
}

// A symlink whose target holds the verified bytes counts as ready: it is neither re-fetched nor
// replaced.
TEST_F(StartPreparationTest, ALinkToTheVerifiedExecutableIsUsedAsItIs) {
    prepare_everything_once();
    const fs::path elsewhere = t.sandbox / "sing-box-elsewhere";
    fs::rename(binary(), elsewhere);
    fs::create_symlink(elsewhere, binary());
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << debug_form(prepared.error());
    EXPECT_EQ(0u, new_hits());
    EXPECT_TRUE(fs::is_symlink(binary()));
}

TEST_F(StartPreparationTest, FailedDownloadsLeaveThePreviousStateAndResetTheStatus) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* code;
        const char* message;
        // False only for the directory case, where the old file is removed before the failing run.
        bool old_executable_kept; // a 0644 executable was there before
    };
    // Saved so that each case can restore the digest changed by the one before.
    const std::string published = t.app.settings.singbox_sha256["linux-x64"];
    // Every case ends with a status reset to not downloading, and no temporary file left behind.
    const Case cases[] = {
        {"HTTP error", [&] { server.set_file(k_binary_path, "gone", 404); },
         "SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR", "Failed to download sing-box binary (HTTP 404)", true},
        {"digest mismatch", [&] { server.set_file(k_binary_path, "#!/bin/sh\necho other\n"); },
         "SINGBOX_BINARY_DOWNLOAD_FAILED", "Downloaded sing-box binary does not match its published digest",
         true},
        {"a prefix of a single slash", [&] { t.app.settings.download_prefix = "/"; },
         "SINGBOX_BINARY_DOWNLOAD_URL_INVALID", "Invalid sing-box download URL", true},
        {"a directory at the executable's path",
         [&] {
             fs::remove(binary());
             fs::create_directories(binary() / "inside");
         },
         "SINGBOX_BINARY_DOWNLOAD_FAILED", "Failed to install downloaded sing-box binary", false},
    };
    for (const auto& c : cases) {
        test::TestApp fresh;
        // Each case gets an empty data folder. The prefix, digest and served file are then
        // restored from earlier cases.
        std::swap(t.app.paths, fresh.app.paths); // a clean data folder per case
        t.app.settings.download_prefix = server.prefix();
        t.app.settings.singbox_sha256["linux-x64"] = published;
        server.set_file(k_binary_path, k_executable);
        ASSERT_TRUE(prepare()) << c.name;
        ::chmod(binary().c_str(), 0644);
        c.arrange();
        t.events.clear();
        auto prepared = prepare();
        ASSERT_FALSE(prepared) << c.name;
        EXPECT_EQ(c.code, prepared.error().code) << c.name;
        EXPECT_EQ(c.message, prepared.error().message) << c.name;
        EXPECT_EQ((std::vector<bool>{true, false}), download_events()) << c.name;
        EXPECT_FALSE(fs::exists(temporary())) << c.name;
        if (c.old_executable_kept) {
            EXPECT_EQ(k_executable, test::read_file(binary())) << c.name;
            EXPECT_EQ(0644u, test::mode_of(binary())) << c.name;
        }
        // The shared status is read directly under its lock, besides the event check above.
        auto status = t.state.singbox_download.lock();
        EXPECT_FALSE(status->is_downloading) << c.name;
        // The original paths go back into the fixture's app before fresh leaves scope.
        std::swap(t.app.paths, fresh.app.paths);
    }
}

TEST_F(StartPreparationTest, MissingPrefixesFailBeforeAnythingIsAnnounced) {
    // A prefix of only whitespace counts as missing. With an empty folder, the template step
    // reports it first.
    t.app.settings.download_prefix = " \t ";
    auto no_templates = prepare();
    ASSERT_FALSE(no_templates);
    EXPECT_EQ((AppError{"SINGBOX_TEMPLATE_DOWNLOAD_PREFIX_MISSING",
                        "sing-box template download prefix is not configured", std::nullopt}),
              no_templates.error());

    // Templates in place, executable missing.
    t.app.settings.download_prefix = server.prefix();
    prepare_everything_once();
    fs::remove(binary());
    // With the templates present and fresh, the empty prefix is first needed for the executable
    // and gets its own error code.
    t.app.settings.download_prefix = "";
    auto no_binary = prepare();
    ASSERT_FALSE(no_binary);
    EXPECT_EQ((AppError{"SINGBOX_DOWNLOAD_PREFIX_MISSING", "sing-box download prefix is not configured",
                        std::nullopt}),
              no_binary.error());
    // Neither missing prefix produced a status event or a request.
    EXPECT_TRUE(download_events().empty());
    EXPECT_EQ(0u, new_hits());
}

// Without a published digest no download could be installed: nothing is fetched or announced.
TEST_F(StartPreparationTest, AMissingDigestFailsBeforeTheDownload) {
    prepare_everything_once();
    fs::remove(binary());
    // An empty and a whitespace-only digest fail the same way.
    for (const char* digest : {"", " \t "}) {
        t.app.settings.singbox_sha256["linux-x64"] = digest;
        auto prepared = prepare();
        ASSERT_FALSE(prepared);
        EXPECT_EQ((AppError{"SINGBOX_BINARY_DOWNLOAD_FAILED", "sing-box executable digest is not configured",
                            std::nullopt}),
                  prepared.error());
    }
    // Removing the key entirely gives the same message.
    t.app.settings.singbox_sha256.clear();
    EXPECT_EQ("sing-box executable digest is not configured", prepare().error().message);
    EXPECT_TRUE(download_events().empty());
    EXPECT_EQ(0u, new_hits());
}

TEST_F(StartPreparationTest, APoisonedStatusLockEndsThePreparationBeforeTheDownload) {
    // The status lock is made to fail before any preparation.
    t.state.singbox_download.poison_for_test();
    auto prepared = prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ("VIEWHOST_BRIDGE_STATE_LOCK_FAILED", prepared.error().code);
    // Only executable requests are checked; nothing under binaries/ was asked for.
    EXPECT_EQ(0u, hit_count("binaries/"));
    EXPECT_TRUE(download_events().empty());
}

TEST_F(StartPreparationTest, LoginDataWithoutPlansHasNothingToWrite) {
    const json no_plans = {{"packages", json::array()}, {"user", {{"email", "bob@example.test"}}}};
    // The templates and the executable are prepared before the configuration step finds nothing to
    // write.
    auto prepared = prepare(no_plans);
    ASSERT_FALSE(prepared);
    EXPECT_EQ((AppError{"SINGBOX_CONFIG_NOT_FOUND",
                        "Missing sing-box runtime config and no login cache available", std::nullopt}),
              prepared.error());
    EXPECT_TRUE(*has_all_templates(t.app));
    EXPECT_EQ(0755u, test::mode_of(binary()));
    EXPECT_FALSE(fs::exists(*runtime_config_path(t.app)));
}

TEST(StartPlatformTest, OnlyLinuxOnX86_64HasAnExecutable) {
    // Only the pair linux and x86_64 maps to a platform key; other architectures and systems give
    // none.
    EXPECT_EQ(std::optional<std::string_view>("linux-x64"), platform_key_for("linux", "x86_64"));
    EXPECT_EQ(std::nullopt, platform_key_for("linux", "aarch64"));
    EXPECT_EQ(std::nullopt, platform_key_for("darwin", "x86_64"));
    // The error details carry both the arch and the platform names.
    EXPECT_EQ(
        (AppError{"SINGBOX_BINARY_PLATFORM_UNSUPPORTED", "Unsupported platform/arch for sing-box binary",
                  json{{"arch", "aarch64"}, {"platform", "linux"}}}),
        unsupported_platform_error({"linux", "aarch64"}));
    const PlatformNames here = current_platform_names();
    EXPECT_EQ("linux", here.os);
    EXPECT_FALSE(here.arch.empty());
}

// The real executable through the download stand-in, checked against its real digest.
TEST_F(StartPreparationTest, TheRealExecutableIsInstalledAndRuns) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    const std::string bytes = test::read_file(singbox);
    server.set_file(k_binary_path, bytes);
    t.app.settings.singbox_sha256["linux-x64"] = sha256_hex(bytes);
    // Default limits, because the real executable is far larger than the script.
    limits = DownloadLimits{}; // tens of megabytes: the client's own limit, also on a busy machine
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << debug_form(prepared.error());
    // Running "version" proves the installed file is a working executable.
    const auto version = test::run_command({prepared->binary_path.string(), "version"});
    EXPECT_EQ(0, version.exit_status) << version.output;
    EXPECT_NE(std::string::npos, version.output.find("sing-box version")) << version.output;

    // A changed byte is found before the next start and the published file comes back.
    {
        std::string tampered = bytes;
        // The lowest bit of the middle byte is flipped. Size and mode stay the same, so only the
        // digest differs.
        tampered[tampered.size() / 2] ^= 0x01;
        // Written beside it and renamed over it: writing into a file that was just executed can
        // fail with "text file busy" on a loaded machine.
        const fs::path swapped = fs::path(prepared->binary_path).replace_extension(".tampered");
        test::write_file(swapped, tampered);
        ::chmod(swapped.c_str(), 0755);
        fs::rename(swapped, prepared->binary_path);
        // Guards that the tampering really changed the digest before the next preparation.
        ASSERT_NE(sha256_hex(bytes), sha256_hex(test::read_file(prepared->binary_path)));
    }
    const std::size_t before = server.hits().size();
    ASSERT_TRUE(prepare());
    // The stand-in records a request on its own thread; give it a moment on a loaded machine.
    for (int i = 0; i < 200 && server.hits().size() < before + 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exactly one new request, for the executable, and the published bytes are back.
    EXPECT_EQ(before + 1, server.hits().size());
    EXPECT_EQ(sha256_hex(bytes), sha256_hex(test::read_file(prepared->binary_path)));
}

// From an empty folder to a configuration that sing-box accepts, with the build's own writer.
TEST(StartPreparationEndToEnd, WritesAConfigurationThatSingBoxAccepts) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    test::TestApp t;
    test::DownloadServer server;
    const std::string bytes = test::read_file(singbox);
    server.set_file(k_binary_path, bytes);
    server.start();
    t.app.settings.download_prefix = server.prefix();
    t.app.settings.singbox_sha256["linux-x64"] = sha256_hex(bytes);
    // Every protocol and transport the client builds, from the account-service stand-in's data.
    auto login = to_login_data(test::AccountServiceStub::default_data()["accounts"][0]["login"]);
    ASSERT_TRUE(login);
    const auto prepare = [&] {
        // No limits argument here, unlike the fixture's prepare().
        return prepare_runtime_start_files(t.app, *test::trusting_http_client(), *login, Settings{},
                                           UserSelection{});
    };
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << debug_form(prepared.error());
    // Four templates and the executable.
    EXPECT_EQ(5u, server.hits().size());
    // sing-box's own "check" command must accept the generated configuration.
    const auto checked = test::run_command(
        {prepared->binary_path.string(), "check", "-c", prepared->config.config_path.string()});
    EXPECT_EQ(0, checked.exit_status) << checked.output;

    // The second start writes nothing: no download, the same executable and configuration.
    const auto binary_inode = test::inode_of(prepared->binary_path);
    const auto config_inode = test::inode_of(prepared->config.config_path);
    const std::string config_text = test::read_file(prepared->config.config_path);
    auto again = prepare();
    ASSERT_TRUE(again) << debug_form(again.error());
    EXPECT_EQ(5u, server.hits().size());
    EXPECT_EQ(binary_inode, test::inode_of(again->binary_path));
    EXPECT_EQ(config_inode, test::inode_of(again->config.config_path));
    EXPECT_EQ(config_text, test::read_file(again->config.config_path));

    // A global start on a node the client cannot build fails, and the configuration stays.
    UserSelection unusable;
    unusable.mode_key = ConnectionMode::global;
    unusable.node_id = "n-unknown";
    auto refused =
        prepare_runtime_start_files(t.app, *test::trusting_http_client(), *login, Settings{}, unusable);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ("SINGBOX_SELECTED_NODE_UNUSABLE", refused.error().code);
    EXPECT_EQ("The selected node cannot be used: protocol type not supported", refused.error().message);
    // The path is the same in both results; the failed start left the previous configuration text
    // untouched.
    EXPECT_EQ(config_text, test::read_file(again->config.config_path));
}

} // namespace
} // namespace tamri
