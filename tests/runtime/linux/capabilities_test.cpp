/*
 * Tests the Linux TUN capability check and grant. It covers shell quoting and the probe and grant
 * command lines, and every outcome of the probe, sudo grant, probe again sequence, run through
 * scripted bash and sudo files that log their runs. It also covers the details errors carry, time
 * limits on stalled commands, and, as root, the real getcap, setcap and sudo. The root tests
 * include a cache of the probe across starts and a user without sudo rights. CapabilityTools names
 * the shell, the sudo, a third path and an optional time limit. The scripts append one line per
 * run, and line_count reads those lines back.
 */
#include "runtime/linux/capabilities.h"
#include "runtime/shell_command.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/child_process.h"
#include "common/json_util.h"
#include "fixtures/sandbox.h"
#include "fixtures/singbox_runner.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;

// A log that was never written means zero runs; each run adds one newline-terminated line.
std::size_t line_count(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return 0;
    }
    const std::string text = test::read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Mode 0755 makes the script executable, so it can take the place of bash or sudo.
void write_script(const fs::path& path, const std::string& body) {
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

// Quoting wraps the text in single quotes, where $, backquotes, ; and newlines stay literal. An
// embedded quote closes the quotes, adds \' and reopens, so "it's" becomes 'it'\''s'. Both command
// lines put the standard sbin and bin folders first on PATH and exit 127 when the tool is missing.
// They then run it on the quoted path; the grant asks for cap_net_admin,cap_net_raw+eip.
TEST(LinuxCapabilities, ShellQuotingAndTheCommandLines) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", "''"}, {"a", "'a'"}, {"it's", "'it'\\''s'"}, {"a b$c`d`;e\nf", "'a b$c`d`;e\nf'"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, quote_for_shell(c.in)) << c.in;
    }
    EXPECT_EQ(
        "export PATH='/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin':$PATH; command -v getcap "
        ">/dev/null 2>&1 || exit 127; getcap '/opt/x/sing-box'",
        capability_probe_line("/opt/x/sing-box"));
    EXPECT_EQ(
        "export PATH='/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin':$PATH; command -v setcap "
        ">/dev/null 2>&1 || exit 127; setcap 'cap_net_admin,cap_net_raw+eip' '/opt/x/sing-box'",
        capability_grant_line("/opt/x/sing-box"));
}

// Stand-in shell and sudo: the shell answers its first run (the probe) and later runs (the
// probe again) differently; both record each run.
TEST(LinuxCapabilities, EachOutcomeOfTheCommands) {
    // first_probe and later_probe are the script bodies for the shell's first and later runs, and
    // sudo is the body of the sudo script. The scripted sudo never runs the shell, so shell_runs
    // counts only probes.
    const struct {
        const char* name;
        const char* first_probe;
        const char* sudo;
        const char* later_probe;
        const char* code; // empty: success
        std::size_t shell_runs;
        std::size_t sudo_runs;
    } cases[] = {
        {"already granted", "echo '/b cap_net_admin,cap_net_raw=eip'", "exit 0", "exit 1", "", 1, 0},
        {"profile noise does not hide getcap",
         "echo 'x: command not found' >&2; echo '/b cap_net_raw,cap_net_admin=eip'", "exit 1", "exit 1", "",
         1, 0},
        {"getcap missing", "exit 127", "exit 0", "exit 0", "LINUX_GETCAP_NOT_AVAILABLE", 1, 0},
        {"getcap: not found on a failed probe", "echo 'getcap: NOT FOUND' >&2; exit 1", "exit 0", "exit 0",
         "LINUX_GETCAP_NOT_AVAILABLE", 1, 0},
        {"setcap missing", "exit 0", "exit 127", "exit 0", "LINUX_SETCAP_NOT_AVAILABLE", 1, 1},
        {"one name only, grant does not help", "echo '/b cap_net_admin=ep'", "exit 0",
         "echo '/b cap_net_admin=ep'", "LINUX_TUN_CAPABILITY_MISSING", 2, 1},
        {"a failed probe naming both still grants; the names alone decide after",
         "echo 'cap_net_admin cap_net_raw'; exit 1", "exit 0",
         "echo '/b cap_net_admin,cap_net_raw=eip'; exit 1", "", 2, 1},
        {"sudo refuses", "exit 0", "echo 'sudo: a password is required' >&2; exit 1", "exit 0",
         "LINUX_SETCAP_SUDO_FAILED", 1, 1},
    };
    for (const auto& c : cases) {
        test::Sandbox sandbox;
        const fs::path shell_log = sandbox / "shell.log";
        const fs::path sudo_log = sandbox / "sudo.log";
        // The script logs first and then counts its own log, so exactly one line means this is the
        // first run.
        write_script(sandbox / "bash", "echo run >> '" + shell_log.string() + "'\nif [ $(wc -l < '" +
                                           shell_log.string() + "') -eq 1 ]; then\n" + c.first_probe +
                                           "\nelse\n" + c.later_probe + "\nfi");
        // Each sudo call appends its arguments as one line, so the line count equals the number of
        // calls.
        write_script(sandbox / "sudo", "printf '%s\\n' \"$*\" >> '" + sudo_log.string() + "'\n" + c.sudo);
        const CapabilityTools tools{sandbox / "bash", sandbox / "sudo", "/nowhere"};
        auto outcome = ensure_linux_tun_capabilities("/b", tools);
        EXPECT_EQ(std::string(c.code).empty(), outcome.has_value()) << c.name;
        if (!outcome) {
            EXPECT_EQ(c.code, outcome.error().code) << c.name;
        }
        EXPECT_EQ(c.shell_runs, line_count(shell_log)) << c.name;
        EXPECT_EQ(c.sudo_runs, line_count(sudo_log)) << c.name;
    }
}

