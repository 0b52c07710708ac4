/*
 * Starts and stops a sing-box runtime that runs as root on macOS, and runs the system calls it
 * needs: programs run with captured output, the login name, the bundle's resource folder and the
 * owner of the control port's listener. A start first checks that the listener's owner can be read
 * at all. It then prepares the files and compares root's installed record with this start's
 * digests. When they match it tries the installed wrapper through `sudo -n`; otherwise, or when
 * that run fails, it runs the prompted bootstrap through osascript. A stop tries the quiet wrapper
 * first. Both drive the shared VPN status and the `runtime_active` and `stop_requested` flags in
 * `app.state`.
 */
#include "runtime/macos/macos_runtime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "common/child_process.h"
#include "common/file_read.h"
#include "common/file_write.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "runtime/control_api.h"
#include "runtime/selector_switch.h"
#include "runtime/shell_command.h"
#include "runtime/vpn_status.h"
#include "singbox/downloads.h"
#include "singbox/runtime_layout.h"

// Off macOS (where the tests run this branch) the Linux socket tables stand in for the kernel's
// control-block list.
#include "runtime/socket_tables.h"

#ifndef TAMRI_MAC_SCRIPT_SHA256
#define TAMRI_MAC_SCRIPT_SHA256 ""
#endif

namespace tamri {

namespace {

namespace fs = std::filesystem;

std::string errno_reason(int error) {
    return std::strerror(error);
}

// The largest file the client reads here: root's record, the kernel's socket tables.
constexpr std::size_t k_small_file_cap_bytes = 4 * 1024 * 1024;

// Reads a file that only root can have written (read_data_file's checks, and root's alone
// to write); none for anything else.
std::optional<std::string> read_root_owned_file(const fs::path& path, std::size_t cap) {
    auto text = read_data_file(path, cap, FileWriter::root);
    return text ? std::optional(std::move(*text)) : std::nullopt;
}

// A file's whole content, for reading back a child's output.
std::string read_all(std::FILE* file) {
    std::string text;
    // The child wrote through a descriptor of this same file, so the read position may be
    // anywhere; rewind starts from the first byte and also clears any end-of-file flag.
    std::rewind(file);
    char buffer[8192];
    std::size_t got = 0;
    // fread returns 0 at end of file and on a read error alike, so an error ends the loop with
    // whatever was read up to then.
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    return text;
}

// The owner of the listener a connection reached, from the kernel's socket tables.
std::optional<unsigned> mac_socket_owner(const ConnectionEnds& ends) {
#if defined(__APPLE__)
    // The table is the kernel's TCP control-block list (sysctl "net.inet.tcp.pcblist_n", whose
    // socket records carry the owner's uid). Until that reader is written and proved on macOS,
    // no listener is trusted there, so the secret is never sent to an unknown one.
    (void)ends;
    return std::nullopt;
#else
    const auto tcp = read_root_owned_file("/proc/net/tcp", k_small_file_cap_bytes);
    const auto tcp6 = read_root_owned_file("/proc/net/tcp6", k_small_file_cap_bytes);
    // A table that is missing or refused by the root-owner check reads as empty text, so that
    // address family adds no record to the search.
    return listening_socket_owner(tcp.value_or(""), tcp6.value_or(""), ends);
#endif
}

} // namespace

bool mac_control_listener_is_root(MacosSystemPort& system, const ConnectionEnds& ends) {
    // A connection that the server has not accepted yet can move between the kernel's lists
    // while the table is read: one more look before it counts as unknown.
    std::optional<unsigned> owner;
    // At most two reads, and the second happens only when the first told no owner. For example, a
    // first nullopt followed by 501 gives owner 501, which is then refused.
    for (int attempt = 0; attempt < 2 && !owner; ++attempt) {
        owner = system.control_listener_owner(ends);
    }
    // An empty optional never equals 0, so an owner that cannot be told counts the same as a
    // foreign one.
    return owner == 0u;
}

bool mac_control_listener_is_root(const ConnectionEnds& ends) {
    // A function-local static is built once, on the first call, and is shared by every later call.
    static PosixMacosSystem system;
    return mac_control_listener_is_root(system, ends);
}

std::expected<ProcessOutput, std::error_code>
PosixMacosSystem::run(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment) {
    // The outputs go to unnamed files, read once the program has ended: no pipe to keep
    // drained while the prompt may stay open for a long time.
    const auto closer = [](std::FILE* file) {
        if (file != nullptr) {
            std::fclose(file);
        }
    };
    // tmpfile's files have no name and go away when closed. The closer skips null, so a failed
    // tmpfile is never passed to fclose.
    const std::unique_ptr<std::FILE, decltype(closer)> out(std::tmpfile(), closer);
    const std::unique_ptr<std::FILE, decltype(closer)> err(std::tmpfile(), closer);
    if (!out || !err) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    SpawnRequest request{program, args, environment};
    request.standard_output = ChildOutput::file;
    request.standard_error = ChildOutput::file;
    // Only the descriptors reach the child, and it writes straight into these files; nothing is
    // read until the child has been waited for.
    request.standard_output_file = ::fileno(out.get());
    request.standard_error_file = ::fileno(err.get());
    auto child = ChildProcess::spawn(request);
    if (!child) {
        return std::unexpected(child.error());
    }
    // Blocks until the child exits, which for osascript includes the whole time the administrator
    // prompt is open.
    auto status = (*child)->wait();
    if (!status) {
        return std::unexpected(status.error());
    }
    ProcessOutput output;
    output.exit_code = status->code;
    output.stdout_bytes = read_all(out.get());
    output.stderr_bytes = read_all(err.get());
    return output;
}

std::optional<unsigned> PosixMacosSystem::control_listener_owner(const ConnectionEnds& ends) {
    return mac_socket_owner(ends);
}

bool PosixMacosSystem::listener_owner_readable() {
#if defined(__APPLE__)
    // mac_socket_owner tells no owner on Apple, so this answer makes start_inner refuse before any
    // prompt.
    return false;
#else
    return true;
#endif
}

std::optional<std::string> PosixMacosSystem::login_name() {
    // The effective uid's entry from the user database, so the name does not come from USER or any
    // other variable.
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr || entry->pw_name == nullptr) {
        return std::nullopt;
    }
    return std::string(entry->pw_name);
}

