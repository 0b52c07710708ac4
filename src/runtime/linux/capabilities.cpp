/*
 * Makes sure a sing-box binary carries cap_net_admin and cap_net_raw. It runs getcap in a login
 * shell and reads both names from its output. When they are missing and the tool exists, it runs
 * setcap through a non-interactive sudo and then probes again. The start variant keeps a passed
 * outcome in a process-wide PassedChecks, keyed by the binary and a basis string built from the
 * tools and the file's raw capability attribute. Later starts with an unchanged basis skip the
 * login shell. Failures come back as LINUX_* errors that carry the binary path.
 */
#include "runtime/linux/capabilities.h"

#include <sys/xattr.h>

#include <optional>

#include "common/child_process.h"
#include "common/passed_checks.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "runtime/shell_command.h"

namespace tamri {

namespace {

// Shared by the missing-tool errors of both the probe and the grant.
constexpr const char* k_tools_missing_message =
    "Linux capability tools are missing. Please install libcap (setcap/getcap) and retry.";

json binary_details(const std::filesystem::path& binary) {
    return json{{"binaryPath", path_to_string(binary)}};
}

AppError probe_spawn_error(const CapabilityTools& tools, const std::vector<std::string>& args,
                           const std::error_code& error) {
    return command_spawn_error("LINUX_GETCAP_FAILED", "Failed to inspect Linux file capabilities",
                               tools.shell.string(), args, error);
}

// A probe that ran past its limit, or could not start.
std::expected<ProcessOutput, AppError> run_probe(const CapabilityTools& tools,
                                                 const std::vector<std::string>& args) {
    auto probe = run_to_completion(tools.shell, args, tools.time_limit);
    if (!probe) {
        return std::unexpected(probe_spawn_error(tools, args, probe.error()));
    }
    // A timed-out run is an error even if its partial output names both capabilities, so a stalled
    // shell never counts as a pass.
    if (probe->timed_out) {
        return std::unexpected(command_spawn_error("LINUX_GETCAP_FAILED",
                                                   "Failed to inspect Linux file capabilities",
                                                   tools.shell.string(), args, "timed out"));
    }
    return std::move(*probe);
}

// The file capabilities as the kernel stores them on the file; none when it has none.
std::optional<std::string> file_capabilities(const std::filesystem::path& binary) {
    // If the attribute is larger than 64 bytes, getxattr fails with ERANGE and returns -1. That
    // case, like a missing or empty attribute, is reported as none.
    char bytes[64];
    const ssize_t size = ::getxattr(binary.c_str(), "security.capability", bytes, sizeof(bytes));
    if (size <= 0) {
        return std::nullopt;
    }
    return std::string(bytes, static_cast<std::size_t>(size));
}

// What a passed probe stood on: the tools it ran and the capabilities the file carried.
std::optional<std::string> probe_basis(const std::filesystem::path& binary, const CapabilityTools& tools) {
    auto capabilities = file_capabilities(binary);
    if (!capabilities) {
        return std::nullopt;
    }
    // Changing the shell, sudo, the PATH prefix or the stored capability bytes gives a different
    // basis string.
    return tools.shell.string() + '\n' + tools.sudo.string() + '\n' + tools.path_prefix + '\n' +
           *capabilities;
}

} // namespace

std::string command_output_text(const ProcessOutput& run) {
    // Both streams are searched, so a match in either stdout or stderr counts.
    return trim_ws(utf8_lossy(run.stdout_bytes) + "\n" + utf8_lossy(run.stderr_bytes));
}

bool is_capability_tool_missing(const ProcessOutput& run) {
    // 127 is what a shell returns for a command it cannot find. The probe and grant lines also
    // exit with 127 themselves when command -v fails.
    if (run.exit_code && *run.exit_code == 127) {
        return true;
    }
    return ascii_lower(command_output_text(run)).find("not found") != std::string::npos;
}

bool command_has_required_capabilities(const ProcessOutput& run) {
    const std::string text = ascii_lower(command_output_text(run));
    // Plain substring tests on lower-cased text: for example "cap_net_admin,cap_net_raw=eip"
    // passes. Neither the order nor the flag letters are checked.
    return text.find("cap_net_admin") != std::string::npos && text.find("cap_net_raw") != std::string::npos;
}

std::string capability_probe_line(const std::filesystem::path& binary, const CapabilityTools& tools) {
    // The prefix comes before the user's $PATH so the sbin directories are searched first. Every
    // inserted value is shell-quoted.
    return "export PATH=" + quote_for_shell(tools.path_prefix) +
           ":$PATH; command -v getcap >/dev/null 2>&1 || exit 127; getcap " +
           quote_for_shell(path_to_string(binary));
}

std::string capability_grant_line(const std::filesystem::path& binary, const CapabilityTools& tools) {
    return "export PATH=" + quote_for_shell(tools.path_prefix) +
           ":$PATH; command -v setcap >/dev/null 2>&1 || exit 127; setcap " +
           quote_for_shell(k_tun_capability_set) + " " + quote_for_shell(path_to_string(binary));
}

VoidResult ensure_linux_tun_capabilities(const std::filesystem::path& binary, const CapabilityTools& tools) {
    // The same arguments are reused for the check after the grant.
    const std::vector<std::string> probe_args{"-lc", capability_probe_line(binary, tools)};
    auto probe = run_probe(tools, probe_args);
    if (!probe) {
        return fail(std::move(probe.error()));
    }
    // A run with no exit code counts as a failed probe.
    const bool probe_succeeded = probe->exit_code && *probe->exit_code == 0;
    if (probe_succeeded && command_has_required_capabilities(*probe)) {
        return {};
    }
    // A login shell may print "...: command not found" from the user's profile; when the probe
    // itself succeeded, getcap was found, so only a failed probe can mean a missing tool.
    if (!probe_succeeded && is_capability_tool_missing(*probe)) {
        return fail(app_error("LINUX_GETCAP_NOT_AVAILABLE", k_tools_missing_message, binary_details(binary)));
    }

    // sudo -n fails rather than prompting for a password. The grant runs in the same login shell
    // as the probe.
    const std::vector<std::string> grant_args{"-n", tools.shell.string(), "-lc",
                                              capability_grant_line(binary, tools)};
    auto grant = run_to_completion(tools.sudo, grant_args, tools.time_limit);
    if (!grant) {
        return fail(command_spawn_error("LINUX_SETCAP_SUDO_FAILED", "Failed to grant Linux TUN capabilities",
                                        tools.sudo.string(), grant_args, grant.error()));
    }
    if (!grant->exit_code || *grant->exit_code != 0) {
        // A timed-out grant is reported as a sudo failure, never as a missing tool.
        if (!grant->timed_out && is_capability_tool_missing(*grant)) {
            return fail(
                app_error("LINUX_SETCAP_NOT_AVAILABLE", k_tools_missing_message, binary_details(binary)));
        }
        return fail(command_error("LINUX_SETCAP_SUDO_FAILED",
                                  "Failed to grant Linux TUN capabilities via sudo.", tools.sudo.string(),
                                  grant_args, *grant));
    }

    // Only the capability names decide this second probe; its exit code is not checked.
    auto again = run_probe(tools, probe_args);
    if (!again) {
        return fail(std::move(again.error()));
    }
    if (command_has_required_capabilities(*again)) {
        return {};
    }
    return fail(app_error("LINUX_TUN_CAPABILITY_MISSING",
                          "Failed to grant required Linux TUN capabilities to sing-box binary.",
                          binary_details(binary)));
}

VoidResult ensure_linux_tun_capabilities_for_start(const std::filesystem::path& binary,
                                                   const CapabilityTools& tools) {
    // Function-local static: one record shared by every call in the process.
    static PassedChecks passed_probes;
    // A matching basis for this binary skips the probe entirely.
    if (const auto basis = probe_basis(binary, tools); basis && passed_probes.passed(binary, *basis)) {
        return {};
    }
    // The clock reading and the file identities on both sides of the call go to remember, together
    // with the basis read afterwards.
    const timespec began = check_clock_now();
    const auto before = file_identity(binary);
    auto ensured = ensure_linux_tun_capabilities(binary, tools);
    const auto after = file_identity(binary);
    const auto basis = probe_basis(binary, tools);
    if (ensured && before && after && basis) {
        // A grant changed the file: the next start probes once more before the outcome stands.
        passed_probes.remember(binary, *basis, *before, *after, began);
    } else {
        // Any failure, or an identity or basis that cannot be read, drops the entry so the next
        // start probes again.
        passed_probes.forget(binary);
    }
    return ensured;
}

} // namespace tamri