// sudo killed by SIGKILL has no exit status, so status is null. stderr is "refused" without echo's
// newline. The arguments are -n, the shell, -lc and the grant line built for the same shell and
// third path.
TEST(LinuxCapabilities, TheErrorDetailsNameTheCommand) {
    test::Sandbox sandbox;
    write_script(sandbox / "bash", "exit 0");
    write_script(sandbox / "sudo", "echo refused >&2; kill -9 $$");
    auto killed =
        ensure_linux_tun_capabilities("/b", CapabilityTools{sandbox / "bash", sandbox / "sudo", "/p"});
    ASSERT_FALSE(killed);
    EXPECT_EQ("Failed to grant Linux TUN capabilities via sudo.", killed.error().message);
    const json& details = *killed.error().details;
    EXPECT_TRUE(details["status"].is_null()) << "a signal ended sudo";
    EXPECT_EQ("refused", details["stderr"]);
    EXPECT_EQ((sandbox / "sudo").string(), details["command"]);
    EXPECT_EQ(json::array({"-n", (sandbox / "bash").string(), "-lc",
                           capability_grant_line("/b", {sandbox / "bash", "", "/p"})}),
              details["args"]);

    // A shell that cannot be started fails the probe. The details carry the -lc arguments and a
    // non-empty reason.
    auto no_shell =
        ensure_linux_tun_capabilities("/b", CapabilityTools{sandbox / "none", sandbox / "sudo", "/p"});
    ASSERT_FALSE(no_shell);
    EXPECT_EQ("LINUX_GETCAP_FAILED", no_shell.error().code);
    EXPECT_EQ("Failed to inspect Linux file capabilities", no_shell.error().message);
    EXPECT_EQ(json({"-lc", capability_probe_line("/b", {sandbox / "none", "", "/p"})}),
              (*no_shell.error().details)["args"]);
    EXPECT_FALSE((*no_shell.error().details)["reason"].get<std::string>().empty());

    // The probe exits 0 without naming the capabilities, so a grant is tried, but sudo cannot be
    // started. The message lacks the "via sudo." wording of a sudo that ran and failed.
    auto no_sudo =
        ensure_linux_tun_capabilities("/b", CapabilityTools{sandbox / "bash", sandbox / "none", "/p"});
    ASSERT_FALSE(no_sudo);
    EXPECT_EQ("LINUX_SETCAP_SUDO_FAILED", no_sudo.error().code);
    EXPECT_EQ("Failed to grant Linux TUN capabilities", no_sudo.error().message);
}