fs::path PosixMacosSystem::resource_dir() {
    std::error_code error;
#if defined(__APPLE__)
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return {};
    }
    // c_str() stops at the terminating NUL that `size` counts. canonical resolves links, so a
    // linked launcher yields the path inside the real bundle.
    const fs::path executable = fs::canonical(buffer.c_str(), error);
#else
    const fs::path executable = fs::canonical("/proc/self/exe", error);
#endif
    // Any failure gives an empty path, which find_mac_runtime_script treats as no resource folder.
    return error ? fs::path() : mac_bundle_resource_dir(executable);
}

std::string PosixMacosSystem::script_sha256() {
    return TAMRI_MAC_SCRIPT_SHA256;
}

// Given "/Applications/X.app/Contents/MacOS/x", `macos` is ".../MacOS" and `contents` is
// ".../Contents", whose parent ends in ".app", so this gives
// "/Applications/X.app/Contents/Resources". Given "/usr/local/bin/x", it gives an empty path.
fs::path mac_bundle_resource_dir(const fs::path& executable) {
    const fs::path macos = executable.parent_path();
    const fs::path contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
        contents.parent_path().extension() != ".app") {
        return {};
    }
    return contents / "Resources";
}

std::optional<fs::path> find_mac_runtime_script(const fs::path& resource_dir) {
    if (resource_dir.empty()) {
        return std::nullopt;
    }
    // The candidates are tried in order, and the first that exists wins.
    for (const fs::path& candidate :
         {resource_dir / "macos" / "scripts" / k_mac_script_file_name,
          resource_dir / "resources" / "macos" / "scripts" / k_mac_script_file_name}) {
        std::error_code error;
        // status follows links, and any error counts as the file not being there.
        const fs::file_status status = fs::status(candidate, error);
        if (!error && fs::exists(status)) {
            return candidate;
        }
    }
    return std::nullopt;
}

