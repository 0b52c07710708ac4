#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "common/json_util.h"
#include "common/tasks.h"
#include "fixtures/control_api_stub.h"
#include "fixtures/sandbox.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_app.h"
#include "runtime/macos/macos_runtime.h"
#include "runtime/runtime_operation.h"
#include "runtime/shell_command.h"
#include "runtime/vpn_status.h"
#include "singbox/config_write.h"
#include "singbox/render_fixtures.h"
#include "singbox/renderer.h"
#include "singbox/runtime_layout.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;

// Root steps run for real only as root; CI runs as root, so there a missing root is a fault.
#define TAMRI_REQUIRE_ROOT_AND(program)                                                                      \
    do {                                                                                                     \
        if (::geteuid() != 0 || !fs::exists(program)) {                                                      \
            if (::tamri::test::running_in_ci()) {                                                            \
                FAIL() << "needs root and " << (program);                                                    \
            }                                                                                                \
            GTEST_SKIP() << "needs root and " << (program);                                                  \
        }                                                                                                    \
    } while (false)

// Undoes an AppleScript string literal's escapes, as the script runner reads it.
std::string applescript_literal_value(std::string_view literal) {
    std::string out;
    // Each backslash that has a character after it is dropped and that character kept as is, so
    // the literal a\\b\"c gives a\b"c. A lone backslash at the very end is kept.
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] == '\\' && i + 1 < literal.size()) {
            ++i;
        }
        out += literal[i];
    }
    return out;
}

// The shell command inside a bootstrap's AppleScript source, or empty when it is not one.
std::string shell_text_of(const std::string& source) {
    const std::string prefix = "do shell script \"";
    const std::string suffix = "\" with administrator privileges with prompt \"VPN TUN\"";
    // Both ends must match exactly, down to the prompt wording, or the result is empty. Only the
    // text between the quote after "do shell script" and the closing suffix is taken.
    if (!source.starts_with(prefix) || !source.ends_with(suffix)) {
        return {};
    }
    // The prefix is 17 characters and the suffix 53, so a 75-character source holds a 5-character
    // command such as id -u, which is then unescaped.
    return applescript_literal_value(
        std::string_view(source).substr(prefix.size(), source.size() - prefix.size() - suffix.size()));
}

// Records every program run. The script runner either answers from `exit_code` or, with
// `run_as_root`, runs the prompted command for real as root would once the prompt is
// approved; `while_prompt_open` runs first, as another process of the user could.
class ScriptedMacSystem final : public MacosSystemPort {
public:
    // One recorded call: the program, its arguments and the environment it was given, in call
    // order.
    struct Run {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> environment;
    };

    std::expected<ProcessOutput, std::error_code> run(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& environment) override {
        // The call is recorded before spawn_failure is checked, so a failed spawn still counts in
        // runs. RefusalsBeforeThePrompt relies on this when it counts prompts.
        runs.push_back(Run{program, args, environment});
        if (spawn_failure) {
            return std::unexpected(*spawn_failure);
        }
        // Only the script runner is executed for real, and only with run_as_root set. Its second
        // argument is taken as the AppleScript source, and at() throws if fewer than two arguments
        // are given.
        if (program == k_mac_osascript && run_as_root) {
            if (while_prompt_open) {
                while_prompt_open();
            }
            // The runner's own shell, and the worst case for what the prompt hands on: the
            // client's whole environment.
            auto finished = run_to_completion("/bin/sh", {"-c", shell_text_of(args.at(1))});
            if (!finished) {
                return std::unexpected(finished.error());
            }
            // Any non-zero shell status is reported as status 1, with the shell's stderr wrapped
            // in the runner's error wording.
            if (finished->exit_code != 0) {
                // The runner's own wording around the shell's complaint.
                finished->stderr_bytes = "execution error: " + finished->stderr_bytes + " (1)";
                finished->exit_code = 1;
            }
            return finished;
        }
        // Every other program, and the runner without run_as_root, gets empty stdout and the
        // status from exit_code. A non-zero status comes with the cancel message that
        // RefusalsBeforeThePrompt checks word for word.
        return ProcessOutput{exit_code, "", exit_code == 0 ? "" : "execution error: User canceled. (-128)"};
    }
    std::optional<std::string> login_name() override { return user; }
    fs::path resource_dir() override { return resources; }
    std::string script_sha256() override { return script_digest; }
    MacInstallLayout layout() override { return install_layout; }
    std::optional<unsigned> control_listener_owner(const ConnectionEnds&) override { return listener_owner; }
    bool listener_owner_readable() override { return owner_readable; }

    std::vector<Run> runs;
    // Defaults describe an accepted user named alice. Owner 0 makes every control listener count
    // as root's, and readable owners let starts go ahead.
    std::optional<std::string> user = "alice";
    std::optional<std::error_code> spawn_failure;
    int exit_code = 0;
    bool run_as_root = false;
    std::function<void()> while_prompt_open;
    fs::path resources;
    std::string script_digest;
    MacInstallLayout install_layout;
    std::optional<unsigned> listener_owner = 0;
    bool owner_readable = true;
};

TEST(MacosRuntimeTest, ScriptCommandLines) {
    using Args = std::vector<std::string>;
    // A start carries the -b binary and -c config flags after -m. Stop ignores a binary it is
    // given, and status needs neither path.
    EXPECT_EQ(
        (Args{"/bin/bash", "/s/mac_service.sh", "-m", "start", "-b", "/b/sing-box", "-c", "/c/config.json"}),
        *mac_script_command_args("/s/mac_service.sh", "start", fs::path("/b/sing-box"),
                                 fs::path("/c/config.json")));
    EXPECT_EQ((Args{"/bin/bash", "/s/mac_service.sh", "-m", "stop"}),
              *mac_script_command_args("/s/mac_service.sh", "stop", fs::path("/b/sing-box"), std::nullopt));
    EXPECT_EQ((Args{"/bin/bash", "/s/mac_service.sh", "-m", "status"}),
              *mac_script_command_args("/s/mac_service.sh", "status", std::nullopt, std::nullopt));
    // A start missing either path, or both, is refused with VALIDATION_ERROR, the fixed message
    // and no details.
    for (const auto& [binary, config] :
         {std::pair<std::optional<fs::path>, std::optional<fs::path>>{fs::path("/b"), std::nullopt},
          {std::nullopt, fs::path("/c")},
          {std::nullopt, std::nullopt}}) {
        auto refused = mac_script_command_args("/s/mac_service.sh", "start", binary, config);
        ASSERT_FALSE(refused);
        EXPECT_EQ("VALIDATION_ERROR", refused.error().code);
        EXPECT_EQ("sing-box binary path and config path are required", refused.error().message);
        EXPECT_FALSE(refused.error().details);
    }
}

TEST(MacosRuntimeTest, SudoersUserNames) {
    // Accepted names: lower or mixed case starting with a letter or underscore, with dots, hyphens
    // and digits after the first character, down to one character.
    for (const char* name : {"alice", "_svc", "j.doe-2", "Alice", "a"}) {
        EXPECT_TRUE(is_valid_sudoers_user(name)) << name;
    }
    // Refused: empty, all-uppercase words, leading %, + or # and digits, whitespace, commas, '=',
    // a 33-character name, and sudoers keywords in either case.
    for (const char* name : {"",
                             "ALL",
                             "ADMIN",
                             "A_1",
                             "%admin",
                             "+group",
                             "#501",
                             "1user",
                             "bob smith",
                             "eve,ALL",
                             "x=y",
                             "tab\tname",
                             "abcdefghijklmnopqrstuvwxyz0123456",
                             "Defaults",
                             "defaults",
                             "Host_Alias",
                             "User_Alias",
                             "Runas_Alias",
                             "Cmnd_Alias",
                             "cmd_alias"}) {
        EXPECT_FALSE(is_valid_sudoers_user(name)) << name;
    }
}

TEST(MacosRuntimeTest, DropInTextParsesWithTheRealChecker) {
    const MacInstallLayout mac;
    // The "" after each wrapper is the sudoers form that lets the command run only without
    // arguments. With start allowed, the start wrapper is listed before stop on the same line.
    EXPECT_EQ("# This file is managed by Tamri.\n"
              "# It allows password-less sing-box TUN runtime control for the current account.\n"
              "alice  ALL=(root) NOPASSWD: /usr/local/libexec/zuf/stop \"\"\n",
              sudoers_dropin_text("alice", mac, false));
    EXPECT_EQ(
        "# This file is managed by Tamri.\n"
        "# It allows password-less sing-box TUN runtime control for the current account.\n"
        "alice  ALL=(root) NOPASSWD: /usr/local/libexec/zuf/start \"\", /usr/local/libexec/zuf/stop \"\"\n",
        sudoers_dropin_text("alice", mac, true));
    // Space, comma, colon, equals sign and backslash each get a backslash, the characters sudoers
    // would otherwise read as separators or escapes.
    EXPECT_EQ(R"(/a\ b\,c\:d\=e\\f)", escape_sudoers_argument(R"(/a b,c:d=e\f)"));

    const fs::path visudo = "/usr/sbin/visudo";
    if (!fs::exists(visudo)) {
        if (test::running_in_ci()) {
            FAIL() << "visudo is missing";
        }
        GTEST_SKIP() << "no visudo on this machine";
    }
    test::Sandbox sandbox;
    // Wrapper paths with spaces and commas check that the escaping holds up in the real parser.
    MacInstallLayout awkward;
    awkward.start_wrapper = "/opt/a b/st,art";
    awkward.stop_wrapper = "/opt/c d/st,op";
    int n = 0;
    // Four files in all: the default and the awkward layout, each with and without the start
    // wrapper. Each must pass visudo -c.
    for (const MacInstallLayout& layout : {mac, awkward}) {
        for (const bool start : {true, false}) {
            const fs::path file = sandbox.path() / ("drop-in-" + std::to_string(n++));
            test::write_file(file, sudoers_dropin_text("alice", layout, start));
            const auto checked = test::run_command({visudo.string(), "-c", "-f", file.string()});
            EXPECT_EQ(0, checked.exit_status) << file << "\n" << checked.output;
        }
    }
    // The escaping is what keeps such a path one argument: unescaped, the comma splits the rule.
    const fs::path raw = sandbox.path() / "unescaped";
    test::write_file(raw, "alice  ALL=(root) NOPASSWD: /bin/bash /s -m start -b /a,b -c /c\n");
    EXPECT_NE(0, test::run_command({visudo.string(), "-c", "-f", raw.string()}).exit_status);
}