// A probe or a grant that runs past its limit is ended (SIGTERM, then SIGKILL for one that
// ignores it) and fails the start, rather than holding it and every start and stop after it.
TEST(LinuxCapabilities, ACommandThatStallsIsEndedAtItsLimit) {
    test::Sandbox sandbox;
    const fs::path pid_file = sandbox / "pid";
    // Ignores SIGTERM, as a stalled PAM conversation may.
    const std::string stall = "echo $$ > '" + pid_file.string() + "'; trap '' TERM; exec sleep 600";
    write_script(sandbox / "stalling-bash", stall);
    write_script(sandbox / "bash", "exit 0");
    write_script(sandbox / "sudo", stall);
    using namespace std::chrono_literals;

    // The fourth member sets a 200 ms limit on each command.
    auto probe = ensure_linux_tun_capabilities(
        "/b", CapabilityTools{sandbox / "stalling-bash", sandbox / "sudo", "/p", 200ms});
    ASSERT_FALSE(probe);
    EXPECT_EQ("LINUX_GETCAP_FAILED", probe.error().code);
    EXPECT_EQ("Failed to inspect Linux file capabilities", probe.error().message);
    EXPECT_EQ("timed out", (*probe.error().details)["reason"]);
    const auto stalled_pid = std::stoi(test::read_file(pid_file));
    // kill with signal 0 fails once the process no longer exists.
    EXPECT_NE(0, ::kill(stalled_pid, 0)) << "the stalled probe was ended";

    // The probe shell now exits 0 at once, so the stalling sudo rewrites the pid file, and the
    // check below reads its pid.
    auto grant =
        ensure_linux_tun_capabilities("/b", CapabilityTools{sandbox / "bash", sandbox / "sudo", "/p", 200ms});
    ASSERT_FALSE(grant);
    EXPECT_EQ("LINUX_SETCAP_SUDO_FAILED", grant.error().code);
    EXPECT_EQ("Failed to grant Linux TUN capabilities via sudo.", grant.error().message);
    EXPECT_TRUE((*grant.error().details)["status"].is_null());
    EXPECT_NE(0, ::kill(std::stoi(test::read_file(pid_file)), 0)) << "the stalled sudo was ended";
}

// The real getcap, setcap and sudo, on a copy in a folder whose name needs quoting.
TEST(LinuxCapabilities, RealToolsGrantOnceAndThenOnlyProbe) {
    TAMRI_REQUIRE_ROOT("the capability grant and the drop to nobody need root");
    test::Sandbox sandbox;
    // A quote, a $ and blanks in the folder and file names test the quoting end to end through the
    // real shell.
    const fs::path folder = sandbox / "we'ird $dir";
    fs::create_directories(folder);
    const fs::path binary = folder / "sing box";
    fs::copy_file("/bin/true", binary);
    const fs::path log = sandbox / "runs.log";
    // Each script logs $0 and then runs the real tool. sudo is given the logging bash, so a grant
    // logs two lines.
    write_script(sandbox / "bash", "echo \"$0\" >> '" + log.string() + "'\nexec /bin/bash \"$@\"");
    write_script(sandbox / "sudo", "echo \"$0\" >> '" + log.string() + "'\nexec /usr/bin/sudo \"$@\"");
    // No third path and no limit, so their defaults are used.
    const CapabilityTools tools{sandbox / "bash", sandbox / "sudo"};

    auto granted = ensure_linux_tun_capabilities(binary, tools);
    ASSERT_TRUE(granted) << debug_form(granted.error());
    // The probe, sudo with the shell inside it, the probe again.
    EXPECT_EQ(4u, line_count(log));
    const auto shown = test::run_command({"/usr/sbin/getcap", binary.string()});
    EXPECT_NE(std::string::npos, shown.output.find("cap_net_admin,cap_net_raw=eip")) << shown.output;

    fs::remove(log);
    ASSERT_TRUE(ensure_linux_tun_capabilities(binary, tools));
    EXPECT_EQ(1u, line_count(log)) << "a granted binary costs one probe and no sudo";
}