VoidResult check_mac_install_folder(const fs::path& folder) {
    const auto refused = [&](const fs::path& at, const std::string& reason) {
        return fail(app_error(
            "MAC_INSTALL_FOLDER_UNSAFE",
            "Refusing to install the macOS runtime under " + path_to_string(at) + ": " + reason,
            json{{"folder", path_to_string(folder)}, {"path", path_to_string(at)}, {"reason", reason}}));
    };
    // The deepest folder that exists, with every link on its way resolved.
    fs::path existing = folder;
    std::error_code error;
    // Walks up past entries that do not exist; symlink_status counts a dangling link as existing.
    // Stops at the root, which has no relative path. For "/Library/A/B" where only B is missing,
    // this gives "/Library/A".
    while (!fs::exists(fs::symlink_status(existing, error)) && existing.has_relative_path()) {
        existing = existing.parent_path();
    }
    const fs::path resolved = fs::canonical(existing, error);
    if (error) {
        return refused(existing, "it cannot be resolved (" + error.message() + ")");
    }
    // Builds every prefix from the root down: "/Library/A" gives "/", "/Library" and "/Library/A".
    fs::path at = resolved.root_path();
    std::vector<fs::path> chain{at};
    for (const fs::path& part : resolved.relative_path()) {
        at /= part;
        chain.push_back(at);
    }
    for (const fs::path& dir : chain) {
        struct stat info {};
        // lstat does not follow links, so an entry that became a link after canonical reads as
        // "not a folder" and is refused.
        if (::lstat(dir.c_str(), &info) != 0) {
            return refused(dir, errno_reason(errno));
        }
        if (!S_ISDIR(info.st_mode)) {
            return refused(dir, "it is not a folder");
        }
        if (info.st_uid != 0) {
            return refused(dir, "it is not owned by root");
        }
        // Group write counts only when the group is not 0. A root folder with mode 1777 passes
        // because of the sticky bit, while 0775 with group 80 is refused.
        const bool others_write =
            (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0);
        if (others_write && (info.st_mode & S_ISVTX) == 0) {
            return refused(dir, "others can write to it");
        }
    }
    return {};
}

Result<bool> run_macos_runtime_noninteractive(MacosSystemPort& system, const std::string& mode) {
    const MacInstallLayout layout = system.layout();
    // Any mode other than start or stop runs nothing and reports false.
    if (mode != "start" && mode != "stop") {
        return false;
    }
    const std::vector<std::string> args{
        "-n", path_to_string(mode == "start" ? layout.start_wrapper : layout.stop_wrapper)};
    auto finished = system.run(layout.sudo, args, {k_mac_fixed_path});
    if (!finished) {
        return fail(command_spawn_error("PRIVILEGED_COMMAND_FAILED", "Failed to execute command", layout.sudo,
                                        args, finished.error()));
    }
    // A nonzero exit gives false rather than an error (no rule, a password needed, or the script
    // failing), so the caller can fall back to the prompted bootstrap.
    return finished->exit_code == 0;
}