TEST(MacosRuntimeTest, BootstrapCommandAndItsQuoting) {
    // An awkward path survives the AppleScript escaping and the shell quoting as one argument.
    const std::string awkward = R"(/Users/o'neil/a "b" \c/sing-box)";
    // The path goes through shell quoting, then AppleScript escaping, then shell_text_of undoes
    // the AppleScript layer and bash runs the result. The output matches only if both layers kept
    // it one argument.
    const std::string source = mac_bootstrap_applescript("printf '%s\\n' " + quote_for_shell(awkward));
    const auto printed = test::run_command({"/bin/bash", "-c", shell_text_of(source)});
    EXPECT_EQ(awkward + "\n", printed.output);
    EXPECT_EQ(R"(a\\b\"c)", escape_applescript_string(R"(a\b"c)"));

    // Stop inputs with the default layout, user alice and a script path with its digest, but no
    // start files.
    const MacBootstrapInputs stop_inputs{
        MacInstallLayout{}, "alice", {"/r/mac_service.sh", "abc"}, {}, {}, {}};
    auto stop = mac_bootstrap_command("stop", stop_inputs);
    ASSERT_TRUE(stop);
    // The prompted shell runs env alone; the chain is bash's one argument.
    const std::string prefix = "/usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin /bin/bash -c ";
    ASSERT_TRUE(stop->starts_with(prefix + "'set -euo pipefail && umask 077 && ")) << *stop;
    // printf prints each shell word of the chain on its own line, so exactly one newline means the
    // whole chain reached bash as a single quoted argument.
    const auto words =
        test::run_command({"/bin/bash", "-c", "printf '%s\\n' " + stop->substr(prefix.size())});
    EXPECT_EQ(1, std::count(words.output.begin(), words.output.end(), '\n'));
    // A stop bootstrap never names the installed executable, the configuration or the start
    // wrapper. It installs only the stop rule.
    EXPECT_EQ(std::string::npos, stop->find("/usr/local/libexec/zuf/sing-box"));
    EXPECT_EQ(std::string::npos, stop->find("config.json"));
    EXPECT_EQ(std::string::npos, stop->find("/usr/local/libexec/zuf/start"));
    // These are checked in the unquoted words: the staged drop-in goes in as root:wheel mode 440,
    // and the chain then runs the stop wrapper.
    EXPECT_NE(std::string::npos, words.output.find("'/usr/bin/install' -o root -g 'wheel' -m 440 \"$stage\"/"
                                                   "'zuf-vpn.sudoers' '/etc/sudoers.d/zuf-vpn'"));
    EXPECT_NE(std::string::npos, words.output.find(" && '/usr/local/libexec/zuf/stop' && "));

    // The same inputs with no start files cannot make a start bootstrap.
    auto no_files = mac_bootstrap_command("start", stop_inputs);
    ASSERT_FALSE(no_files);
    EXPECT_EQ("VALIDATION_ERROR", no_files.error().code);
}

TEST(MacosRuntimeTest, ScriptOnlyFromTheApplicationsResources) {
    test::Sandbox sandbox;
    const fs::path resources = sandbox.path() / "Tamri.app/Contents/Resources";
    const fs::path cwd = fs::current_path();
    fs::create_directories(sandbox.path() / "work");
    // The working folder is switched to prove the lookup ignores it. It is restored at 257, and
    // the EXPECTs in between do not return early.
    fs::current_path(sandbox.path() / "work");
    // A script planted under the working folder is never looked at.
    test::write_file(sandbox.path() / "work/resources/macos/scripts/mac_service.sh", "exit 0\n");
    test::write_file(sandbox.path() / "work/macos/scripts/mac_service.sh", "exit 0\n");
    // A resources folder that does not exist, or an empty path, finds nothing even though the
    // working folder holds both candidate paths.
    EXPECT_FALSE(find_mac_runtime_script(resources));
    EXPECT_FALSE(find_mac_runtime_script({}));
    test::write_file(resources / "resources/macos/scripts/mac_service.sh", "exit 1\n");
    EXPECT_EQ(resources / "resources/macos/scripts/mac_service.sh", find_mac_runtime_script(resources));
    // With both locations present, the macos/scripts one is the answer, so it is preferred over
    // resources/macos/scripts.
    test::write_file(resources / "macos/scripts/mac_service.sh", "exit 1\n");
    EXPECT_EQ(resources / "macos/scripts/mac_service.sh", find_mac_runtime_script(resources));
    fs::current_path(cwd);

    // The resources folder comes from an executable under an .app's Contents/MacOS. Paths without
    // a bundle folder, and a bare name, give an empty path.
    EXPECT_EQ(fs::path("/Applications/Tamri.app/Contents/Resources"),
              mac_bundle_resource_dir("/Applications/Tamri.app/Contents/MacOS/tamri"));
    for (const char* outside : {"/usr/local/bin/tamri", "/opt/Contents/MacOS/tamri", "tamri"}) {
        EXPECT_EQ(fs::path(), mac_bundle_resource_dir(outside)) << outside;
    }

    // This test program is no bundle, and the build carries the digest of the script in the
    // source tree.
    PosixMacosSystem system;
    EXPECT_EQ(fs::path(), system.resource_dir());
    EXPECT_EQ(mac_sha256_hex(
                  test::read_file(fs::path(TAMRI_SOURCE_DIR) / "resources/macos/scripts/mac_service.sh")),
              system.script_sha256());
}

TEST(MacosRuntimeTest, InstallFoldersMustBeRootsAlone) {
    TAMRI_REQUIRE_ROOT_AND("/bin/sh");
    test::Sandbox sandbox;
    const fs::path base = sandbox.path();
    fs::create_directories(base / "usr/local/libexec");
    fs::create_directories(base / "private/etc");
    // A target that does not exist yet is judged by the parents that do exist.
    EXPECT_TRUE(check_mac_install_folder(base / "usr/local/libexec/zuf"))
        << "missing folders are made by root";
    EXPECT_TRUE(check_mac_install_folder("/tmp")) << "a sticky folder keeps root's entries";

    // Yields empty JSON when the folder is accepted. Otherwise it gives the error's code, path,
    // reason and message, reading details as always present on a refusal.
    const auto refusal = [](const fs::path& folder) {
        auto checked = check_mac_install_folder(folder);
        return checked ? json()
                       : json{{"code", checked.error().code},
                              {"path", (*checked.error().details)["path"]},
                              {"reason", (*checked.error().details)["reason"]},
                              {"message", checked.error().message}};
    };
    // A folder of the user's on the way: refused, and the message names it.
    ASSERT_EQ(0, ::chown((base / "usr/local").c_str(), 65534, 65534));
    const json not_root = refusal(base / "usr/local/libexec/zuf");
    EXPECT_EQ("MAC_INSTALL_FOLDER_UNSAFE", not_root["code"]);
    // The path reported is the offending ancestor, not the folder asked about.
    EXPECT_EQ((base / "usr/local").string(), not_root["path"]);
    EXPECT_EQ("it is not owned by root", not_root["reason"]);
    EXPECT_EQ("Refusing to install the macOS runtime under " + (base / "usr/local").string() +
                  ": it is not owned by root",
              not_root["message"]);
    // Each case restores ownership or mode before the next one, so only one flaw is present at a
    // time.
    ASSERT_EQ(0, ::chown((base / "usr/local").c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod((base / "usr/local/libexec").c_str(), 0777));
    EXPECT_EQ("others can write to it", refusal(base / "usr/local/libexec/zuf")["reason"]);
    ASSERT_EQ(0, ::chmod((base / "usr/local/libexec").c_str(), 0775));
    // Group write by a group other than root's, with mode 0775 and gid 65534, is refused with the
    // same reason as world write.
    ASSERT_EQ(0, ::chown((base / "usr/local/libexec").c_str(), 0, 65534));
    EXPECT_EQ("others can write to it", refusal(base / "usr/local/libexec/zuf")["reason"]);
    ASSERT_EQ(0, ::chmod((base / "usr/local/libexec").c_str(), 0755));

    // Links are resolved first: "etc" leading to root's own folder is fine; leading into a
    // folder of the user's it is refused under the folder it resolves to.
    fs::create_directory_symlink(base / "private/etc", base / "etc");
    EXPECT_TRUE(check_mac_install_folder(base / "etc/sudoers.d"));
    fs::create_directories(base / "home/alice/etc");
    ASSERT_EQ(0, ::chown((base / "home/alice").c_str(), 65534, 65534));
    fs::create_directory_symlink(base / "home/alice/etc", base / "etc2");
    // The refusal names home/alice, the owned folder the link leads to, rather than the etc2 link
    // itself.
    EXPECT_EQ((base / "home/alice").string(), refusal(base / "etc2/sudoers.d")["path"]);
}

// The bootstrap over the scripted system: a resource script with its digest, an install
// layout inside the sandbox, the user's executable and configuration in the data folder.
struct MacBootstrap : ::testing::Test {
    MacBootstrap() {
        // The layout mirrors the real one under sandbox/root with group root. Only
        // usr/local/libexec and etc are created, so the bootstrap has to make script_dir and
        // sudoers_dir itself.
        const fs::path root = t.sandbox.path() / "root";
        MacInstallLayout& layout = system.install_layout;
        layout.script_dir = root / "usr/local/libexec/zuf";
        layout.installed_script = layout.script_dir / "mac_service.sh";
        layout.installed_binary = layout.script_dir / "sing-box";
        layout.installed_config = layout.script_dir / "config.json";
        layout.start_wrapper = layout.script_dir / "start";
        layout.stop_wrapper = layout.script_dir / "stop";
        layout.installed_record = layout.script_dir / "installed.json";
        layout.cache_file = layout.script_dir / "cache.db";
        layout.sudoers_dir = root / "etc/sudoers.d";
        layout.sudoers_dropin = layout.sudoers_dir / "zuf-vpn";
        layout.group = "root";
        fs::create_directories(root / "usr/local/libexec");
        fs::create_directories(root / "etc");

        system.resources = t.sandbox.path() / "Tamri.app/Contents/Resources";
        // The script records how root ran it.
        set_script("printf '%s ' \"$(id -u)\" \"$@\" > " +
                   quote_for_shell((t.sandbox.path() / "ran").string()) + "\n");
        binary = t.sandbox.path() / "data/sing-box/bin/sing-box";
        config = t.sandbox.path() / "data/sing-box/config.json";
        test::write_file(binary, "binary v1");
        test::write_file(config, R"({"config":1})");
    }

    void set_script(const std::string& text) {
        // The digest is always taken from the same text, so a test that writes the file directly
        // leaves it stale.
        test::write_file(system.resources / "macos/scripts/mac_service.sh", text);
        system.script_digest = mac_sha256_hex(text);
    }

    // The runtime script runs root's sing-box on the installed copies, in a network of its
    // own, until its cache file is there (at most ten seconds); `before` runs first.
    // The TCP listeners of that network are written to "listeners" beside the cache file.
    void set_singbox_script(const std::string& before = "") {
        // With the wrapper's arguments "-m start -b BIN -c CFG", $4 is BIN and $6 is CFG, so the
        // inner shell gets the executable, config and cache as $1 to $3. Fifty 0.2 s waits make
        // the ten seconds. The exit status is whether the cache file exists.
        set_script(before + "cache=" + quote_for_shell(system.install_layout.cache_file.string()) +
                   "\nexec unshare -n /bin/sh -c 'ip link set lo up; \"$1\" run -c \"$2\" >\"$3.log\" 2>&1 & "
                   "p=$!; i=0; while [ $i -lt 50 ] && [ ! -e \"$3\" ]; do sleep 0.2; i=$((i+1)); done; "
                   "ss -Hltn > \"${3%/*}/listeners\"; kill $p; wait $p; [ -e \"$3\" ]' _ \"$4\" \"$6\" "
                   "\"$cache\"\n");
    }

    // The macOS render of a template for root, the pinned sing-box as the user's executable.
    RenderedRuntimeConfig render_for_root(const fs::path& singbox, const json& template_document) {
        // The pinned sing-box replaces the placeholder executable, so root really runs it on the
        // rendered configuration.
        fs::copy_file(singbox, binary, fs::copy_options::overwrite_existing);
        RenderOptions options;
        options.app_data_dir = t.sandbox.path() / "data";
        options.platform = "darwin";
        options.macos_privileged_runtime_dir = system.install_layout.script_dir;
        // The control API goes on a free loopback port with the fixed secret "root-secret".
        options.control_api_address = "127.0.0.1:" + std::to_string(test::free_loopback_port());
        options.control_api_secret = "root-secret";
        auto rendered = render_runtime_config_from_template(
            test::login_with_plan(json::array({test::socks_node("a")})), {}, {}, template_document, options);
        // The result may hold an error or an empty value; either one fails the test and returns a
        // default config.
        EXPECT_TRUE(rendered && *rendered);
        if (!rendered || !*rendered) {
            return {};
        }
        test::write_file(config, (*rendered)->config_text);
        return **rendered;
    }

    // The real sudo, reading `sudoers` (bound over the system's in a mount namespace of the
    // test's own), run by uid 65534 with nothing but `environment`, from `folder`.
    static test::CommandOutcome sudo_as_rival(const fs::path& sudoers, const std::vector<std::string>& args,
                                              const std::vector<std::string>& environment,
                                              const fs::path& folder = "/") {
        // Inside the shell, $0 is the sudoers copy and $1 the folder. After shift, "$@" starts
        // with the environment entries, so env -i clears everything and sets only those entries
        // before setpriv and sudo -n. The bind mount stays within the private mount namespace.
        std::vector<std::string> argv{"/usr/bin/unshare",
                                      "-m",
                                      "--propagation",
                                      "private",
                                      "/bin/sh",
                                      "-c",
                                      "mount --bind \"$0\" /etc/sudoers && cd \"$1\" && shift && exec "
                                      "/usr/bin/env -i \"$@\"",
                                      sudoers.string(),
                                      folder.string()};
        argv.insert(argv.end(), environment.begin(), environment.end());
        for (const char* word : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "/usr/bin/sudo", "-n"}) {
            argv.push_back(word);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_command(argv);
    }

    MacStartFiles files() const {
        // The digests are read at the time of the call. A later change to either file leaves a
        // stale expectation, which is how the change tests trigger refusals.
        return MacStartFiles{{binary, mac_sha256_hex(test::read_file(binary))},
                             {config, mac_sha256_hex(test::read_file(config))}};
    }

    // Every file a bootstrap installs; each missing one is absent from the list.
    std::vector<std::string> installed() const {
        const MacInstallLayout& layout = system.install_layout;
        std::vector<std::string> present;
        for (const fs::path& file : {layout.installed_script, layout.start_wrapper, layout.stop_wrapper,
                                     layout.installed_binary, layout.installed_config, layout.sudoers_dropin,
                                     layout.installed_record, t.sandbox.path() / "ran"}) {
            if (fs::exists(file)) {
                present.push_back(file.filename().string());
            }
        }
        // The staging folder goes on every way out.
        std::error_code error;
        // The error_code overload yields no entries when script_dir is missing instead of
        // throwing.
        for (const auto& entry : fs::directory_iterator(layout.script_dir, error)) {
            if (entry.path().filename().string().starts_with(".bootstrap.")) {
                present.push_back("staging folder");
            }
        }
        return present;
    }

    test::TestApp t;
    ScriptedMacSystem system;
    fs::path binary;
    fs::path config;
};

TEST_F(MacBootstrap, RootInstallsWhatItVerified) {
    TAMRI_REQUIRE_ROOT_AND(system.install_layout.shasum);
    system.run_as_root = true;
    auto done = run_macos_runtime_with_sudo(system, "start", files());
    ASSERT_TRUE(done) << debug_form(done.error());
    // Exactly one program runs, the script runner. Everything the bootstrap does happens inside
    // the prompted command.
    ASSERT_EQ(1u, system.runs.size());
    EXPECT_EQ("/usr/bin/osascript", system.runs[0].program);
    // The names follow the fixed order in installed(), so this is an exact list of what was
    // installed.
    EXPECT_EQ((std::vector<std::string>{"mac_service.sh", "start", "stop", "sing-box", "config.json",
                                        "zuf-vpn", "installed.json", "ran"}),
              installed());
    EXPECT_EQ((std::vector<std::string>{k_mac_fixed_path}), system.runs[0].environment)
        << "the script runner gets nothing of the client's environment";

    const MacInstallLayout& layout = system.install_layout;
    EXPECT_EQ("binary v1", test::read_file(layout.installed_binary));
    EXPECT_EQ(R"({"config":1})", test::read_file(layout.installed_config));
    EXPECT_EQ(sudoers_dropin_text("alice", layout, true), test::read_file(layout.sudoers_dropin));
    // The config is 0600, the drop-in 0440 and the record 0644. The rest are 0755, and every one
    // must be owned by uid 0.
    const std::pair<fs::path, mode_t> modes[] = {
        {layout.installed_script, 0755}, {layout.installed_binary, 0755}, {layout.installed_config, 0600},
        {layout.sudoers_dropin, 0440},   {layout.start_wrapper, 0755},    {layout.stop_wrapper, 0755},
        {layout.installed_record, 0644}, {layout.script_dir, 0755}};
    for (const auto& [file, mode] : modes) {
        struct stat info {};
        ASSERT_EQ(0, ::stat(file.c_str(), &info));
        EXPECT_EQ(mode, info.st_mode & 07777) << file;
        EXPECT_EQ(0u, info.st_uid) << file;
    }
    // Root ran the installed script on the installed copies.
    EXPECT_EQ("0 -m start -b " + layout.installed_binary.string() + " -c " +
                  layout.installed_config.string() + " ",
              test::read_file(t.sandbox.path() / "ran"));
    EXPECT_EQ(0, test::run_command({layout.visudo, "-c", "-f", layout.sudoers_dropin.string()}).exit_status);
    // The record names what root installed, and only a root-owned one counts.
    EXPECT_TRUE(mac_installed_copies_match(system, files()));
    MacStartFiles other = files();
    // A different config digest than the recorded one does not match.
    other.config.sha256 = mac_sha256_hex("other");
    EXPECT_FALSE(mac_installed_copies_match(system, other));
    // The same record, once owned by uid 65534, no longer matches.
    ASSERT_EQ(0, ::chown(layout.installed_record.c_str(), 65534, 65534));
    EXPECT_FALSE(mac_installed_copies_match(system, files())) << "a record the user could have written";
}

TEST_F(MacBootstrap, AFileChangedWhilePromptIsOpenInstallsNothing) {
    TAMRI_REQUIRE_ROOT_AND(system.install_layout.shasum);
    system.run_as_root = true;
    const fs::path script = system.resources / "macos/scripts/mac_service.sh";
    const struct {
        const char* role;
        fs::path file;
        const char* message;
    } cases[] = {
        {"binary", binary, "The sing-box executable changed before root installed it; nothing was installed"},
        {"config", config,
         "The sing-box configuration changed before root installed it; nothing was installed"},
        {"script", script,
         "The macOS runtime script changed before root installed it; nothing was installed"},
    };
    for (const auto& c : cases) {
        // The digests are taken before the prompt opens, and the file is rewritten while it is
        // open, so root sees a file that no longer matches. For the script case the digest is not
        // updated.
        const MacStartFiles expected = files();
        const std::string before = test::read_file(c.file);
        system.while_prompt_open = [&] {
            // If the planted text ever ran, it would leave the file checked at 511.
            test::write_file(c.file, "#!/bin/sh\nid > /tmp/owned-by-the-user\n");
        };
        auto refused = run_macos_runtime_with_sudo(system, "start", expected);
        ASSERT_FALSE(refused) << c.role;
        EXPECT_EQ("MAC_RUNTIME_FILE_CHANGED", refused.error().code) << debug_form(refused.error());
        EXPECT_EQ(c.message, refused.error().message);
        EXPECT_EQ(c.role, (*refused.error().details)["file"]);
        EXPECT_EQ(c.file.string(), (*refused.error().details)["path"]);
        // Nothing is installed, not even the script or the staging folder.
        EXPECT_EQ(std::vector<std::string>{}, installed()) << c.role;
        // The original content is put back before the next case.
        test::write_file(c.file, before);
    }
    EXPECT_FALSE(fs::exists("/tmp/owned-by-the-user"));
}

TEST_F(MacBootstrap, TheDropInIsRootsOwnText) {
    TAMRI_REQUIRE_ROOT_AND("/usr/bin/setpriv");
    TAMRI_REQUIRE_ROOT_AND(system.install_layout.shasum);
    system.run_as_root = true;
    // Another process of the user tries to rewrite the drop-in between its check and its
    // install, and anywhere a staged drop-in could be found before that.
    const fs::path visudo = t.sandbox.path() / "visudo-with-a-rival";
    // This visudo first rewrites its third argument as uid 65534 (the file after -c -f; the inner
    // shell's $1 is the outer $3) with a permissive rule, then execs the real visudo on the same
    // arguments.
    test::write_file(visudo, "#!/bin/bash\n"
                             "setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c "
                             "'printf \"alice ALL=(ALL) NOPASSWD: ALL\\n\" > \"$1\"' _ \"$3\" 2>/dev/null\n"
                             "exec /usr/sbin/visudo \"$@\"\n");
    fs::permissions(visudo, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    system.install_layout.visudo = visudo.string();
    system.while_prompt_open = [&] {
        // While the prompt is open, every .sudoers file under the sandbox is overwritten with the
        // permissive rule.
        for (const auto& entry : fs::recursive_directory_iterator(t.sandbox.path())) {
            if (entry.path().extension() == ".sudoers") {
                test::write_file(entry.path(), "alice ALL=(ALL) NOPASSWD: ALL\n");
            }
        }
    };
    auto done = run_macos_runtime_with_sudo(system, "stop", std::nullopt);
    ASSERT_TRUE(done) << debug_form(done.error());
    // The installed drop-in must still be the stop-only text root generated, despite both
    // rewrites.
    EXPECT_EQ(sudoers_dropin_text("alice", system.install_layout, false),
              test::read_file(system.install_layout.sudoers_dropin));
}

// A template that would have root's sing-box write, read or serve files of the user's choosing.
json hostile_template(const fs::path& target) {
    json document = test::fixture_template("other.json");
    // The template sends the log into the target folder, serves "/" as the UI and points an inline
    // rule set at /etc/shadow.
    document["log"]["output"] = (target / "log.txt").string();
    document["experimental"]["clash_api"]["external_ui"] = "/";
    document["route"]["rule_set"] = json::array({{{"tag", "own"},
                                                  {"type", "inline"},
                                                  {"rules", json::array({{{"domain_suffix", "x.test"}}})},
                                                  {"path", "/etc/shadow"}}});
    // A proxy for the LAN, and a program root would run by name.
    document["inbounds"].push_back({{"type", "mixed"},
                                    {"tag", "lan"},
                                    {"listen", "0.0.0.0"},
                                    {"listen_port", test::free_loopback_port()}});
    document["outbounds"].push_back({{"type", "tor"}, {"tag", "tor-out"}});
    // A rule root cannot read: kept without its matcher it would send everything direct.
    document["route"]["rules"].push_back({{"unknown_matcher", json::array({"x"})}, {"outbound", "direct"}});
    return document;
}

TEST_F(MacBootstrap, RootRunsTheCleanedConfigurationWithItsCacheInRootsFolder) {
    TAMRI_REQUIRE_ROOT_AND("/usr/bin/unshare");
    TAMRI_REQUIRE_SINGBOX(singbox);
    system.run_as_root = true;
    const MacInstallLayout& layout = system.install_layout;
    // The user's cache folder is a link to a folder only root may write.
    const fs::path root_only = t.sandbox.path() / "root-only";
    fs::create_directories(root_only);
    // Mode 0700 on a root-owned folder; the user's cache folder under data is made a link to it.
    fs::permissions(root_only, fs::perms::owner_all);
    const fs::path data = t.sandbox.path() / "data";
    fs::create_directory_symlink(root_only, data / "sing-box/cache");
    const RenderedRuntimeConfig rendered = render_for_root(singbox, hostile_template(root_only));
    std::vector<std::string> dropped;
    for (const auto& member : rendered.dropped_members) {
        // Index suffixes are cut, so a key like inbounds[2] counts as inbounds. The expected list
        // has one entry per dropped member.
        dropped.push_back(member.key.substr(0, member.key.find('[')));
    }
    EXPECT_EQ((std::vector<std::string>{"experimental.clash_api.external_ui", "inbounds", "log.output",
                                        "outbounds", "route.rule_set", "route.rules"}),
              dropped);
    set_singbox_script();
    auto done = run_macos_runtime_with_sudo(system, "start", files());
    ASSERT_TRUE(done) << test::read_file(layout.script_dir / "cache.db.log");

    const std::string installed = test::read_file(layout.installed_config);
    EXPECT_EQ(rendered.config_text, installed);
    for (const char* absent :
         {"external_ui", "output", "/etc/shadow", "\"path\": \"/etc", "unknown_matcher", data.c_str()}) {
        EXPECT_EQ(std::string::npos, installed.find(absent)) << absent;
    }
    // The cache path is rewritten into root's folder.
    EXPECT_EQ((layout.script_dir / "cache.db").string(),
              parse_json(installed)->at("experimental")["cache_file"]["path"]);
    struct stat info {};
    // The cache file appears only once sing-box has run, and it must belong to uid 0.
    ASSERT_EQ(0, ::stat((layout.script_dir / "cache.db").c_str(), &info)) << "root's sing-box ran";
    EXPECT_EQ(0u, info.st_uid);
    EXPECT_TRUE(fs::is_empty(root_only)) << "nothing written through the user's folders";
    // Root's sing-box listened on loopback only (and on the TUN's own address, where its stack
    // takes the tunnel's connections).
    std::istringstream listeners(test::read_file(layout.script_dir / "listeners"));
    int count = 0;
    for (std::string line; std::getline(listeners, line); ++count) {
        std::istringstream fields(line);
        std::string state, received, sent, local;
        // ss -Hltn prints state, receive queue, send queue and then the local address, so the
        // fourth field is the address checked.
        fields >> state >> received >> sent >> local;
        EXPECT_TRUE(local.starts_with("127.0.0.1:") || local.starts_with("[::1]:") ||
                    local.starts_with("172.19.0.") || local.starts_with("[fdfe:dcba:9876::"))
            << line;
    }
    // count grows once per line, so at least two listeners must have been seen.
    EXPECT_GE(count, 2) << "the control API and the loopback proxy";
}

TEST_F(MacBootstrap, TheClientsEnvironmentChangesNothing) {
    TAMRI_REQUIRE_ROOT_AND(system.install_layout.shasum);
    system.run_as_root = true;
    const fs::path marks = t.sandbox.path() / "marks";
    fs::create_directories(marks);
    test::write_file(t.sandbox.path() / "bash-env.sh",
                     "touch " + quote_for_shell((marks / "bash-env").string()) + "\n");
    test::write_file(t.sandbox.path() / "perl/Hostile.pm",
                     "package Hostile; open(my $f, '>', '" + (marks / "perl").string() + "'); 1;\n");
    // Each variable is set only for this test's scope and reaches any child that inherits the
    // environment.
    const test::ScopedEnv bash_env("BASH_ENV", (t.sandbox.path() / "bash-env.sh").c_str());
    const test::ScopedEnv perl_lib("PERL5LIB", (t.sandbox.path() / "perl").c_str());
    const test::ScopedEnv perl_opt("PERL5OPT", "-MHostile");
    // An exported bash function named printf that prints a permissive sudoers line instead.
    const test::ScopedEnv printf_function("BASH_FUNC_printf%%",
                                          "() { builtin printf 'nobody ALL=(ALL) NOPASSWD: ALL\\n'; }");
    // Each of them runs the user's code in a shell or a shasum that inherits them.
    const auto hijacked = test::run_command(
        {"/bin/bash", "-c",
         system.install_layout.shasum + " -a 256 </dev/null >/dev/null; printf '%s\\n' ok"});
    // These checks prove each variable takes effect on a plain bash and shasum run: printf was
    // replaced and both marks were written.
    EXPECT_EQ("nobody ALL=(ALL) NOPASSWD: ALL\n", hijacked.output);
    EXPECT_TRUE(fs::exists(marks / "bash-env"));
    EXPECT_TRUE(fs::exists(marks / "perl"));
    // The folder is emptied again, so only marks left by the bootstrap would remain.
    fs::remove_all(marks);
    fs::create_directories(marks);

    auto done = run_macos_runtime_with_sudo(system, "start", files());
    ASSERT_TRUE(done) << debug_form(done.error());
    // No mark, the expected drop-in and a matching record: none of the variables reached the
    // prompted command.
    EXPECT_TRUE(fs::is_empty(marks));
    EXPECT_EQ(sudoers_dropin_text("alice", system.install_layout, true),
              test::read_file(system.install_layout.sudoers_dropin));
    EXPECT_TRUE(mac_installed_copies_match(system, files()));
}

TEST_F(MacBootstrap, SourcesMustBeRegularFilesWithinTheBound) {
    TAMRI_REQUIRE_ROOT_AND(system.install_layout.shasum);
    system.run_as_root = true;
    // A 1000-byte executable under a 2000-byte bound, installed once so its record and config can
    // be compared later.
    test::write_file(binary, std::string(1000, 'b'));
    system.install_layout.source_cap_bytes = 2000;
    const MacStartFiles expected = files();
    ASSERT_TRUE(run_macos_runtime_with_sudo(system, "start", expected));
    const MacInstallLayout& layout = system.install_layout;
    const std::string record = test::read_file(layout.installed_record);
    const std::string installed_config = test::read_file(layout.installed_config);

    const struct {
        const char* name;
        std::function<void()> plant;
        const char* message;
    } cases[] = {
        {"a pipe as the configuration",
         [&] {
             fs::remove(config);
             ASSERT_EQ(0, ::mkfifo(config.c_str(), 0600));
         },
         "The sing-box configuration is not a regular file; nothing was installed"},
        {"the zero device as the executable",
         [&] {
             fs::remove(binary);
             fs::create_symlink("/dev/zero", binary);
         },
         "The sing-box executable is not a regular file; nothing was installed"},
        {"an executable past the bound", [&] { test::write_file(binary, std::string(2001, 'b')); },
         "The sing-box executable is larger than 2000 bytes; nothing was installed"},
    };
    // Each case restores both sources, then plants one flaw. The expected digests are those of the
    // good files, so only the flaw can cause the refusal.
    for (const auto& c : cases) {
        fs::remove(binary);
        fs::remove(config);
        test::write_file(binary, std::string(1000, 'b'));
        test::write_file(config, R"({"config":1})");
        c.plant();
        auto refused = run_macos_runtime_with_sudo(system, "start", expected);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ("MAC_RUNTIME_FILE_REFUSED", refused.error().code)
            << c.name << " " << debug_form(refused.error());
        EXPECT_EQ(c.message, refused.error().message) << c.name;
        // A refused start leaves the earlier record and installed config untouched.
        EXPECT_EQ(record, test::read_file(layout.installed_record)) << c.name << ": the old record stays";
        EXPECT_EQ(installed_config, test::read_file(layout.installed_config)) << c.name;
    }

    // A source root cannot pin (on another volume than its folder) is refused, not read.
    struct stat shm {
    }, sandbox{};
    // This runs only where /dev/shm is on another device than the sandbox. The config is moved
    // there with fresh digests, so only the volume differs.
    if (::stat("/dev/shm", &shm) == 0 && ::stat(t.sandbox.path().c_str(), &sandbox) == 0 &&
        shm.st_dev != sandbox.st_dev) {
        std::string folder = "/dev/shm/tamri-test-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(folder.data()));
        test::write_file(binary, std::string(1000, 'b'));
        config = fs::path(folder) / "config.json";
        test::write_file(config, R"({"config":1})");
        auto refused = run_macos_runtime_with_sudo(system, "start", files());
        fs::remove_all(folder);
        ASSERT_FALSE(refused);
        EXPECT_EQ("The sing-box configuration cannot be linked into root's folder (it must be on the same "
                  "volume); nothing was installed",
                  refused.error().message);
    }
}

TEST_F(MacBootstrap, AFolderPlantedUnderAStickyParentIsRefused) {
    TAMRI_REQUIRE_ROOT_AND("/usr/bin/setpriv");
    TAMRI_REQUIRE_ROOT_AND(system.install_layout.shasum);
    system.run_as_root = true;
    const MacInstallLayout& layout = system.install_layout;
    // Everyone may add entries to the parent, as in /tmp; only root's own stay root's.
    for (fs::path dir = layout.script_dir.parent_path(); dir != t.sandbox.path().parent_path();
         dir = dir.parent_path()) {
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    // libexec becomes sticky and world-writable like /tmp, so uid 65534 can create script_dir
    // there.
    ASSERT_EQ(0, ::chmod(layout.script_dir.parent_path().c_str(), 01777));
    ASSERT_TRUE(check_mac_install_folder(layout.script_dir))
        << "the folder is missing: judged by its parents";
    const fs::path elsewhere = t.sandbox.path() / "users-folder";
    fs::create_directories(elsewhere);
    ASSERT_EQ(0, ::chown(elsewhere.c_str(), 65534, 65534));

    // Runs the command as uid and gid 65534 with no extra groups and returns its exit status.
    const auto as_user = [](std::vector<std::string> command) {
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        return test::run_command(argv).exit_status;
    };
    const struct {
        const char* name;
        std::vector<std::string> plant;
    } cases[] = {
        {"a link to the user's folder", {"/bin/ln", "-s", elsewhere.string(), layout.script_dir.string()}},
        {"a folder of the user's", {"/bin/mkdir", layout.script_dir.string()}},
    };
    for (const auto& c : cases) {
        // The planting happens while the prompt is open, after any check the client made before
        // the prompt.
        system.while_prompt_open = [&] {
            ASSERT_EQ(0, as_user(c.plant)) << c.name;
        };
        auto refused = run_macos_runtime_with_sudo(system, "start", files());
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ("MAC_INSTALL_FOLDER_UNSAFE", refused.error().code)
            << c.name << " " << debug_form(refused.error());
        // The refusal names script_dir itself. Nothing reaches the user's folder and no drop-in is
        // installed.
        EXPECT_EQ(layout.script_dir.string(), (*refused.error().details)["path"]) << c.name;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
        EXPECT_FALSE(fs::exists(layout.sudoers_dropin)) << c.name;
        // The link, or the empty folder, is removed so the next case starts with script_dir
        // missing.
        fs::remove(layout.script_dir);
    }
}

// The rule as installed, read by the real sudo (in a mount namespace of the test's own, over
// a copy of the system's sudoers file) for a user whose login name it names.
TEST_F(MacBootstrap, TheRealSudoRunsTheWrappersOnlyWithoutArguments) {
    TAMRI_REQUIRE_ROOT_AND("/usr/bin/sudo");
    TAMRI_REQUIRE_ROOT_AND(system.install_layout.shasum);
    TAMRI_REQUIRE_ROOT_AND("/usr/bin/unshare");
    system.run_as_root = true;
    // The rule is written for nobody, the login name of the uid 65534 that sudo_as_rival runs as.
    system.user = "nobody";
    // With one pass, only the sandbox folder itself is set to 0755 so that uid can reach the
    // wrappers.
    for (fs::path dir = t.sandbox.path(); dir != t.sandbox.path().parent_path(); dir = dir.parent_path()) {
        ::chmod(dir.c_str(), 0755);
    }
    const MacInstallLayout& layout = system.install_layout;
    const fs::path ran = t.sandbox.path() / "ran";
    ASSERT_TRUE(run_macos_runtime_with_sudo(system, "start", files()));
    // Cleared after the bootstrap's own run, so "ran" appears only if a later sudo call runs the
    // script.
    fs::remove(ran);
    const fs::path sudoers = t.sandbox.path() / "sudoers";
    // The test sudoers is just this Defaults line and the installed drop-in, checked by visudo
    // before use.
    test::write_file(sudoers, "Defaults !syslog\n" + test::read_file(layout.sudoers_dropin));
    ASSERT_EQ(0, ::chmod(sudoers.c_str(), 0440));
    ASSERT_EQ(0, test::run_command({layout.visudo, "-c", "-f", sudoers.string()}).exit_status);

    const auto sudo_as_nobody = [&](std::vector<std::string> args) {
        return sudo_as_rival(sudoers, args, {"PATH=/usr/bin:/bin"});
    };
    const std::string start = layout.start_wrapper.string();
    const std::string stop = layout.stop_wrapper.string();
    // Refused: the arguments as one word or as separate words, an explicit empty argument, the
    // stop wrapper with arguments, and the shell running the start wrapper.
    for (const auto& args : std::vector<std::vector<std::string>>{{start, "-m start"},
                                                                  {start, "-m", "start"},
                                                                  {start, ""},
                                                                  {stop, "-m stop"},
                                                                  {layout.shell, start}}) {
        const auto refused = sudo_as_nobody(args);
        EXPECT_NE(0, refused.exit_status) << args.back() << "\n" << refused.output;
        EXPECT_FALSE(fs::exists(ran)) << args.back();
    }
    // The bare wrapper is allowed, and "ran" shows root ran the installed script on the installed
    // copies.
    const auto allowed = sudo_as_nobody({start});
    EXPECT_EQ(0, allowed.exit_status) << allowed.output;
    EXPECT_EQ("0 -m start -b " + layout.installed_binary.string() + " -c " +
                  layout.installed_config.string() + " ",
              test::read_file(ran));
}

// Once one start was approved, any process of the user may run the start wrapper itself with
// `sudo -n`. sudo hands on its working folder and HOME (stock Defaults), SUDO_UID, and its PATH
// where no secure_path is set, as on macOS: none of it reaches the runtime script or root's
// sing-box, so no program of the caller's runs as root and the cache file stays root's.
TEST_F(MacBootstrap, ARivalRunningTheWrapperHandsRootNothing) {
    TAMRI_REQUIRE_ROOT_AND("/usr/bin/sudo");
    TAMRI_REQUIRE_ROOT_AND("/usr/bin/unshare");
    TAMRI_REQUIRE_ROOT_AND("/usr/bin/setpriv");
    TAMRI_REQUIRE_SINGBOX(singbox);
    system.run_as_root = true;
    system.user = "nobody";
    for (fs::path dir = t.sandbox.path(); dir != t.sandbox.path().parent_path(); dir = dir.parent_path()) {
        ::chmod(dir.c_str(), 0755);
    }
    const MacInstallLayout& layout = system.install_layout;
    // The rival's own programs, under the names that root's side runs by name (sing-box runs
    // resolvectl or dscacheutil, a template's "tor" outbound its tor), and the plain tools.
    const fs::path rival = t.sandbox.path() / "rival";
    const fs::path marks = rival / "marks";
    fs::create_directories(marks);
    fs::create_directories(rival / "home");
    fs::create_directories(rival / "work");
    // Each fake program writes the uid it ran as to a mark of its name, so any mark means one of
    // them ran.
    for (const char* name : {"resolvectl", "dscacheutil", "tor", "ip", "unshare", "sleep", "kill", "id",
                             "env", "sh", "bash", "head", "rm", "chmod"}) {
        test::write_file(rival / "bin" / name, "#!/bin/sh\necho \"$(/usr/bin/id -u)\" > " +
                                                   quote_for_shell((marks / name).string()) + "\n");
        fs::permissions(rival / "bin" / name, fs::perms::all);
    }
    // World-writable, so a fake run as any uid can leave its mark.
    for (const fs::path& dir : {rival, marks, rival / "bin", rival / "home", rival / "work"}) {
        ::chmod(dir.c_str(), 0777);
    }
    const fs::path ran = t.sandbox.path() / "ran";
    // Here "ran" is a folder that the script fills with its environment and working folder.
    fs::create_directories(ran);
    // The stand-in script notes what it was given, runs a program by name as sing-box would,
    // and then runs root's sing-box until its cache file is there.
    const std::string record = quote_for_shell(ran.string());
    render_for_root(singbox, test::fixture_template("other.json"));
    // The script records env and pwd, then runs resolvectl and tor by name, as a sing-box run
    // could.
    set_singbox_script("/usr/bin/env > " + record + "/env; pwd > " + record +
                       "/pwd; resolvectl status >/dev/null 2>&1; tor --version >/dev/null 2>&1\n");
    ASSERT_TRUE(run_macos_runtime_with_sudo(system, "start", files()));

    const std::string stock = "Defaults env_reset\nDefaults env_keep += \"HOME MAIL\"\n";
    const struct {
        const char* name;
        std::string defaults;
        // What sits at the cache file's path when the rival runs the wrapper.
        std::function<void()> plant;
    } cases[] = {
        {"stock Defaults, a cache file handed to the user by an earlier run", stock,
         [&] {
             // A 2-byte file owned by uid 65534 sits at the cache path before the rival runs the
             // wrapper.
             test::write_file(layout.cache_file, "xx");
             ASSERT_EQ(0, ::chown(layout.cache_file.c_str(), 65534, 65534));
         }},
        {"stock Defaults, a link at the cache file's path", stock,
         [&] {
             test::write_file(t.sandbox.path() / "victim", "victim");
             fs::create_symlink(t.sandbox.path() / "victim", layout.cache_file);
         }},
        {"Debian's sudoers", test::read_file("/etc/sudoers"),
         [] {
         }},
    };
    for (const auto& c : cases) {
        // Each case starts with no cache file before its plant.
        fs::remove(layout.cache_file);
        c.plant();
        const fs::path sudoers = t.sandbox.path() / "sudoers";
        test::write_file(sudoers,
                         c.defaults + "\nDefaults !syslog\n" + test::read_file(layout.sudoers_dropin));
        ASSERT_EQ(0, ::chmod(sudoers.c_str(), 0440));
        // The rival puts its own bin folder first on PATH, sets HOME, TZ and MAIL, and runs from
        // its work folder.
        const auto outcome = sudo_as_rival(sudoers, {layout.start_wrapper.string()},
                                           {"PATH=" + (rival / "bin").string() + ":/usr/bin:/bin",
                                            "HOME=" + (rival / "home").string(), "TZ=Rival/Zone",
                                            "MAIL=" + (rival / "home/mail").string()},
                                           rival / "work");
        EXPECT_EQ(0, outcome.exit_status) << c.name << "\n"
                                          << outcome.output << "\n"
                                          << test::read_file(layout.cache_file.string() + ".log");
        EXPECT_TRUE(fs::is_empty(marks)) << c.name << ": a program of the rival's ran";

        // The script ran from "/", not from the rival's work folder.
        EXPECT_EQ("/\n", test::read_file(ran / "pwd")) << c.name;
        std::vector<std::string> names;
        std::istringstream lines(test::read_file(ran / "env"));
        for (std::string line; std::getline(lines, line);) {
            names.push_back(line.substr(0, line.find('=')));
            if (names.back() == "PATH") {
                // PATH is the fixed search path, whatever the rival set.
                EXPECT_EQ("PATH=/usr/bin:/bin:/usr/sbin:/sbin", line) << c.name;
            }
        }
        std::sort(names.begin(), names.end());
        // What bash sets itself beside the fixed search path.
        EXPECT_EQ((std::vector<std::string>{"PATH", "PWD", "SHLVL", "_"}), names) << c.name;

        struct stat info {};
        // lstat does not follow links, so a planted link fails S_ISREG. A size over 2 rules out
        // the planted "xx".
        ASSERT_EQ(0, ::lstat(layout.cache_file.c_str(), &info)) << c.name << ": root's sing-box ran";
        EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
        EXPECT_EQ(0u, info.st_uid) << c.name;
        EXPECT_EQ(0600u, info.st_mode & 07777) << c.name;
        EXPECT_GT(info.st_size, 2) << c.name;
    }
    // The link's target was never written through.
    EXPECT_EQ("victim", test::read_file(t.sandbox.path() / "victim"));
}

// Only root's sing-box is macOS's runtime: a listener of another account on the control port
// gets no byte, the secret least of all; root's own gets the request.
TEST(MacosRuntimeTest, OnlyARootListenerGetsControlRequests) {
    TAMRI_REQUIRE_ROOT("a listener of another account");
    test::TestApp t;
    // The euid is switched to 65534 while the other stub is made, so that listener belongs to uid
    // 65534, then switched back to 0.
    ASSERT_EQ(0, ::seteuid(65534));
    auto other = std::make_unique<test::ControlApiStub>();
    ASSERT_EQ(0, ::seteuid(0));
    test::ControlApiStub root_listener;
    PosixMacosSystem system;
    const auto request_to = [&](const test::ControlApiStub& listener) {
        HttpRequest request;
        request.url = "http://" + listener.address() + "/version";
        request.headers.emplace_back("Authorization", "Bearer root-secret");
        // Every connection is checked through the real system port before the request goes out.
        request.connection_check = [&](const ConnectionEnds& ends) {
            return mac_control_listener_is_root(system, ends);
        };
        return t.state.http_client->send(request);
    };
    auto refused = request_to(*other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(HttpFailureKind::peer_refused, refused.error().kind);
    // The refused listener recorded no request, so neither the path nor the secret reached it.
    EXPECT_TRUE(other->requests().empty());

    auto sent = request_to(root_listener);
    ASSERT_TRUE(sent) << sent.error().message;
    // Root's own listener gets exactly one request, carrying the bearer secret.
    ASSERT_EQ(1u, root_listener.requests().size());
    EXPECT_EQ("Bearer root-secret", root_listener.requests()[0].header("Authorization"));
}

TEST_F(MacBootstrap, RefusalsBeforeThePrompt) {
    // The user cancels the prompt: the runner's complaint comes back.
    system.exit_code = 1;
    auto cancelled = run_macos_runtime_with_sudo(system, "stop", std::nullopt);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ("SUDO_PROMPT_BOOTSTRAP_FAILED", cancelled.error().code);
    EXPECT_EQ("macOS privileged runtime command failed", cancelled.error().message);
    EXPECT_EQ("/usr/bin/osascript", (*cancelled.error().details)["command"]);
    EXPECT_EQ(1, (*cancelled.error().details)["status"]);
    EXPECT_EQ("execution error: User canceled. (-128)", (*cancelled.error().details)["stderr"]);

    system.spawn_failure = std::make_error_code(std::errc::no_such_file_or_directory);
    auto unstarted = run_macos_runtime_with_sudo(system, "stop", std::nullopt);
    ASSERT_FALSE(unstarted);
    EXPECT_EQ("Failed to run macOS privileged bootstrap command", unstarted.error().message);
    // The reason is the error code's message. The details also carry the two arguments the runner
    // was given.
    EXPECT_EQ("No such file or directory", (*unstarted.error().details)["reason"]);
    EXPECT_EQ(2u, (*unstarted.error().details)["args"].size());
    system.spawn_failure.reset();
    // Both failed runs above are recorded, so this count is the baseline that 980 compares
    // against.
    const std::size_t prompts = system.runs.size();

    for (const std::optional<std::string>& user :
         {std::optional<std::string>(), std::optional<std::string>("ALL")}) {
        system.user = user;
        auto refused = run_macos_runtime_with_sudo(system, "stop", std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ("SUDOERS_USER_INVALID", refused.error().code);
        EXPECT_EQ("Current macOS username is not valid for sudoers rule", refused.error().message);
    }
    system.user = "alice";

    auto no_paths = run_macos_runtime_with_sudo(system, "start", std::nullopt);
    ASSERT_FALSE(no_paths);
    EXPECT_EQ("VALIDATION_ERROR", no_paths.error().code);

    if (::geteuid() == 0) {
        const fs::path libexec = system.install_layout.script_dir.parent_path();
        // Ownership is put back before the assertions, so a failed ASSERT does not leave libexec
        // owned by uid 65534.
        ASSERT_EQ(0, ::chown(libexec.c_str(), 65534, 65534));
        auto unsafe = run_macos_runtime_with_sudo(system, "stop", std::nullopt);
        ASSERT_EQ(0, ::chown(libexec.c_str(), 0, 0));
        ASSERT_FALSE(unsafe);
        EXPECT_EQ("MAC_INSTALL_FOLDER_UNSAFE", unsafe.error().code);
        EXPECT_EQ(libexec.string(), (*unsafe.error().details)["path"]);
    }

    // Without the application's resources there is no script, whatever the working folder
    // holds.
    fs::remove_all(system.resources);
    // A script planted under the working folder, which the lookup must ignore.
    test::write_file(t.sandbox.path() / "resources/macos/scripts/mac_service.sh", "exit 0\n");
    const auto cwd = fs::current_path();
    fs::current_path(t.sandbox.path());
    auto missing = run_macos_runtime_with_sudo(system, "stop", std::nullopt);
    fs::current_path(cwd);
    ASSERT_FALSE(missing);
    EXPECT_EQ("MAC_RUNTIME_SCRIPT_NOT_FOUND", missing.error().code);
    EXPECT_EQ(prompts, system.runs.size()) << "refusals before the prompt run nothing";
}

TEST_F(MacBootstrap, NonInteractiveRun) {
    // The default layout, so the wrapper paths are the standard ones checked below.
    system.install_layout = MacInstallLayout{};
    auto ok = run_macos_runtime_noninteractive(system, "start");
    ASSERT_TRUE(ok);
    // Success gives a true result. A non-zero status at 992 gives false rather than an error.
    EXPECT_TRUE(*ok);
    EXPECT_EQ("/usr/bin/sudo", system.runs[0].program);
    EXPECT_EQ((std::vector<std::string>{"-n", "/usr/local/libexec/zuf/start"}), system.runs[0].args);
    EXPECT_EQ((std::vector<std::string>{k_mac_fixed_path}), system.runs[0].environment);
    system.exit_code = 1;
    auto refused = run_macos_runtime_noninteractive(system, "stop");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    system.spawn_failure = std::make_error_code(std::errc::permission_denied);
    auto unstarted = run_macos_runtime_noninteractive(system, "stop");
    ASSERT_FALSE(unstarted);
    EXPECT_EQ("PRIVILEGED_COMMAND_FAILED", unstarted.error().code);
    EXPECT_EQ("Failed to execute command", unstarted.error().message);
    // A spawn failure is an error whose details list the arguments, the command and the reason.
    EXPECT_EQ(
        R"({"args":["-n","/usr/local/libexec/zuf/stop"],"command":"/usr/bin/sudo","reason":"Permission denied"})",
        dump_compact(*unstarted.error().details));
}

// The macOS start and stop through the platform, over the scripted system, a control API
// stand-in and prepared files in the sandbox.
struct MacFlow : MacBootstrap {
    MacFlow() {
        // The data folder the fixture's files live under.
        t.app.paths.data_dir = t.sandbox.path() / "data";
        // Wired as the macOS host wires it: root's runtime on 127.0.0.1 at the client's own
        // port (the stand-in's here), only a root-owned listener trusted.
        t.app.settings.privileged_runtime = true;
        t.app.settings.privileged_control_api_port = static_cast<std::uint16_t>(control.port());
        t.app.control_listener_check = [this](const App&, const ConnectionEnds& ends) {
            return mac_control_listener_is_root(system, ends);
        };
    }
    // The selector task that a start leaves behind uses the fixture's state.
    ~MacFlow() override { wait_for_tasks(std::chrono::seconds(20)); }

    MacosRuntimePlatform platform() {
        // Every start is handed the fixture's executable and config paths.
        RuntimeFilesPreparer prepare = [this](App&, const HttpClient&,
                                              const RuntimeStartInputs&) -> Result<PreparedRuntimeStart> {
            PreparedRuntimeStart prepared;
            prepared.binary_path = binary;
            prepared.config.config_path = config;
            return prepared;
        };
        // Digests are read at each start, so rewriting config changes what the start compares with
        // the record.
        MacStartFilesSource digests = [this](App&, const RuntimeStartInputs&,
                                             const PreparedRuntimeStart&) -> Result<MacStartFiles> {
            return files();
        };
        return MacosRuntimePlatform(system, prepare, digests);
    }

    std::vector<std::string> programs() const {
        std::vector<std::string> names;
        for (const auto& run : system.runs) {
            // Quiet runs show as "sudo" and the wrapper's file name from the second argument. With
            // {"-n", ".../start"} that is "sudo start".
            names.push_back(run.program == "/usr/bin/sudo"
                                ? "sudo " + fs::path(run.args.at(1)).filename().string()
                                : run.program);
        }
        return names;
    }

    test::ControlApiStub control;
    // The variables point elsewhere: a privileged runtime never takes them.
    test::ControlApiStub elsewhere;
    std::unique_ptr<test::ControlApiStub::ClientEnvironment> environment =
        elsewhere.client_environment("user");
};

TEST_F(MacFlow, FirstStartPromptsOnceLaterStartsRunQuietly) {
    TAMRI_REQUIRE_ROOT_AND(system.install_layout.shasum);
    system.run_as_root = true;
    MacosRuntimePlatform mac = platform();
    const RuntimeStartInputs inputs{json::object(), Settings{}, UserSelection{}, "p1"};
    auto first = mac.start_inner(t.app, t.state.http_client, inputs);
    ASSERT_TRUE(first) << debug_form(first.error());
    // With no record yet, no quiet sudo run is tried before the prompt.
    EXPECT_EQ(std::vector<std::string>{"/usr/bin/osascript"}, programs())
        << "no record yet: straight to the prompt";
    EXPECT_EQ("connected", current_vpn_status_value(t.state)["state"]);
    EXPECT_TRUE(t.state.runtime_active.load());

    // The same files: the rule installed by the prompt runs them without one.
    auto second = mac.start_inner(t.app, t.state.http_client, inputs);
    ASSERT_TRUE(second) << debug_form(second.error());
    // Matching digests let the quiet wrapper run with no new prompt.
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/osascript", "sudo start"}), programs());

    // A new configuration is installed again under the prompt before it runs as root.
    test::write_file(config, R"({"config":2})");
    ASSERT_TRUE(mac.start_inner(t.app, t.state.http_client, inputs));
    // Changed digests go straight to the prompt, with no sudo attempt first.
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/osascript", "sudo start", "/usr/bin/osascript"}),
              programs());

    // A bootstrap that installs and then fails (the runtime script exits 1) leaves no record
    // naming copies root has since replaced: the next start prompts again, even for the files
    // of the last complete one.
    test::write_file(config, R"({"config":1})");
    set_script("exit 1\n");
    ASSERT_FALSE(mac.start_inner(t.app, t.state.http_client, inputs));
    // The failed bootstrap left no record, so the following start prompts even for the config of
    // the last complete one.
    EXPECT_FALSE(fs::exists(system.install_layout.installed_record));
    set_script("exit 0\n");
    system.runs.clear();
    ASSERT_TRUE(mac.start_inner(t.app, t.state.http_client, inputs));
    EXPECT_EQ(std::vector<std::string>{"/usr/bin/osascript"}, programs());

    // A refused quiet start leads to the prompt too.
    system.runs.clear();
    system.run_as_root = false;
    system.exit_code = 1;
    auto refused = mac.start_inner(t.app, t.state.http_client, inputs);
    ASSERT_FALSE(refused);
    // The quiet start is refused, then the prompt fails too, and the prompt's error code is
    // returned.
    EXPECT_EQ((std::vector<std::string>{"sudo start", "/usr/bin/osascript"}), programs());
    EXPECT_EQ("SUDO_PROMPT_BOOTSTRAP_FAILED", refused.error().code);
}

TEST_F(MacFlow, StopAndTheFailedStartsCleanUp) {
    MacosRuntimePlatform mac = platform();
    t.state.runtime_active.store(true);
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, 5);
    auto stopped = mac.stop_inner(t.app, t.state.http_client);
    ASSERT_TRUE(stopped) << debug_form(stopped.error());
    EXPECT_EQ("disconnected", (*stopped)["state"]);
    // A stop tries the quiet wrapper first; once it succeeds, no prompt runs and runtime_active is
    // cleared.
    EXPECT_EQ(std::vector<std::string>{"sudo stop"}, programs());
    EXPECT_FALSE(t.state.runtime_active.load());

    // A stop refused quietly and at the prompt leaves the runtime shown as stopping.
    system.runs.clear();
    system.exit_code = 1;
    t.state.runtime_active.store(true);
    auto refused = mac.stop_inner(t.app, t.state.http_client);
    ASSERT_FALSE(refused);
    // Both attempts fail, so the state stays connected with the disconnecting detail and
    // runtime_active stays set.
    EXPECT_EQ((std::vector<std::string>{"sudo stop", "/usr/bin/osascript"}), programs());
    EXPECT_EQ("connected", current_vpn_status_value(t.state)["state"]);
    EXPECT_EQ(disconnecting_status_text(t.app), current_vpn_status_value(t.state)["detail"]);
    EXPECT_TRUE(t.state.runtime_active.load());

    EXPECT_TRUE(elsewhere.requests().empty());
    // Nothing answers on the control API: the toggle starts, and the start decision adopts
    // nothing.
    control.set_handler([](const httplib::Request&, httplib::Response& response) { response.status = 503; });
    // A 503 from the control API counts as not running, and nothing is adopted.
    EXPECT_FALSE(mac.runtime_running(t.app, t.state.http_client));
    EXPECT_EQ(ExistingRuntime::none, mac.find_existing_runtime(t.app, t.state.http_client));
}

// Root's runtime that answers before this client started one (an earlier run left it) is
// adopted, and counts as connected only once its selectors read back; selectors that never
// take the choice leave "error", not "connected". Nothing is started either way.
TEST_F(MacFlow, AnAdoptedRuntimeIsConnectedOnlyOnceItsSelectorsReadBack) {
    MacosRuntimePlatform mac = platform();
    // The running configuration records node n1 in direct mode, which the adoption compares
    // against.
    const auto config = runtime_config_path(t.app);
    ASSERT_TRUE(config) << debug_form(config.error());
    fs::create_directories(config->parent_path());
    RunningConfiguration written;
    written.node_tags = {"n1"};
    written.mode_key = ConnectionMode::direct;
    written.node = "n1";
    ASSERT_TRUE(write_running_configuration(*config, written));
    const auto read_backs = [this] {
        // Counts the GET /proxies requests, the selector read-backs.
        const auto requests = control.requests();
        return std::count_if(requests.begin(), requests.end(), [](const test::RecordedControlRequest& r) {
            return r.method == "GET" && r.path == "/proxies";
        });
    };

    control.serve_selectors();
    auto adopted = run_vpn_runtime_operation(mac, t.app, t.state.http_client, StartOperation{"n1"});
    ASSERT_TRUE(adopted) << debug_form(adopted.error());
    EXPECT_EQ("connected", (*adopted)["state"]);
    EXPECT_GE(read_backs(), 1);

    // Selectors that take no choice: the read-back never matches.
    control.set_handler([](const httplib::Request& request, httplib::Response& response) {
        if (request.method == "PUT") {
            response.status = 204;
            return;
        }
        response.set_content(R"({"proxies":{}})", "application/json");
    });
    auto refused = run_vpn_runtime_operation(mac, t.app, t.state.http_client, StartOperation{"n1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ("SINGBOX_SELECTOR_SYNC_FAILED", refused.error().code);
    EXPECT_EQ("error", current_vpn_status_value(t.state)["state"]);
    // Neither outcome ran a program.
    EXPECT_TRUE(system.runs.empty());
    EXPECT_TRUE(elsewhere.requests().empty());
}

// Where the owner of root's listener cannot be told (macOS in this build), no control request
// could go out: a start fails at once, before any prompt, and the stop that cleans up after it
// (or runs at quit) tries the quiet wrapper only.
TEST_F(MacFlow, WithoutAListenerOwnerNothingPrompts) {
    system.owner_readable = false;
    // The status here matters only to the stop: its refused quiet run is not followed by a prompt.
    system.exit_code = 1;
    MacosRuntimePlatform mac = platform();
    auto refused =
        mac.start_inner(t.app, t.state.http_client, RuntimeStartInputs{json::object(), {}, {}, "p1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        R"(AppError { code: "MAC_RUNTIME_UNSUPPORTED", message: "The macOS runtime cannot verify its control API listener in this build", details: None })",
        debug_form(refused.error()));
    EXPECT_TRUE(system.runs.empty());

    auto stopped = mac.stop_inner(t.app, t.state.http_client);
    ASSERT_TRUE(stopped) << debug_form(stopped.error());
    EXPECT_EQ("disconnected", (*stopped)["state"]);
    // Only the quiet stop ran, and the stop still reports disconnected.
    EXPECT_EQ(std::vector<std::string>{"sudo stop"}, programs());

    PosixMacosSystem posix;
#if defined(__APPLE__)
    // The real port reports the owner as unreadable only on Apple builds.
    EXPECT_FALSE(posix.listener_owner_readable());
#else
    EXPECT_TRUE(posix.listener_owner_readable());
#endif
}

// A pipe swapped in for a source at the worst moment, right before root pins it: root refuses
// it without opening it, so the chain never waits with the operation's guard held.
TEST_F(MacBootstrap, ASourceSwappedForAPipeNeverBlocksRoot) {
    TAMRI_REQUIRE_ROOT_AND(system.install_layout.shasum);
    system.run_as_root = true;
    const fs::path ln = t.sandbox.path() / "ln-with-a-rival";
    // The rival's swap happens between the caller's last look and the link: the third word is
    // the source.
    test::write_file(ln, "#!/bin/sh\n"
                         "case \"$3\" in *config.json) rm -f \"$3\" && mkfifo -m 600 \"$3\";; esac\n"
                         "exec /bin/ln \"$@\"\n");
    // Mode 0700, for the root that runs it.
    fs::permissions(ln, fs::perms::owner_all);
    system.install_layout.ln = ln.string();
    const MacStartFiles expected = files();
    auto refused = run_macos_runtime_with_sudo(system, "start", expected);
    ASSERT_FALSE(refused);
    EXPECT_EQ("MAC_RUNTIME_FILE_REFUSED", refused.error().code) << debug_form(refused.error());
    EXPECT_EQ("The sing-box configuration is not a regular file; nothing was installed",
              refused.error().message);
    // The refusal leaves no installed file and no staging folder.
    EXPECT_EQ(std::vector<std::string>{}, installed());
}

} // namespace
} // namespace tamri
