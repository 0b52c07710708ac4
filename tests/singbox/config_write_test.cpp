/*
 * Tests the path from login data, settings and the user's selection to the runtime configuration
 * on disk. regenerate_config_from_state renders and checks a configuration, then writes
 * config.json, a named cache copy and a running-configuration file beside them.
 * render_config_from_state only returns the text for comparison and creates nothing. The fixture
 * gives each test a fresh data directory with fixture templates, fixed key material, the
 * control-API variables cleared and a login holding plan 12 with nodes "b" and "a". The tests
 * cover file modes and reuse of unchanged files, cache names, the control-API secret and its
 * overrides, failures that leave earlier files whole, and how nodes are chosen or refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "account/store_file.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/text.h"
#include "fixtures/file_facts.h"
#include "fixtures/log_capture.h"
#include "fixtures/test_app.h"
#include "singbox/config_write.h"
#include "singbox/render_fixtures.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;
using test::login_with_plan;
using test::socks_node;

// Every test starts without the control-API variables of the environment it runs in.
class ConfigWriteTest : public testing::Test {
protected:
    // The data directory has to exist before the fixture templates are installed under the
    // sing-box root inside it.
    ConfigWriteTest() {
        fs::create_directories(t.app.paths.data_dir);
        // As a region's real servers are: the log then speaks of nodes alone.
        test::install_fixture_templates(t.app, test::FixtureDnsServers::on_public_addresses);
        // Fixed key material makes renders repeatable, and render_options passes it through
        // unchanged (see EnvironmentOverrides).
        t.app.settings.ss2022_key_material = test::k_row_key_material;
    }

    fs::path root() const { return t.app.paths.data_dir / "sing-box"; }
    fs::path config_path() const { return root() / "config.json"; }
    fs::path store_path() const { return t.app.paths.data_dir / k_secure_store_file; }

    // The outer result tells success from failure, and the inner optional is empty when the login
    // has no plan. Either case fails the test, and the helper then returns an empty result so the
    // caller's comparisons still run.
    RuntimeConfigBuildResult regenerate(const json& login) {
        auto result = regenerate_config_from_state(t.app, login, settings, selection);
        EXPECT_TRUE(result.has_value()) << (result ? "" : debug_form(result.error()));
        EXPECT_TRUE(result && result->has_value());
        return result && *result ? **result : RuntimeConfigBuildResult{};
    }

    // Assumes the store read succeeds. The inner optional is empty while the key has never been
    // stored.
    std::optional<json> stored(const std::string& key) { return *get_store_json(store_path(), key); }

    // Members are built in declaration order, so both variables are cleared before the app and the
    // login exist, and they are restored when the fixture is destroyed.
    test::ScopedEnv no_address{k_control_api_address_env, nullptr};
    test::ScopedEnv no_secret{k_control_api_secret_env, nullptr};
    test::TestApp t;
    Settings settings;
    UserSelection selection;
    // The nodes are listed as "b" then "a". The running configuration reports them as {"a", "b"},
    // which shows that the order is normalised.
    const json login = login_with_plan(json::array({socks_node("b"), socks_node("a")}), 12);
};

TEST_F(ConfigWriteTest, LoginDataWithoutPlansReadsAndWritesNothing) {
    // With the whole data directory gone, the final check proves that neither call creates even
    // the directory.
    fs::remove_all(t.app.paths.data_dir);
    // Cases: no "packages" key, "packages" not an array, an empty array, and an array holding only
    // non-plan entries.
    for (const json& no_plans : {json::object(), json{{"packages", "x"}}, json{{"packages", json::array()}},
                                 json{{"packages", json::array({"x", 1})}}}) {
        const auto written = regenerate_config_from_state(t.app, no_plans, settings, selection);
        ASSERT_TRUE(written.has_value()) << no_plans.dump();
        // A login without plans is a success with nothing in it, not an error.
        EXPECT_FALSE(written->has_value());
        const auto text = render_config_from_state(t.app, no_plans, settings, selection);
        ASSERT_TRUE(text.has_value());
        EXPECT_FALSE(text->has_value());
    }
    EXPECT_FALSE(fs::exists(t.app.paths.data_dir));
}

TEST_F(ConfigWriteTest, WritesBothFilesPrivatelyAndOnlyWhenChanged) {
    settings.usage_region = UsageRegion::iran;
    settings.ad_block_primary_enabled = true;
    selection.mode_key = ConnectionMode::global;
    selection.node_id = "b";
    test::LogCapture log(singbox_logger());

    const auto first = regenerate(login);
    // The cache copy's name carries the plan id, the region and two on/off flags (here ad blocking
    // on), plus the result's version 2.
    const fs::path copy = root() / "cache" / "runtime-sid-12-iran-on-off-v2.json";
    RunningConfiguration running;
    running.plan_id = 12;
    running.node_tags = {"a", "b"};
    running.node_labels = {{"a", {}}, {"b", {}}};
    running.mode_key = ConnectionMode::global;
    running.node = "b";
    running.has_auto = true;
    running.ad_block = true;
    // The secret is random per installation, so the expectation takes it from the store that the
    // start just wrote.
    running.control_secret = stored(k_control_api_secret_key)->get<std::string>();
    EXPECT_EQ((RuntimeConfigBuildResult{
                  12, config_path(), copy, "iran", std::nullopt, "on", "off", 2, {}, running, std::nullopt}),
              first);
    const std::string text = test::read_file(config_path());
    EXPECT_EQ(text, test::read_file(copy));
    // The written file, its cache copy, a comparison render and a read-back all hold identical
    // text. Comparing a fresh render with the file therefore detects any change.
    EXPECT_EQ(text, **render_config_from_state(t.app, login, settings, selection));
    EXPECT_EQ(text, **read_current_runtime_config(t.app));
    // Both files hold the control-API secret, so only the owner may read them. The directories
    // above them are owner-only too.
    EXPECT_EQ(0600u, test::mode_of(config_path()));
    EXPECT_EQ(0600u, test::mode_of(copy));
    EXPECT_EQ(0700u, test::mode_of(root()));
    EXPECT_EQ(0700u, test::mode_of(root() / "cache"));
    // Nothing but the two files and the running configuration beside them: no temporary file
    // stays behind.
    std::vector<std::string> names;
    // The fixture's installed templates sit under their version directory inside the same root, so
    // they appear in the listing.
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
        names.push_back(fs::relative(entry.path(), root()).string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{
                  "2026-05-06", "2026-05-06/templatejsons", "2026-05-06/templatejsons/iran.json",
                  "2026-05-06/templatejsons/mainland-china.json", "2026-05-06/templatejsons/other.json",
                  "2026-05-06/templatejsons/russia.json", "cache", "cache/runtime-sid-12-iran-on-off-v2.json",
                  "config-choices.json", "config.json"}),
              names);

    // Writes go through a temporary file and a rename, which would give a new inode. Unchanged
    // inodes after a second identical start show that nothing was rewritten.
    const ino_t config_inode = test::inode_of(config_path());
    const ino_t copy_inode = test::inode_of(copy);
    EXPECT_EQ(first, regenerate(login));
    EXPECT_EQ(config_inode, test::inode_of(config_path()));
    EXPECT_EQ(copy_inode, test::inode_of(copy));

    // With config.json gone but the cache copy still present, only config.json is rewritten (with
    // the same text), and the copy keeps its inode.
    fs::remove(config_path());
    regenerate(login);
    EXPECT_EQ(text, test::read_file(config_path()));
    EXPECT_EQ(copy_inode, test::inode_of(copy));

    // One info line per start, three starts in all, including the one that changed nothing.
    const std::string line = "[info] [sing-box] Generated runtime config: path=" + config_path().string() +
                             " mode=mode.global node=b";
    EXPECT_EQ((std::vector<std::string>{line, line, line}), log.lines());
}

TEST_F(ConfigWriteTest, CacheCopyNames) {
    // A missing plan id is written as "unknown".
    EXPECT_EQ("runtime-sid-unknown-other-off-off-v2.json",
              cache_copy_file_name(std::nullopt, "other", "off", "off"));
    // A negative id keeps its sign, which gives the double dash in "sid--3".
    EXPECT_EQ("runtime-sid--3-russia-off-on-v2.json", cache_copy_file_name(-3, "russia", "off", "on"));
    // A plan without an id, under default settings, names its copy with region mainland-china and
    // both flags off.
    const json no_sid = {{"packages", json::array({{{"node", json::array({socks_node("a")})}}})}};
    EXPECT_EQ(root() / "cache" / "runtime-sid-unknown-mainland-china-off-off-v2.json",
              regenerate(no_sid).cache_copy_path);
}

// The per-installation secret: made once by the start path, under the store's lock, and
// written into every render from then on; a render for comparison never makes it.
TEST_F(ConfigWriteTest, ControlApiSecretIsCreatedOnlyByTheStartPath) {
    // No secret has been stored yet, so the comparison render has no "secret" field and creates
    // neither the store nor the cache.
    const auto compared = render_config_from_state(t.app, login, settings, selection);
    ASSERT_TRUE(compared.has_value());
    EXPECT_FALSE(parse_json(**compared).value()["experimental"]["clash_api"].contains("secret"));
    EXPECT_FALSE(fs::exists(store_path()));
    EXPECT_FALSE(fs::exists(root() / "cache"));
    // control_api_secret succeeds with an empty value when nothing is stored.
    EXPECT_EQ(std::nullopt, *control_api_secret(t.app));

    // Only this start path creates the secret and stores it.
    regenerate(login);
    const auto secret = stored(k_control_api_secret_key);
    ASSERT_TRUE(secret && secret->is_string());
    const std::string value = secret->get<std::string>();
    // 64 lowercase hexadecimal characters.
    EXPECT_EQ(64u, value.size());
    EXPECT_EQ(std::string::npos, value.find_first_not_of("0123456789abcdef"));
    const json written = *parse_json(test::read_file(config_path()));
    EXPECT_EQ(value, written["experimental"]["clash_api"]["secret"]);
    // Without an override or a privileged runtime, the controller listens on this loopback
    // address.
    EXPECT_EQ("127.0.0.1:16756", written["experimental"]["clash_api"]["external_controller"]);
    EXPECT_EQ(value, *control_api_secret(t.app));
    // Once the secret exists, the comparison render includes it and matches the written file byte
    // for byte.
    EXPECT_EQ(test::read_file(config_path()), **render_config_from_state(t.app, login, settings, selection));

    // The runtime's configuration carries its secret in memory, also when an adopting client
    // reads it back from the files.
    EXPECT_EQ(value, regenerate(login).running.control_secret);
    EXPECT_EQ(secret, stored(k_control_api_secret_key));
    const auto read_back = read_running_configuration(config_path());
    ASSERT_TRUE(read_back && *read_back);
    EXPECT_EQ(value, (*read_back)->control_secret);
    // The running configuration carries the secret, but the choices file on disk must not contain
    // it.
    EXPECT_EQ(std::string::npos, test::read_file(root() / "config-choices.json").find(value))
        << "the secret stays out of the choices file";
}

// Eight concurrent starts each read the secret after their own write. If they all equal the stored
// value, no start replaced a secret another had already rendered.
TEST_F(ConfigWriteTest, RacingStartsAgreeOnOneSecret) {
    std::vector<std::thread> threads;
    std::vector<std::string> secrets(8);
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        // The index is captured by value so that each thread keeps its own slot. A thread whose
        // start fails leaves its slot empty, which then fails the comparison.
        threads.emplace_back([&, i] {
            auto result = regenerate_config_from_state(t.app, login, settings, selection);
            if (result && *result) {
                secrets[i] = control_api_secret(t.app).value().value_or("");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string first = stored(k_control_api_secret_key)->get<std::string>();
    for (const auto& secret : secrets) {
        EXPECT_EQ(first, secret);
    }
}

// A stored value that is not a string counts as no secret: control_api_secret reports none, and
// the next start replaces it with a fresh 64-character one.
TEST_F(ConfigWriteTest, UnusableStoredSecretIsReplaced) {
    ASSERT_TRUE(set_store_json(store_path(), k_control_api_secret_key, json(5)).has_value());
    EXPECT_EQ(std::nullopt, *control_api_secret(t.app));
    regenerate(login);
    const auto secret = stored(k_control_api_secret_key);
    ASSERT_TRUE(secret && secret->is_string());
    EXPECT_EQ(64u, secret->get<std::string>().size());
}

TEST_F(ConfigWriteTest, EnvironmentOverrides) {
    {
        // Surrounding whitespace is trimmed from both overrides.
        test::ScopedEnv address(k_control_api_address_env, " 127.0.0.1:4321 ");
        test::ScopedEnv secret(k_control_api_secret_env, " from-env ");
        const auto options = *render_options(t.app);
        EXPECT_EQ("127.0.0.1:4321", options.control_api_address);
        EXPECT_EQ("from-env", options.control_api_secret);
        EXPECT_EQ("linux", options.platform);
        EXPECT_EQ(t.app.paths.data_dir, options.app_data_dir);
        EXPECT_EQ(test::k_row_key_material, options.ss2022_key_material);
        EXPECT_GE(options.current_year, 2025);
        // The default render options take IPv6 from the machine's own answer.
        EXPECT_EQ(new_links_get_ipv6(), options.tun_ipv6);
        regenerate(login);
        const json api = parse_json(test::read_file(config_path())).value()["experimental"]["clash_api"];
        EXPECT_EQ("127.0.0.1:4321", api["external_controller"]);
        EXPECT_EQ("from-env", api["secret"]);
        // An override means no installation secret is needed.
        EXPECT_EQ(std::nullopt, stored(k_control_api_secret_key));
    }
    // Values that are blank after trimming count as unset.
    test::ScopedEnv blank(k_control_api_secret_env, " \t ");
    test::ScopedEnv blank_address(k_control_api_address_env, "  ");
    const auto options = *render_options(t.app);
    EXPECT_EQ(std::nullopt, options.control_api_address);
    EXPECT_EQ(std::nullopt, options.control_api_secret);
}

// Any process of the user can set the variables; a runtime that runs as root or inside the VPN
// service takes neither its control address nor its secret from them.
TEST_F(ConfigWriteTest, APrivilegedRuntimeTakesNoOverride) {
    // These would otherwise override both the address and the secret, including a non-loopback
    // address.
    test::ScopedEnv address(k_control_api_address_env, "0.0.0.0:4321");
    test::ScopedEnv secret(k_control_api_secret_env, "chosen-by-the-user");
    t.app.settings.privileged_runtime = true;
    t.app.settings.privileged_control_api_port = 4444;
    const auto options = *render_options(t.app);
    // A privileged runtime uses loopback with its own configured port and drops the secret
    // override.
    EXPECT_EQ("127.0.0.1:4444", options.control_api_address);
    EXPECT_EQ(std::nullopt, options.control_api_secret);

    regenerate(login);
    const auto stored_secret = stored(k_control_api_secret_key);
    ASSERT_TRUE(stored_secret && stored_secret->is_string()) << "the start path makes the installation's own";
    const json api = parse_json(test::read_file(config_path())).value()["experimental"]["clash_api"];
    EXPECT_EQ("127.0.0.1:4444", api["external_controller"]);
    // With the override refused, the start falls back to the stored installation secret.
    EXPECT_EQ(*stored_secret, api["secret"]);
    EXPECT_EQ(stored_secret->get<std::string>(), *control_api_secret(t.app));
}

TEST_F(ConfigWriteTest, ReadAndWriteFailures) {
    fs::create_directories(root());
    // An existing config.json that is not valid UTF-8 fails the read step before anything is
    // written, so the cache directory is never created. The same error comes from
    // read_current_runtime_config.
    test::write_file(config_path(), "{\"bad\": \"\xff\"}");
    auto written = regenerate_config_from_state(t.app, login, settings, selection);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ("SINGBOX_CONFIG_READ_FAILED", written.error().code);
    EXPECT_FALSE(fs::exists(root() / "cache"));
    EXPECT_EQ(written.error(), read_current_runtime_config(t.app).error());

    fs::remove(config_path());
    // A plain file where the cache directory belongs fails the write. config.json is not created,
    // which shows the cache is prepared first.
    test::write_file(root() / "cache", "a plain file");
    written = regenerate_config_from_state(t.app, login, settings, selection);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ("SINGBOX_CONFIG_WRITE_FAILED", written.error().code);
    EXPECT_EQ("Failed to prepare sing-box config cache directory", written.error().message);
    EXPECT_EQ((root() / "cache").string(), written.error().details.value()["path"]);
    EXPECT_FALSE(fs::exists(config_path()));

    // A cache copy in place and "config.json" that cannot be replaced (a directory there).
    fs::remove(root() / "cache");
    // A directory in place of config.json fails when the current file is read, before any attempt
    // to replace it.
    fs::create_directories(config_path() / "inside");
    written = regenerate_config_from_state(t.app, login, settings, selection);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ("SINGBOX_CONFIG_READ_FAILED", written.error().code);
    fs::remove_all(config_path());

    test::TestApp no_dir;
    // Without a data directory, render_options cannot resolve the store and reports a store read
    // failure.
    no_dir.app.paths.data_dir.clear();
    EXPECT_EQ("APP_STORE_READ_FAILED", render_options(no_dir.app).error().code);
    EXPECT_EQ("Failed to resolve app data directory", render_options(no_dir.app).error().message);

    // Removing the templates' version directory leaves no template for the region.
    fs::remove_all(root() / "2026-05-06");
    written = regenerate_config_from_state(t.app, login, settings, selection);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ("SINGBOX_TEMPLATE_NOT_FOUND", written.error().code);
}

// Writes go through a temporary file and a rename: a failed write leaves the old file whole.
TEST_F(ConfigWriteTest, FailedWritesLeaveTheOldFilesWhole) {
    // This first start leaves the cache copy for default settings with privacy off.
    const auto first = regenerate(login);
    // Replacing config.json with "stale" makes any partial write visible afterwards.
    test::write_file(config_path(), "stale");
    settings.privacy_protection_enabled = true;
    {
        // Writes of more than a few bytes fail as on a full disk.
        test::ScopedFileSizeLimit limit(16);
        selection.node_id = "a";
        // Privacy goes back off, so the first start's cache copy is already in place, and the
        // failure reported comes from writing config.json.
        settings.privacy_protection_enabled = false;
        auto written = regenerate_config_from_state(t.app, login, settings, selection);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(app_error("SINGBOX_CONFIG_WRITE_FAILED", "Failed to write sing-box runtime config",
                            json{{"path", config_path().string()}, {"reason", "File too large"}}),
                  written.error());

        // Privacy on needs a new cache copy name, and that copy's write fails first.
        settings.privacy_protection_enabled = true;
        written = regenerate_config_from_state(t.app, login, settings, selection);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ("Failed to write sing-box config cache", written.error().message);
    }
    // After both failures config.json is untouched and the cache still holds only the first
    // start's copy.
    EXPECT_EQ("stale", test::read_file(config_path()));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(root() / "cache"), fs::directory_iterator()));
    // The templates' version directory, "cache", "config.json" and the first start's running
    // configuration beside it: no temporary file is left.
    EXPECT_EQ(4, std::distance(fs::directory_iterator(root()), fs::directory_iterator()));
    // The copy that failed to write did not appear even partially.
    EXPECT_FALSE(fs::exists(root() / "cache" / "runtime-sid-12-mainland-china-off-on-v2.json"));
    (void)first;
}

// On fresh state a comparison render returns text but creates no config, cache or store, and there
// is still no current config to read.
TEST_F(ConfigWriteTest, RenderForComparisonCreatesNothing) {
    const auto text = render_config_from_state(t.app, login, settings, selection);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(text->has_value());
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_FALSE(fs::exists(root() / "cache"));
    EXPECT_FALSE(fs::exists(store_path()));
    EXPECT_EQ(std::nullopt, *read_current_runtime_config(t.app));
}

TEST_F(ConfigWriteTest, DnsServersNoNodeReachesAreLoggedByTag) {
    // Templates whose DNS server sits on loopback, where no node can carry its traffic, give one
    // warning naming that server's tag.
    test::install_fixture_templates(t.app, test::FixtureDnsServers::on_loopback);
    selection.mode_key = ConnectionMode::global;
    test::LogCapture log(singbox_logger());
    regenerate(login_with_plan(json::array({socks_node("a")})));
    EXPECT_EQ((std::vector<std::string>{
                  "[sing-box] DNS server dns_local stays direct (private address): no node can reach it"}),
              log.warnings());
}

TEST_F(ConfigWriteTest, SkippedNodesAreLoggedByIdWithoutCredentials) {
    // Port 70000 is outside 1-65535. The credential is set so the test can show it never reaches
    // the log.
    json refused = socks_node("bad-port", 70000);
    refused["uuid"] = "secret-credential";
    json incomplete = socks_node("no-credential");
    incomplete.erase("uuid");
    json plain_h2 = socks_node("plain-h2");
    // vmess over h2 without TLS is refused.
    plain_h2.update({{"type", "vmess"}, {"network", "h2"}});
    // The default mode is smart, so naming a refused node here does not fail the start (see the
    // comment below).
    selection.node_id = "bad-port";
    test::LogCapture log(singbox_logger());
    const auto result =
        regenerate(login_with_plan(json::array({socks_node("a"), refused, incomplete, plain_h2})));
    // Skipped nodes come in plan order with their kind. A node missing a credential is incomplete,
    // not refused.
    EXPECT_EQ((std::vector<SkippedNode>{
                  {"bad-port", NodeSkipKind::refused, "port outside 1-65535"},
                  {"no-credential", NodeSkipKind::incomplete, "no credential"},
                  {"plain-h2", NodeSkipKind::refused, "HTTP/2 without TLS unsupported by sing-box"}}),
              result.skipped_nodes);
    // Smart mode: the selectors do not carry the node, so only the refusals are worth a line.
    EXPECT_EQ((std::vector<std::string>{"[sing-box] Skipped node bad-port: port outside 1-65535",
                                        "[sing-box] Skipped node plain-h2: HTTP/2 without TLS unsupported by "
                                        "sing-box"}),
              log.warnings());
    // No log line, of any level, may contain the credential.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find("secret-credential")) << line;
    }
}

// In split and global mode the selectors carry the node the user chose: when it got no outbound
// the start fails rather than sending every connection outside the tunnel. Smart and direct
// mode do not carry it, and a selection that names no node of the plan keeps the fallback.
TEST_F(ConfigWriteTest, ASelectedNodeWithoutAnOutboundFailsTheModesThatCarryIt) {
    json refused = socks_node("bad-port", 70000);
    refused["uuid"] = "secret-credential";
    json incomplete = socks_node("no-credential");
    incomplete.erase("uuid");
    const json plan =
        login_with_plan(json::array({socks_node("a"), refused, incomplete, socks_node("block")}));
    struct Case {
        ConnectionMode mode;
        const char* node;
        const char* reason; // null: the configuration is written
    };
    // Failures cover an out-of-range port, a missing credential (the id padded with spaces) and a
    // node whose id collides with a template outbound. Smart, direct, an id not in the plan and a
    // usable node all write.
    const Case cases[] = {
        {ConnectionMode::global, "bad-port", "port outside 1-65535"},
        {ConnectionMode::split, " no-credential ", "no credential"},
        {ConnectionMode::global, "block", "outbound tag already taken"},
        {ConnectionMode::smart, "bad-port", nullptr},
        {ConnectionMode::direct, "no-credential", nullptr},
        {ConnectionMode::global, "gone", nullptr},
        {ConnectionMode::split, "a", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_text(c.mode)) + " " + c.node);
        // Each case starts from "previous" so that a failure can be shown to leave the file alone.
        fs::create_directories(root());
        test::write_file(config_path(), "previous");
        selection.mode_key = c.mode;
        selection.node_id = c.node;
        test::LogCapture log(singbox_logger());
        const auto written = regenerate_config_from_state(t.app, plan, settings, selection);
        if (c.reason == nullptr) {
            ASSERT_TRUE(written && *written);
            EXPECT_NE("previous", test::read_file(config_path()));
            continue;
        }
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ("SINGBOX_SELECTED_NODE_UNUSABLE", written.error().code);
        EXPECT_EQ(std::string("The selected node cannot be used: ") + c.reason, written.error().message);
        // The error details carry the trimmed node id.
        EXPECT_EQ(std::optional<json>(json{{"nodeId", trim_ws(c.node)}}), written.error().details);
        EXPECT_EQ("previous", test::read_file(config_path()));
        for (const auto& line : log.lines()) {
            EXPECT_EQ(std::string::npos, line.find("secret-credential")) << line;
            // A refused start logs no "Generated runtime config" line.
            EXPECT_EQ(std::string::npos, line.find("Generated runtime config")) << line;
        }
    }
}

// A node named like a template outbound is skipped. When the selection names no node of the
// plan, the selectors take the smallest node that got an outbound ("c"), never "direct" or that
// outbound, and the start stores it as the chosen node; a plan where no node got one fails.
TEST_F(ConfigWriteTest, DefaultNodeIsTheSmallestWithAnOutbound) {
    // "gone" names no node of the plan, so the default choice applies.
    selection.node_id = "gone";
    selection.mode_key = ConnectionMode::global;
    test::LogCapture log(singbox_logger());
    const auto written = regenerate_config_from_state(
        t.app, login_with_plan(json::array({socks_node("block"), socks_node("c")})), settings, selection);
    ASSERT_TRUE(written && *written);
    const json config = parse_json(test::read_file(config_path())).value();
    for (const auto& outbound : config["outbounds"]) {
        if (outbound["tag"] == "selectorMain" || outbound["tag"] == "selectorOther") {
            // Both selectors default to "c", because "block" was skipped for its taken tag.
            EXPECT_EQ("c", outbound["default"]) << outbound.dump();
        }
    }
    // defaulted_node reports the substitution so the start can store "c" as the chosen node.
    EXPECT_EQ(std::optional<std::string>("c"), (*written)->defaulted_node);
    EXPECT_EQ((std::vector<std::string>{"c"}), (*written)->running.node_tags);
    EXPECT_EQ(std::optional<std::string>("c"), (*written)->running.node);
    EXPECT_EQ(ConnectionMode::global, (*written)->running.mode_key);
    // The running configuration is kept beside "config.json" for a client that adopts it.
    EXPECT_EQ(std::optional<RunningConfiguration>((*written)->running),
              *read_running_configuration(config_path()));
    EXPECT_EQ((std::vector<std::string>{"[sing-box] Skipped node block: outbound tag already taken"}),
              log.warnings());

    // With only "block", no node gets an outbound, so global mode fails.
    const auto refused = regenerate_config_from_state(
        t.app, login_with_plan(json::array({socks_node("block")})), settings, selection);
    ASSERT_FALSE(refused);
    EXPECT_EQ("SINGBOX_SELECTED_NODE_UNUSABLE", refused.error().code);
    EXPECT_EQ("The selected node cannot be used: no node of the plan can be used", refused.error().message);
    // Direct mode needs no node, so the same plan writes.
    selection.mode_key = ConnectionMode::direct;
    EXPECT_TRUE(regenerate_config_from_state(t.app, login_with_plan(json::array({socks_node("block")})),
                                             settings, selection));
}

// The running configuration names each node that got an outbound as the plan did, trimmed, so
// that the tray can name what runs once the login is gone; the file beside the configuration
// keeps the names for a client that adopts the runtime.
TEST_F(ConfigWriteTest, TheRunningConfigurationKeepsTheNodesNames) {
    json named = socks_node("b");
    // The node's name and country are trimmed. A name that is only spaces gives an empty label.
    named["name"] = " Tunnel B ";
    named["country"] = " jp ";
    json blank = socks_node("a");
    blank["name"] = "  ";
    const RuntimeConfigBuildResult written = regenerate(login_with_plan(json::array({named, blank})));
    // std::less<> lets the map be searched by string views without building a std::string.
    const std::map<std::string, RenderedNodeLabel, std::less<>> expected{{"a", {}},
                                                                         {"b", {"Tunnel B", "jp"}}};
    EXPECT_EQ(expected, written.running.node_labels);
    EXPECT_EQ(std::optional<RunningConfiguration>(written.running),
              *read_running_configuration(config_path()));
}

// Smart mode's selector serves the "auto" group: without a node that got an outbound, or
// without the group, it would serve "direct" under "connected". Such a start fails before
// anything is written; direct mode needs no node, and the comparison render still renders.
TEST_F(ConfigWriteTest, SmartNeedsANodeInTheAutoGroup) {
    // Copy of the region template with the "auto" outbound removed.
    json without_auto = test::fixture_template("other.json");
    auto& outbounds = without_auto["outbounds"];
    outbounds.erase(std::remove_if(outbounds.begin(), outbounds.end(),
                                   [](const json& outbound) { return outbound["tag"] == "auto"; }),
                    outbounds.end());
    struct Case {
        const char* name;
        json login;
        bool template_has_auto;
        const char* reason; // null: the configuration is written
    };
    // Port 0 is outside 1-65535, so that plan has nodes but none that build.
    const Case cases[] = {
        {"a plan without nodes", login_with_plan(json::array()), true, "no node of the plan can be used"},
        {"no node builds", login_with_plan(json::array({socks_node("bad", 0)})), true,
         "no node of the plan can be used"},
        {"no auto group", login, false, "the region template has no \"auto\" group"},
        {"nodes and the group", login, true, nullptr},
    };
    settings.usage_region = UsageRegion::other;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case installs either the full template or the one without "auto".
        test::write_file(*template_path(t.app, "other.json"),
                         (c.template_has_auto ? test::fixture_template("other.json") : without_auto).dump());
        fs::create_directories(root());
        test::write_file(config_path(), "previous");
        selection.mode_key = ConnectionMode::smart;
        const auto written = regenerate_config_from_state(t.app, c.login, settings, selection);
        if (c.reason == nullptr) {
            ASSERT_TRUE(written && *written);
            const json config = parse_json(test::read_file(config_path())).value();
            for (const auto& outbound : config["outbounds"]) {
                if (outbound["tag"] == "selectorMain") {
                    // In smart mode the main selector defaults to the "auto" group.
                    EXPECT_EQ("auto", outbound["default"]);
                }
            }
            continue;
        }
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ("SINGBOX_SELECTED_NODE_UNUSABLE", written.error().code);
        EXPECT_EQ(std::string("The selected node cannot be used: ") + c.reason, written.error().message);
        EXPECT_EQ("previous", test::read_file(config_path()));
        // The comparison render still succeeds, and direct mode writes, even where smart fails.
        EXPECT_TRUE(render_config_from_state(t.app, c.login, settings, selection));
        selection.mode_key = ConnectionMode::direct;
        EXPECT_TRUE(regenerate_config_from_state(t.app, c.login, settings, selection));
    }
}

// Without a TUN inbound sing-box would run while every connection keeps the machine's own
// routes: the start fails in its write step, while the comparison render renders as it is.
TEST_F(ConfigWriteTest, AStartWithoutATunInboundFails) {
    json without_tun = test::fixture_template("other.json");
    // Only the second inbound is kept, dropping the TUN inbound at index 0.
    without_tun["inbounds"] = json::array({without_tun["inbounds"][1]});
    test::write_file(*template_path(t.app, "other.json"), without_tun.dump());
    settings.usage_region = UsageRegion::other;
    fs::create_directories(root());
    test::write_file(config_path(), "previous");
    // Direct mode fails as well, since it also relies on the TUN inbound.
    for (const ConnectionMode mode :
         {ConnectionMode::smart, ConnectionMode::global, ConnectionMode::direct}) {
        SCOPED_TRACE(to_text(mode));
        selection.mode_key = mode;
        const auto written = regenerate_config_from_state(t.app, login, settings, selection);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ("SINGBOX_TEMPLATE_INVALID", written.error().code);
        EXPECT_EQ("Template has no TUN inbound", written.error().message);
        EXPECT_EQ(std::nullopt, written.error().details);
        EXPECT_EQ("previous", test::read_file(config_path()));
        const auto compared = render_config_from_state(t.app, login, settings, selection);
        ASSERT_TRUE(compared && *compared);
        // The comparison render keeps the template's inbounds exactly as they are.
        EXPECT_EQ(without_tun["inbounds"], parse_json(**compared).value()["inbounds"]);
    }
    // A TUN inbound that takes no routes carries nothing either.
    json without_routes = test::fixture_template("other.json");
    // The TUN inbound stays but takes no routes.
    without_routes["inbounds"][0]["auto_route"] = false;
    test::write_file(*template_path(t.app, "other.json"), without_routes.dump());
    selection.mode_key = ConnectionMode::global;
    const auto written = regenerate_config_from_state(t.app, login, settings, selection);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ("SINGBOX_TEMPLATE_INVALID", written.error().code);
    EXPECT_EQ("Template TUN inbound routes no traffic", written.error().message);
    EXPECT_EQ("previous", test::read_file(config_path()));
    // Two TUN inbounds would share the client's one link name and its routing.
    json two_tuns = test::fixture_template("other.json");
    // Duplicating the TUN inbound gives two, which is refused.
    two_tuns["inbounds"].push_back(two_tuns["inbounds"][0]);
    test::write_file(*template_path(t.app, "other.json"), two_tuns.dump());
    const auto ambiguous = regenerate_config_from_state(t.app, login, settings, selection);
    ASSERT_FALSE(ambiguous.has_value());
    EXPECT_EQ("Template has more than one TUN inbound", ambiguous.error().message);
    EXPECT_EQ("previous", test::read_file(config_path()));
}

// What a new link gets: IPv6 unless the default switches it off or the kernel has none.
TEST_F(ConfigWriteTest, NewLinksGetIpv6UnlessTheMachineSaysOtherwise) {
    struct Case {
        const char* name;
        std::optional<std::string> disable_ipv6; // none: no net/ipv6 at all
        bool expected;
    };
    const Case cases[] = {
        {"on", "0\n", true},
        {"off", "1\n", false},
        {"no IPv6 in the kernel", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own fake /proc/sys root. "net" always exists, so only the ipv6
        // subtree differs.
        const std::filesystem::path proc_sys = t.sandbox / "proc-sys" / c.name;
        std::filesystem::create_directories(proc_sys / "net");
        if (c.disable_ipv6) {
            std::filesystem::create_directories(proc_sys / "net/ipv6/conf/default");
            test::write_file(proc_sys / "net/ipv6/conf/default/disable_ipv6", *c.disable_ipv6);
        }
        // "0" means not disabled, which gives true. A missing net/ipv6 gives false.
        EXPECT_EQ(c.expected, new_links_get_ipv6(proc_sys)) << c.name;
    }
}

TEST_F(ConfigWriteTest, LoginCacheForRender) {
    // Nothing is stored yet, so the result succeeds with no login.
    EXPECT_EQ(std::nullopt, *load_login_cache_for_render(t.app));
    ASSERT_TRUE(set_store_json(store_path(), k_login_cache_store_key, login).has_value());
    // The stored login is returned unchanged.
    EXPECT_EQ(login, *load_login_cache_for_render(t.app));
}

} // namespace
} // namespace tamri