VoidResult run_macos_runtime_with_sudo(MacosSystemPort& system, const std::string& mode,
                                       const std::optional<MacStartFiles>& files) {
    const MacInstallLayout layout = system.layout();
    const auto resource_script = find_mac_runtime_script(system.resource_dir());
    if (!resource_script) {
        return fail(app_error("MAC_RUNTIME_SCRIPT_NOT_FOUND", "Cannot locate macOS runtime setup script"));
    }
    const auto user = system.login_name();
    // The name goes into the drop-in's rule, so only a name that is_valid_sudoers_user accepts may
    // be used.
    if (!user || !is_valid_sudoers_user(*user)) {
        return fail(
            app_error("SUDOERS_USER_INVALID", "Current macOS username is not valid for sudoers rule"));
    }
    // A stop passes no files and installs only the script, the stop wrapper and the drop-in.
    if (mode == "start" && !files) {
        return fail(mac_paths_required_error());
    }
    MacBootstrapInputs inputs{
        layout,       *user,        MacVerifiedFile{*resource_script, system.script_sha256()},
        std::nullopt, std::nullopt, {}};
    for (const fs::path& folder : {layout.script_dir, layout.sudoers_dir}) {
        // An unsafe folder ends here with its refusal, before the administrator is asked for
        // anything.
        TRY(check_mac_install_folder(folder));
        // Root makes the missing folders on the way itself, top first.
        std::vector<fs::path> missing;
        std::error_code error;
        // Collects the missing ancestors, stopping at the first one that exists or at the root.
        // Inserting at the front keeps them top first: for "/a/b/c" where only "/a" exists,
        // `missing` is ["/a/b"].
        for (fs::path above = folder.parent_path();
             above.has_relative_path() && !fs::exists(fs::symlink_status(above, error));
             above = above.parent_path()) {
            missing.insert(missing.begin(), above);
        }
        inputs.missing_parents.insert(inputs.missing_parents.end(), missing.begin(), missing.end());
    }
    if (mode == "start") {
        inputs.binary = files->binary;
        inputs.config = files->config;
    }
    auto command = TRY(mac_bootstrap_command(mode, inputs));
    const std::vector<std::string> args{"-e", mac_bootstrap_applescript(command)};
    // The script runner gets nothing of the client's environment.
    auto finished = system.run(k_mac_osascript, args, {k_mac_fixed_path});
    if (!finished) {
        return fail(command_spawn_error("SUDO_PROMPT_BOOTSTRAP_FAILED",
                                        "Failed to run macOS privileged bootstrap command", k_mac_osascript,
                                        args, finished.error()));
    }
    if (finished->exit_code != 0) {
        // A marker line in the root command's error output becomes a specific refusal; any other
        // failure keeps osascript's output.
        if (auto refused = mac_bootstrap_refusal(finished->stderr_bytes, inputs)) {
            return fail(std::move(*refused));
        }
        return fail(command_error("SUDO_PROMPT_BOOTSTRAP_FAILED", "macOS privileged runtime command failed",
                                  k_mac_osascript, args, *finished));
    }
    return {};
}

bool mac_installed_copies_match(MacosSystemPort& system, const MacStartFiles& files) {
    const MacInstallLayout layout = system.layout();
    // A record in a folder that fails the ownership check is never read, so it cannot allow a
    // quiet start.
    if (!check_mac_install_folder(layout.script_dir)) {
        return false;
    }
    const auto text = read_root_owned_file(layout.installed_record, k_small_file_cap_bytes);
    if (!text) {
        return false;
    }
    // The record holds only digests, so the user and the script's source are left empty. The
    // bootstrap writes it with printf '%s\n', which is why a newline is added before comparing.
    const MacBootstrapInputs expected{layout,       "",           MacVerifiedFile{{}, system.script_sha256()},
                                      files.binary, files.config, {}};
    return *text == mac_installed_record_text(expected) + "\n";
}

MacosRuntimePlatform::MacosRuntimePlatform(MacosSystemPort& system, RuntimeFilesPreparer prepare,
                                           MacStartFilesSource files)
    : m_system(system), m_prepare(std::move(prepare)), m_files(std::move(files)) {
    // Empty function objects fall back to the default preparer and digest source.
    if (!m_prepare) {
        m_prepare = default_runtime_files_preparer();
    }
    if (!m_files) {
        m_files = default_start_files_source();
    }
}
ExistingRuntime MacosRuntimePlatform::find_existing_runtime(App& app,
                                                            const std::shared_ptr<HttpClient>& http) {
    switch (probe_control_api(app, http)) {
    case ControlApiProbe::reachable:
        return ExistingRuntime::reachable;
    case ControlApiProbe::foreign_listener:
        // Not root's sing-box: a start could not reach its own one there either.
        return ExistingRuntime::port_taken;
    case ControlApiProbe::unreachable:
        break;
    }
    return ExistingRuntime::none;
}