// A start's probe stands while the executable and its capabilities are as they were: a probe
// costs a login shell, so a start after the first one runs none, until anything on the file
// changes.
TEST(LinuxCapabilities, AStartProbesAgainOnlyAfterTheExecutableChanged) {
    TAMRI_REQUIRE_ROOT("the capability grant needs root");
    test::Sandbox sandbox;
    const fs::path binary = sandbox / "sing-box";
    fs::copy_file("/bin/true", binary);
    const fs::path log = sandbox / "runs.log";
    write_script(sandbox / "bash", "echo \"$0\" >> '" + log.string() + "'\nexec /bin/bash \"$@\"");
    write_script(sandbox / "sudo", "echo \"$0\" >> '" + log.string() + "'\nexec /usr/bin/sudo \"$@\"");
    const CapabilityTools tools{sandbox / "bash", sandbox / "sudo"};
    // The 30 ms sleep lets a change fall on a later clock tick than the state seen by the previous
    // start.
    const auto runs_of_a_start = [&] {
        // Past the clock tick of the last change, as between two starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        fs::remove(log);
        const auto started = ensure_linux_tun_capabilities_for_start(binary, tools);
        EXPECT_TRUE(started) << debug_form(started.error());
        return line_count(log);
    };
    // A count of 4 is a probe, sudo, the shell inside sudo and a probe again; 1 is a probe alone.
    // Removing the capabilities, changing the mode or renaming another file into place each count
    // as a change to the file and clear the kept result.
    const struct {
        const char* name;
        std::function<void()> change;
        std::size_t runs;
    } steps[] = {
        {"the first start grants: probe, sudo with its shell, probe", [] {}, 4},
        {"the grant changed the file: one probe", [] {}, 1},
        {"nothing changed: no probe", [] {}, 0},
        {"the capabilities removed: granted again",
         [&] {
             EXPECT_EQ(0, test::run_command({"/usr/sbin/setcap", "-r", binary.string()}).exit_status);
         },
         4},
        {"the mode changed", [&] { ::chmod(binary.c_str(), 0700); }, 1},
        {"nothing changed again", [] {}, 0},
        {"another file in its place",
         [&] {
             fs::copy_file("/bin/true", sandbox / "other");
             fs::rename(sandbox / "other", binary);
         },
         4},
    };
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(step.runs, runs_of_a_start()) << step.name;
    }
}

// A user without password-less sudo: the grant fails at once, without a prompt.
TEST(LinuxCapabilities, WithoutSudoRightsTheGrantFailsWithSudosComplaint) {
    TAMRI_REQUIRE_ROOT("the capability grant and the drop to nobody need root");
    // The folder is made under /tmp and opened to 0755, so that the nobody user can reach the
    // binary.
    char folder_template[] = "/tmp/tamri-nobody-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(folder_template));
    const fs::path folder = folder_template;
    ::chmod(folder.c_str(), 0755);
    const fs::path binary = folder / "sing-box";
    fs::copy_file("/bin/true", binary);
    ::chmod(binary.c_str(), 0755);

    int report[2];
    ASSERT_EQ(0, ::pipe(report));
    // Only the child drops to uid and gid 65534, so the parent keeps root for the cleanup. The
    // child exits 3 when the drop fails.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        // Default tools, so the real sudo runs as nobody and refuses without prompting.
        auto outcome = ensure_linux_tun_capabilities(binary);
        const std::string text = outcome ? "ok"
                                         : dump_compact(json{{"code", outcome.error().code},
                                                             {"message", outcome.error().message},
                                                             {"details", *outcome.error().details}});
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // Reads until end of file, which comes once the child exits, because the parent already closed
    // its write end.
    while ((got = ::read(report[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    fs::remove_all(folder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the drop to nobody failed";
    const auto reported = parse_json(text);
    ASSERT_TRUE(reported) << text;
    EXPECT_EQ("LINUX_SETCAP_SUDO_FAILED", (*reported)["code"]);
    EXPECT_EQ("Failed to grant Linux TUN capabilities via sudo.", (*reported)["message"]);
    // Unlike a killed sudo, a sudo that refuses exits on its own, so it reports an integer status.
    EXPECT_TRUE((*reported)["details"]["status"].is_number_integer());
    EXPECT_NE(std::string::npos,
              (*reported)["details"]["stderr"].get<std::string>().find("a password is required"))
        << text;
}

} // namespace
} // namespace tamri
