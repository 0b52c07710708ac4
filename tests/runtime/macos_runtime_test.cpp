/*
 * Tests the macOS privileged runtime: the script command lines, sudoers user checks and drop-in
 * text, the sudoers, AppleScript and shell escaping, the script lookup, the one-prompt bootstrap,
 * the non-interactive sudo run, and start and stop through MacosRuntimePlatform.
 * RecordingMacSystem stands in for process spawning, the login name and the temp root, so a test
 * can read back each program that would have run and what the temporary sudoers drop-in held at
 * that moment. The MacBootstrap fixture gives a sandboxed app with a placeholder script in its
 * resource folder. MacFlow adds prepared binary and config files and a control API stub, so the
 * start decision runs without downloads.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "common/json_util.h"
#include "common/tasks.h"
#include "fixtures/control_api_stub.h"
#include "fixtures/sandbox.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_app.h"
#include "lib/vpn_services.h"
#include "runtime/macos_runtime.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;

// Records every program run and answers from a script of outcomes (the last one repeats).
class RecordingMacSystem final : public MacosSystemPort {
public:
    // One entry per call of run, kept in call order in runs; tests compare program and args with
    // the exact command lines the runtime should spawn.
    struct Run {
        std::string program;
        std::vector<std::string> args;
        // Whether the drop-in was in the temporary folder while the program ran.
        std::string sudoers_seen;
    };

    // Scans the temp root before recording, so sudoers_seen shows the drop-in as it stood at spawn
    // time. spawn_failure wins over exit_code. A nonzero exit_code returns a canned cancel message
    // on stderr, which FailureRows expects to see passed back.
    std::expected<ProcessOutput, std::error_code> run(const std::string& program,
                                                      const std::vector<std::string>& args) override {
        Run run{program, args, {}};
        // directory_iterator throws if the folder is missing, which is why the constructor creates
        // m_temp.
        for (const auto& entry : fs::directory_iterator(m_temp)) {
            if (entry.path().filename().string().starts_with(k_mac_temp_prefix)) {
                std::ifstream in(entry.path() / k_mac_sudoers_temp_name);
                // A missing drop-in leaves the stream failed, and the string ends up empty. With
                // several prefixed folders, the last one iterated overwrites the others.
                run.sudoers_seen.assign(std::istreambuf_iterator<char>(in), {});
            }
        }
        // Recorded before the failure check, so a spawn that fails still counts as an attempt;
        // FailureRows counts exactly two runs for this reason.
        runs.push_back(std::move(run));
        if (spawn_failure) {
            return std::unexpected(*spawn_failure);
        }
        // Stdout is always empty, and stderr is filled only for a nonzero exit.
        return ProcessOutput{exit_code, "", exit_code == 0 ? "" : "execution error: User canceled. (-128)"};
    }
    // Tests set user to nullopt or to a reserved word to reach the sudoers-user refusal.
    std::optional<std::string> login_name() override { return user; }
    fs::path temp_root() override { return m_temp; }
    // A path under the temp root that the tests never create.
    fs::path build_source_dir() override { return m_temp / "no-source-tree"; }

    // Creates the temp root up front so run and temp_folders_left can iterate it from the first
    // call.
    explicit RecordingMacSystem(fs::path temp) : m_temp(std::move(temp)) { fs::create_directories(m_temp); }

    // True while any prefixed folder remains. Tests use it to check that the bootstrap removes its
    // temp folder after the runner ran, and keeps it when the spawn failed.
    bool temp_folders_left() const {
        for (const auto& entry : fs::directory_iterator(m_temp)) {
            if (entry.path().filename().string().starts_with(k_mac_temp_prefix)) {
                return true;
            }
        }
        return false;
    }

    std::vector<Run> runs;
    // The default is a valid sudoers name, so only tests that change it reach the user refusal.
    std::optional<std::string> user = "alice";
    std::optional<std::error_code> spawn_failure;
    int exit_code = 0;

private:
    fs::path m_temp;
};

// start needs both paths and appends them as -b and -c; stop and status drop whatever paths are
// passed.
TEST(MacosRuntimeTest, ScriptCommandLines) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(
        (Args{"/bin/bash", "/s/mac_service.sh", "-m", "start", "-b", "/b/sing-box", "-c", "/c/config.json"}),
        *mac_script_command_args("/s/mac_service.sh", "start", fs::path("/b/sing-box"),
                                 fs::path("/c/config.json")));
    EXPECT_EQ((Args{"/bin/bash", "/s/mac_service.sh", "-m", "stop"}),
              *mac_script_command_args("/s/mac_service.sh", "stop", fs::path("/b/sing-box"), std::nullopt));
    EXPECT_EQ((Args{"/bin/bash", "/s/mac_service.sh", "-m", "status"}),
              *mac_script_command_args("/s/mac_service.sh", "status", std::nullopt, std::nullopt));
    // Each case missing one or both paths refuses start with the same validation error and no
    // details.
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
    // Mixed case such as "Alice" is accepted, while all-caps words are rejected because sudoers
    // reads them as ALL or as alias names.
    for (const char* name : {"alice", "_svc", "j.doe-2", "Alice", "a"}) {
        EXPECT_TRUE(is_valid_sudoers_user(name)) << name;
    }
    // The rejected set covers sudoers' %, + and # prefixes for groups, netgroups and numeric ids,
    // a leading digit, separators (space, comma, equals, tab) and a name 33 characters long.
    for (const char* name : {"", "ALL", "ADMIN", "A_1", "%admin", "+group", "#501", "1user", "bob smith",
                             "eve,ALL", "x=y", "tab\tname", "abcdefghijklmnopqrstuvwxyz0123456"}) {
        EXPECT_FALSE(is_valid_sudoers_user(name)) << name;
    }
}

TEST(MacosRuntimeTest, DropInTextParsesWithTheRealChecker) {
    // Without paths the rule allows only stop, so a start always needs the prompt.
    EXPECT_EQ("# This file is managed by Tamri.\n"
              "# It allows password-less sing-box TUN runtime control for the current account.\n"
              "alice  ALL=(root) NOPASSWD: /bin/bash /usr/local/libexec/zuf/mac_service.sh -m stop\n",
              sudoers_dropin_text("alice", std::nullopt, std::nullopt));
    // With paths, the start and stop commands share one rule as a comma-separated list, and both
    // name the installed copies.
    EXPECT_EQ(
        "# This file is managed by Tamri.\n"
        "# It allows password-less sing-box TUN runtime control for the current account.\n"
        "alice  ALL=(root) NOPASSWD: /bin/bash /usr/local/libexec/zuf/mac_service.sh -m start -b "
        "/usr/local/libexec/zuf/sing-box -c /usr/local/libexec/zuf/config.json, /bin/bash "
        "/usr/local/libexec/zuf/mac_service.sh -m stop\n",
        sudoers_dropin_text("alice", fs::path(k_mac_installed_binary), fs::path(k_mac_installed_config)));
    EXPECT_EQ(R"(/a\ b\,c\:d\=e\\f)", escape_sudoers_argument(R"(/a b,c:d=e\f)"));

    const fs::path visudo = "/usr/sbin/visudo";
    // Under CI a missing visudo fails the test instead of skipping it, so the syntax check is
    // never silently lost there.
    if (!fs::exists(visudo)) {
        if (test::running_in_ci()) {
            FAIL() << "visudo is missing";
        }
        GTEST_SKIP() << "no visudo on this machine";
    }
    test::Sandbox sandbox;
    // Paths containing a space, a comma, a colon, an equals sign and a backslash must each still
    // give a drop-in that visudo -c accepts.
    const std::vector<std::pair<fs::path, fs::path>> paths{
        {"/usr/local/libexec/zuf/sing-box", "/usr/local/libexec/zuf/config.json"},
        {"/Users/a b/Library/sing box", "/Users/a b/config, copy.json"},
        {"/opt/x:y/sing-box", "/opt/k=v/c\\d.json"},
    };
    int n = 0;
    for (const auto& [binary, config] : paths) {
        // n++ gives each case its own file, named drop-in-0 to drop-in-2.
        const fs::path file = sandbox.path() / ("drop-in-" + std::to_string(n++));
        test::write_file(file, sudoers_dropin_text("alice", binary, config));
        const auto checked = test::run_command({visudo.string(), "-c", "-f", file.string()});
        EXPECT_EQ(0, checked.exit_status) << binary << "\n" << checked.output;
    }
    // The escaping is what keeps such a path one argument: unescaped, the comma splits the rule.
    const fs::path raw = sandbox.path() / "unescaped";
    test::write_file(raw, "alice  ALL=(root) NOPASSWD: /bin/bash /s -m start -b /a,b -c /c\n");
    // The same kind of line with a bare comma must make visudo fail, which shows the check would
    // catch missing escaping.
    EXPECT_NE(0, test::run_command({visudo.string(), "-c", "-f", raw.string()}).exit_status);
}

// Undoes an AppleScript string literal's escapes, as the script runner reads it.
std::string applescript_literal_value(std::string_view literal) {
    std::string out;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        // A backslash is dropped and the next character is kept as it is. For example, a\\b\"c
        // gives a\b"c. A lone trailing backslash is kept.
        if (literal[i] == '\\' && i + 1 < literal.size()) {
            ++i;
        }
        out += literal[i];
    }
    return out;
}

// The bootstrap is one bash line joined with && under set -euo pipefail, so the first failing step
// stops the rest. visudo checks the temp drop-in before it is installed as 440 into sudoers.d, and
// the config is installed as 600. Each word is single-quoted, and a single quote becomes '\''. For
// example, o'neil is written as 'o'\''neil'.
TEST(MacosRuntimeTest, BootstrapCommandAndItsQuoting) {
    const std::string awkward = R"(/Users/o'neil/a "b" \c/sing-box)";
    auto command =
        mac_bootstrap_command("start", MacBootstrapPaths{"/app/Resources/macos/scripts/mac_service.sh",
                                                         "/tmp/zuf-vpn-x/zuf-vpn.sudoers", fs::path(awkward),
                                                         fs::path("/Users/o'neil/config.json")});
    ASSERT_TRUE(command) << debug_form(command.error());
    EXPECT_EQ(
        "set -euo pipefail && '/usr/bin/install' -d -o root -g wheel -m 755 '/usr/local/libexec/zuf' && "
        "'/usr/bin/install' -o root -g wheel -m 755 '/app/Resources/macos/scripts/mac_service.sh' "
        "'/usr/local/libexec/zuf/mac_service.sh' && "
        "'/usr/bin/install' -o root -g wheel -m 755 '/Users/o'\\''neil/a \"b\" \\c/sing-box' "
        "'/usr/local/libexec/zuf/sing-box' && "
        "'/usr/bin/install' -o root -g wheel -m 600 '/Users/o'\\''neil/config.json' "
        "'/usr/local/libexec/zuf/config.json' && "
        "'/usr/bin/install' -d -o root -g wheel -m 755 '/etc/sudoers.d' && "
        "'/usr/sbin/visudo' -c -f '/tmp/zuf-vpn-x/zuf-vpn.sudoers' && "
        "'/usr/bin/install' -o root -g wheel -m 440 '/tmp/zuf-vpn-x/zuf-vpn.sudoers' "
        "'/etc/sudoers.d/zuf-vpn' && "
        "'/bin/bash' '/usr/local/libexec/zuf/mac_service.sh' '-m' 'start' '-b' "
        "'/usr/local/libexec/zuf/sing-box' "
        "'-c' '/usr/local/libexec/zuf/config.json'",
        *command);

    // An awkward path survives the AppleScript escaping and the shell quoting as one argument.
    const std::string source = mac_bootstrap_applescript(
        "printf '%s\\n' " + std::string("'/Users/o'\\''neil/a \"b\" \\c/sing-box'"));
    // The wrapper is stripped, the AppleScript escapes are undone and the result is run through
    // bash. printf then prints the awkward path once, which proves the two quoting layers
    // round-trip.
    const std::string prefix = "do shell script \"";
    const std::string suffix = "\" with administrator privileges with prompt \"VPN TUN\"";
    ASSERT_TRUE(source.starts_with(prefix) && source.ends_with(suffix)) << source;
    const std::string shell_text = applescript_literal_value(
        std::string_view(source).substr(prefix.size(), source.size() - prefix.size() - suffix.size()));
    const auto printed = test::run_command({"/bin/bash", "-c", shell_text});
    EXPECT_EQ(awkward + "\n", printed.output);

    // Only backslash and double quote are escaped, each with a backslash.
    EXPECT_EQ(R"(a\\b\"c)", escape_applescript_string(R"(a\b"c)"));
    // A stop with no paths installs neither sing-box nor a config, so the string never names
    // sing-box and ends with the stop call alone.
    auto stop = mac_bootstrap_command(
        "stop", MacBootstrapPaths{"/r/mac_service.sh", "/t/s", std::nullopt, std::nullopt});
    ASSERT_TRUE(stop);
    EXPECT_EQ(std::string::npos, stop->find("sing-box"));
    EXPECT_TRUE(stop->ends_with("'/bin/bash' '/usr/local/libexec/zuf/mac_service.sh' '-m' 'stop'"));
}

// The candidates are written in reverse precedence. The resource dir's macos/scripts comes first,
// then resources/macos/scripts inside it, then the source tree's sibling resources folder, then
// the cwd-relative path.
TEST(MacosRuntimeTest, ScriptCandidates) {
    test::Sandbox sandbox;
    const fs::path resources = sandbox.path() / "Resources";
    const fs::path source = sandbox.path() / "tree/src";
    fs::create_directories(source);
    const fs::path cwd = fs::current_path();
    fs::create_directories(sandbox.path() / "work");
    fs::current_path(sandbox.path() / "work");
    EXPECT_FALSE(find_mac_runtime_script(resources, source));
    // Later candidates first, so that each step shows the one before it wins.
    test::write_file(sandbox.path() / "work/resources/macos/scripts/mac_service.sh", "exit 1\n");
    EXPECT_EQ(fs::path("resources/macos/scripts/mac_service.sh"), find_mac_runtime_script(resources, source));
    test::write_file(sandbox.path() / "tree/resources/macos/scripts/mac_service.sh", "exit 1\n");
    EXPECT_EQ(source / "../resources/macos/scripts/mac_service.sh",
              find_mac_runtime_script(resources, source));
    test::write_file(resources / "resources/macos/scripts/mac_service.sh", "exit 1\n");
    EXPECT_EQ(resources / "resources/macos/scripts/mac_service.sh",
              find_mac_runtime_script(resources, source));
    test::write_file(resources / "macos/scripts/mac_service.sh", "exit 1\n");
    EXPECT_EQ(resources / "macos/scripts/mac_service.sh", find_mac_runtime_script(resources, source));
    // Without a resource folder only the other two are asked.
    EXPECT_EQ(source / "../resources/macos/scripts/mac_service.sh", find_mac_runtime_script({}, source));
    fs::current_path(cwd);

    // The program's own source tree holds the placeholder script, which refuses to run.
    PosixMacosSystem system;
    const auto placeholder = find_mac_runtime_script({}, system.build_source_dir());
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(1, test::run_command({"/bin/bash", placeholder->string(), "-m", "stop"}).exit_status);
}

struct MacBootstrap : ::testing::Test {
    // The placeholder is written where the resource-dir lookup finds it first, so the bootstrap
    // resolves a script inside the sandbox.
    MacBootstrap() : system(t.sandbox.path() / "tmp") {
        t.app.paths.resource_dir = t.sandbox.path() / "Resources";
        test::write_file(t.app.paths.resource_dir / "macos/scripts/mac_service.sh", "exit 1\n");
    }
    test::TestApp t;
    RecordingMacSystem system;
};

TEST_F(MacBootstrap, OnePromptInstallsAndRuns) {
    auto done = run_macos_runtime_with_sudo(t.app, system, "start", fs::path("/d/sing-box"),
                                            fs::path("/d/config.json"));
    ASSERT_TRUE(done) << debug_form(done.error());
    ASSERT_EQ(1u, system.runs.size());
    EXPECT_EQ("/usr/bin/osascript", system.runs[0].program);
    ASSERT_EQ(2u, system.runs[0].args.size());
    EXPECT_EQ("-e", system.runs[0].args[0]);
    // The whole bootstrap reaches the system as one osascript -e argument, so the user sees a
    // single prompt.
    EXPECT_TRUE(system.runs[0].args[1].starts_with("do shell script \"set -euo pipefail && "));
    // The drop-in that exists while the prompt runs names the installed copies, not /d/...,
    // because the rule authorises the root-owned files under libexec.
    EXPECT_EQ(
        sudoers_dropin_text("alice", fs::path(k_mac_installed_binary), fs::path(k_mac_installed_config)),
        system.runs[0].sudoers_seen);
    EXPECT_FALSE(system.temp_folders_left());
}

TEST_F(MacBootstrap, FailureRows) {
    // The user cancels the prompt: the runner's complaint comes back; the folder goes.
    system.exit_code = 1;
    auto cancelled = run_macos_runtime_with_sudo(t.app, system, "stop", std::nullopt, std::nullopt);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ("SUDO_PROMPT_BOOTSTRAP_FAILED", cancelled.error().code);
    EXPECT_EQ("macOS privileged runtime command failed", cancelled.error().message);
    // details carry the command, its exit status and its stderr.
    EXPECT_EQ("/usr/bin/osascript", (*cancelled.error().details)["command"]);
    EXPECT_EQ(1, (*cancelled.error().details)["status"]);
    EXPECT_EQ("execution error: User canceled. (-128)", (*cancelled.error().details)["stderr"]);
    EXPECT_FALSE(system.temp_folders_left());

    // The runner cannot be started: the folder stays, as nothing ran.
    system.spawn_failure = std::make_error_code(std::errc::no_such_file_or_directory);
    auto unstarted = run_macos_runtime_with_sudo(t.app, system, "stop", std::nullopt, std::nullopt);
    ASSERT_FALSE(unstarted);
    EXPECT_EQ("Failed to run macOS privileged bootstrap command", unstarted.error().message);
    EXPECT_EQ("No such file or directory", (*unstarted.error().details)["reason"]);
    EXPECT_EQ(2u, (*unstarted.error().details)["args"].size());
    EXPECT_TRUE(system.temp_folders_left());
    system.spawn_failure.reset();

    // Both a missing login name and the reserved word ALL are refused before anything runs.
    for (const std::optional<std::string>& user :
         {std::optional<std::string>(), std::optional<std::string>("ALL")}) {
        system.user = user;
        auto refused = run_macos_runtime_with_sudo(t.app, system, "stop", std::nullopt, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ("SUDOERS_USER_INVALID", refused.error().code);
        EXPECT_EQ("Current macOS username is not valid for sudoers rule", refused.error().message);
    }
    system.user = "alice";

    // start without a binary path fails validation before any prompt.
    auto no_paths = run_macos_runtime_with_sudo(t.app, system, "start", std::nullopt, fs::path("/c"));
    ASSERT_FALSE(no_paths);
    EXPECT_EQ("VALIDATION_ERROR", no_paths.error().code);

    // With the resource folder gone and the cwd at the sandbox root, no candidate exists.
    fs::remove_all(t.app.paths.resource_dir);
    const auto cwd = fs::current_path();
    fs::current_path(t.sandbox.path());
    auto missing = run_macos_runtime_with_sudo(t.app, system, "stop", std::nullopt, std::nullopt);
    fs::current_path(cwd);
    ASSERT_FALSE(missing);
    EXPECT_EQ("MAC_RUNTIME_SCRIPT_NOT_FOUND", missing.error().code);
    // Refusals before the prompt run nothing.
    EXPECT_EQ(2u, system.runs.size());
}

// sudo -n fails instead of prompting, so a missing rule comes back as a nonzero exit, which is
// returned as false. Only a failed spawn becomes an error, and its details hold args, command and
// reason.
TEST_F(MacBootstrap, NonInteractiveRun) {
    auto ok = run_macos_runtime_noninteractive(system, "start");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
    EXPECT_EQ("/usr/bin/sudo", system.runs[0].program);
    EXPECT_EQ((std::vector<std::string>{"-n", "/bin/bash", "/usr/local/libexec/zuf/mac_service.sh", "-m",
                                        "start", "-b", "/usr/local/libexec/zuf/sing-box", "-c",
                                        "/usr/local/libexec/zuf/config.json"}),
              system.runs[0].args);
    system.exit_code = 1;
    auto refused = run_macos_runtime_noninteractive(system, "stop");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    system.spawn_failure = std::make_error_code(std::errc::permission_denied);
    auto unstarted = run_macos_runtime_noninteractive(system, "stop");
    ASSERT_FALSE(unstarted);
    EXPECT_EQ("PRIVILEGED_COMMAND_FAILED", unstarted.error().code);
    EXPECT_EQ("Failed to execute command", unstarted.error().message);
    EXPECT_EQ(
        R"({"args":["-n","/bin/bash","/usr/local/libexec/zuf/mac_service.sh","-m","stop"],"command":"/usr/bin/sudo","reason":"Permission denied"})",
        dump_compact(*unstarted.error().details));
}

} // namespace
} // namespace tamri

namespace tamri {
namespace {

// The macOS start and stop through the shared start decision, over the recording system, a
// control API stand-in and prepared files in the sandbox.
struct MacFlow : MacBootstrap {
    // The files live under the sandbox's data folder, and their contents matter: rewriting the
    // config makes the next start prompt again.
    MacFlow() {
        t.app.paths.data_dir = t.sandbox.path() / "data";
        binary = t.sandbox.path() / "data/sing-box/bin/sing-box";
        config = t.sandbox.path() / "data/sing-box/config.json";
        test::write_file(binary, "binary v1");
        test::write_file(config, R"({"config":1})");
    }
    // The selector task that a start leaves behind uses the fixture's state.
    ~MacFlow() override { wait_for_tasks(std::chrono::seconds(20)); }

    // Returns the fixture's fixed paths whatever the inputs are, so start never downloads or
    // builds anything.
    RuntimeFilesPreparer preparer() {
        return [this](App&, const HttpClient&, const RuntimeStartInputs&) -> Result<PreparedRuntimeStart> {
            PreparedRuntimeStart prepared;
            prepared.binary_path = binary;
            prepared.config.config_path = config;
            return prepared;
        };
    }

    // A sudo run is shown as "sudo <mode>". With args -n /bin/bash script -m start, index 4 holds
    // start.
    std::vector<std::string> programs() const {
        std::vector<std::string> names;
        for (const auto& run : system.runs) {
            names.push_back(run.program == "/usr/bin/sudo" ? "sudo " + run.args.at(4) : run.program);
        }
        return names;
    }

    test::ControlApiStub control;
    // Declared after control, so it is built after the stub and destroyed before it.
    std::unique_ptr<test::ControlApiStub::ClientEnvironment> environment = control.client_environment();
    fs::path binary;
    fs::path config;
};

TEST_F(MacFlow, FirstStartPromptsOnceLaterStartsRunQuietly) {
    MacosRuntimePlatform platform(system, preparer());
    const RuntimeStartInputs inputs{json::object(), Settings{}, UserSelection{}, "p1"};
    // With no record of installed files, the first start goes straight to the osascript prompt.
    auto first = platform.start_inner(t.app, t.state.http_client, inputs);
    ASSERT_TRUE(first) << debug_form(first.error());
    EXPECT_EQ(std::vector<std::string>{"/usr/bin/osascript"}, programs())
        << "no record yet: straight to the prompt";
    EXPECT_EQ("connected", current_vpn_status_value(t.state)["state"]);
    EXPECT_TRUE(t.state.runtime_active.load());

    // The same files: the rule installed by the prompt runs them without one.
    auto second = platform.start_inner(t.app, t.state.http_client, inputs);
    ASSERT_TRUE(second) << debug_form(second.error());
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/osascript", "sudo start"}), programs());

    // A new configuration is installed again under the prompt before it runs as root.
    test::write_file(config, R"({"config":2})");
    ASSERT_TRUE(platform.start_inner(t.app, t.state.http_client, inputs));
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/osascript", "sudo start", "/usr/bin/osascript"}),
              programs());

    // A refused quiet start leads to the prompt too.
    system.runs.clear();
    // exit_code is shared, so the osascript fallback fails too, and its error is the one returned.
    system.exit_code = 1;
    auto refused = platform.start_inner(t.app, t.state.http_client, inputs);
    ASSERT_FALSE(refused);
    EXPECT_EQ((std::vector<std::string>{"sudo start", "/usr/bin/osascript"}), programs());
    EXPECT_EQ("SUDO_PROMPT_BOOTSTRAP_FAILED", refused.error().code);
}

TEST_F(MacFlow, StopAndTheFailedStartsCleanUp) {
    MacosRuntimePlatform platform(system, preparer());
    // The fixture marks the runtime active and connected so the stop has something to end.
    t.state.runtime_active.store(true);
    set_vpn_status_with_connected_at_ms(t.app, "connected", std::nullopt, 5);
    auto stopped = platform.stop_inner(t.app, t.state.http_client);
    ASSERT_TRUE(stopped) << debug_form(stopped.error());
    EXPECT_EQ("disconnected", (*stopped)["state"]);
    EXPECT_EQ(std::vector<std::string>{"sudo stop"}, programs());
    EXPECT_FALSE(t.state.runtime_active.load());

    // A stop refused quietly and at the prompt leaves the runtime shown as stopping.
    system.runs.clear();
    // Both the quiet sudo stop and the prompt fail, so the status keeps connected with the
    // disconnecting detail and runtime_active stays set.
    system.exit_code = 1;
    t.state.runtime_active.store(true);
    auto refused = platform.stop_inner(t.app, t.state.http_client);
    ASSERT_FALSE(refused);
    EXPECT_EQ((std::vector<std::string>{"sudo stop", "/usr/bin/osascript"}), programs());
    EXPECT_EQ("connected", current_vpn_status_value(t.state)["state"]);
    EXPECT_EQ(disconnecting_status_text(t.app), current_vpn_status_value(t.state)["detail"]);
    EXPECT_TRUE(t.state.runtime_active.load());

    // Nothing answers on the control API: the toggle starts, and the start decision adopts
    // nothing.
    control.set_handler([](const httplib::Request&, httplib::Response& response) { response.status = 503; });
    EXPECT_FALSE(platform.runtime_running(t.app, t.state.http_client));
    EXPECT_EQ(ExistingRuntime::none, platform.find_existing_runtime(t.app, t.state.http_client));
}

} // namespace
} // namespace tamri