VoidResult MacosRuntimePlatform::sync_adopted_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                                                      std::uint64_t generation) {
    // Root's runtime runs the copy of the configuration written here, so the read-back is
    // against that one.
    const auto config = TRY(runtime_config_path(app));
    return sync_selectors_for_start(app, http, config, generation);
}

// No child is held, so there is nothing to end.
VoidResult MacosRuntimePlatform::end_unusable_runtime(App&) {
    return {};
}

bool MacosRuntimePlatform::runtime_running(App& app, const std::shared_ptr<HttpClient>& http) {
    return is_control_api_reachable(app, http);
}

VoidResult MacosRuntimePlatform::start_inner(App& app, const std::shared_ptr<HttpClient>& http,
                                             const RuntimeStartInputs& inputs) {
    // Refuses before anything is prepared, downloaded or prompted.
    if (!m_system.listener_owner_readable()) {
        return fail(app_error("MAC_RUNTIME_UNSUPPORTED",
                              "The macOS runtime cannot verify its control API listener in this build"));
    }
    auto prepared = TRY(m_prepare(app, *http, inputs));
    // The prepared configuration is taken up under the current runtime generation.
    take_up_prepared_configuration(app, prepared.config, app.state.runtime_generation.load());
    auto files = TRY(m_files(app, inputs, prepared));
    const fs::path& binary = prepared.binary_path;
    const fs::path& config = prepared.config.config_path;
    bool started = false;
    // A quiet start that exits nonzero leaves `started` false and falls through to the prompt. A
    // failure to spawn sudo ends the start through TRY.
    if (mac_installed_copies_match(m_system, files)) {
        started = TRY(run_macos_runtime_noninteractive(m_system, "start"));
    }
    if (!started) {
        TRY(run_macos_runtime_with_sudo(m_system, "start", files));
    }
    // The status turns to serving only after the control API answers.
    TRY(wait_for_control_api_ready(app, http));
    set_vpn_status_runtime_serving(app);
    core_logger()->info("[sing-box] macOS privileged TUN runtime started profile={} binary={} config={}",
                        inputs.profile_id, path_to_string(binary), path_to_string(config));
    // Selectors are applied after the start returns, not before it.
    spawn_apply_selectors_after_start(app, http);
    return {};
}

Result<json> MacosRuntimePlatform::stop_inner(App& app, const std::shared_ptr<HttpClient>&) {
    // The status shows stopping before either wrapper runs.
    set_vpn_status_stopping(app);
    auto quiet = TRY(run_macos_runtime_noninteractive(m_system, "stop"));
    // No start can have run here without a readable owner: the clean-up after a refused start,
    // and the stop at quit, must not ask for the administrator.
    if (!quiet && m_system.listener_owner_readable()) {
        TRY(run_macos_runtime_with_sudo(m_system, "stop", std::nullopt));
    }
    // The request flag is cleared before the status is marked ended.
    app.state.stop_requested.exchange(false);
    set_vpn_status_runtime_ended(app, VpnState::disconnected, std::nullopt);
    return current_vpn_status_value(app.state);
}

Result<json> MacosRuntimePlatform::sync_status(App& app, const std::shared_ptr<HttpClient>&) {
    // No child is ever stored here: what the sync of a stored child finds without one, an
    // active status ended.
    if (app.state.runtime_active.load()) {
        set_vpn_status_runtime_ended(app, VpnState::disconnected, std::nullopt);
    }
    return current_vpn_status_value(app.state);
}

// No child is held, so nothing is ended at exit, and root's runtime is left as it is.
void MacosRuntimePlatform::end_runtime_at_exit(App&) {}

} // namespace tamri
