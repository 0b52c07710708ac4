#include "runtime/macos_runtime.h"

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
#include "runtime/control_listener.h"
#include "runtime/linux_capabilities.h"
#include "runtime/local_runtime.h"
#include "runtime/selector_switch.h"
#include "runtime/vpn_status.h"
#include "singbox/downloads.h"
#include "singbox/runtime_layout.h"

#ifndef TAMRI_MAC_SCRIPT_SHA256
#define TAMRI_MAC_SCRIPT_SHA256 ""
#endif

namespace tamri {

namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += parts[i];
    }
    return out;
}

std::string quoted(const fs::path& path) {
    return quote_for_shell(path_to_string(path));
}

std::string errno_reason(int error) {
    return std::strerror(error);
}

AppError paths_required_error() {
    return app_error("VALIDATION_ERROR", "sing-box binary path and config path are required");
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
    std::rewind(file);
    char buffer[8192];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    return text;
}

struct FileRole {
    const char* key;
    const char* stage_name;
    // What the file is, in messages.
    const char* what;
};

constexpr FileRole k_script_role{"script", "mac_service.sh", "macOS runtime script"};
constexpr FileRole k_binary_role{"binary", "sing-box", "sing-box executable"};
constexpr FileRole k_config_role{"config", "config.json", "sing-box configuration"};

constexpr const char* k_start_wrapper_stage_name = "start";
constexpr const char* k_stop_wrapper_stage_name = "stop";
constexpr const char* k_record_stage_name = "installed.json";

// The staging folder's entry, expanded by the root shell.
std::string staged(const char* name) {
    return "\"$stage\"/" + quote_for_shell(name);
}

// The text after `marker` on its line of the root command's error output; none without it.
std::optional<std::string> marked(const std::string& stderr_text, const char* marker) {
    const auto at = stderr_text.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::string rest = stderr_text.substr(at + std::strlen(marker));
    return rest.substr(0, rest.find('\n'));
}

// When the root command refused a source or a folder, the error says which and why.
std::optional<AppError> bootstrap_refusal(const std::string& stderr_text, const MacBootstrapInputs& inputs) {
    if (auto folder = marked(stderr_text, k_mac_unsafe_folder_marker)) {
        return app_error("MAC_INSTALL_FOLDER_UNSAFE",
                         "Refusing to install the macOS runtime under " + *folder +
                             ": it exists and is not root's own folder",
                         json{{"path", *folder}, {"reason", "it exists and is not root's own folder"}});
    }
    const struct {
        const char* marker;
        const char* code;
        std::string message_end;
    } refusals[] = {
        {k_mac_changed_marker, "MAC_RUNTIME_FILE_CHANGED", " changed before root installed it"},
        {k_mac_not_regular_marker, "MAC_RUNTIME_FILE_REFUSED", " is not a regular file"},
        {k_mac_not_linkable_marker, "MAC_RUNTIME_FILE_REFUSED",
         " cannot be linked into root's folder (it must be on the same volume)"},
        {k_mac_too_large_marker, "MAC_RUNTIME_FILE_REFUSED",
         " is larger than " + std::to_string(inputs.layout.source_cap_bytes) + " bytes"},
    };
    const std::pair<const FileRole*, const MacVerifiedFile*> roles[] = {
        {&k_script_role, &inputs.script},
        {&k_binary_role, inputs.binary ? &*inputs.binary : nullptr},
        {&k_config_role, inputs.config ? &*inputs.config : nullptr},
    };
    for (const auto& refusal : refusals) {
        const auto role_key = marked(stderr_text, refusal.marker);
        for (const auto& [role, file] : roles) {
            if (role_key && file != nullptr && *role_key == role->key) {
                return app_error(refusal.code,
                                 "The " + std::string(role->what) + refusal.message_end +
                                     "; nothing was installed",
                                 json{{"file", role->key},
                                      {"path", path_to_string(file->source)},
                                      {"expectedSha256", file->sha256}});
            }
        }
    }
    return std::nullopt;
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
    return listening_socket_owner(tcp.value_or(""), tcp6.value_or(""), ends);
#endif
}

} // namespace

bool mac_control_listener_is_root(MacosSystemPort& system, const ConnectionEnds& ends) {
    // A connection that the server has not accepted yet can move between the kernel's lists
    // while the table is read: one more look before it counts as unknown.
    std::optional<unsigned> owner;
    for (int attempt = 0; attempt < 2 && !owner; ++attempt) {
        owner = system.control_listener_owner(ends);
    }
    return owner == 0u;
}

bool mac_control_listener_is_root(const ConnectionEnds& ends) {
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
    const std::unique_ptr<std::FILE, decltype(closer)> out(std::tmpfile(), closer);
    const std::unique_ptr<std::FILE, decltype(closer)> err(std::tmpfile(), closer);
    if (!out || !err) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    SpawnRequest request{program, args, environment};
    request.standard_output = ChildOutput::file;
    request.standard_error = ChildOutput::file;
    request.standard_output_file = ::fileno(out.get());
    request.standard_error_file = ::fileno(err.get());
    auto child = ChildProcess::spawn(request);
    if (!child) {
        return std::unexpected(child.error());
    }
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
    return false;
#else
    return true;
#endif
}

std::optional<std::string> PosixMacosSystem::login_name() {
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
    const fs::path executable = fs::canonical(buffer.c_str(), error);
#else
    const fs::path executable = fs::canonical("/proc/self/exe", error);
#endif
    return error ? fs::path() : mac_bundle_resource_dir(executable);
}

std::string PosixMacosSystem::script_sha256() {
    return TAMRI_MAC_SCRIPT_SHA256;
}

fs::path mac_bundle_resource_dir(const fs::path& executable) {
    const fs::path macos = executable.parent_path();
    const fs::path contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
        contents.parent_path().extension() != ".app") {
        return {};
    }
    return contents / "Resources";
}

Result<std::vector<std::string>> mac_script_command_args(const fs::path& script, const std::string& mode,
                                                         const std::optional<fs::path>& binary_path,
                                                         const std::optional<fs::path>& config_path,
                                                         const std::string& shell) {
    std::vector<std::string> args{shell, path_to_string(script), "-m", mode};
    if (mode == "start") {
        if (!binary_path || !config_path) {
            return fail(paths_required_error());
        }
        args.insert(args.end(), {"-b", path_to_string(*binary_path), "-c", path_to_string(*config_path)});
    }
    return args;
}

std::string escape_sudoers_argument(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' || c == ',' || c == ':' || c == '=' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

bool is_valid_sudoers_user(std::string_view name) {
    if (name.empty() || name.size() > 32) {
        return false;
    }
    const auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    const auto digit = [](char c) {
        return c >= '0' && c <= '9';
    };
    if (!letter(name.front()) && name.front() != '_') {
        return false;
    }
    bool all_capitals = true;
    for (char c : name) {
        if (!letter(c) && !digit(c) && c != '_' && c != '.' && c != '-') {
            return false;
        }
        if (!((c >= 'A' && c <= 'Z') || digit(c) || c == '_')) {
            all_capitals = false;
        }
    }
    if (all_capitals) {
        // "ALL" and capitalised words are keywords and aliases in sudoers, not user names.
        return false;
    }
    // Words that begin a sudoers line of their own kind (in any case, to be safe).
    for (const std::string_view reserved :
         {"Defaults", "User_Alias", "Runas_Alias", "Host_Alias", "Cmnd_Alias", "Cmd_Alias"}) {
        if (ascii_iequals(name, reserved)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> sudoers_dropin_lines(const std::string& user, const MacInstallLayout& layout,
                                              bool start) {
    // `""` allows the wrapper only without arguments: sudo matches a rule's arguments as one
    // joined text, so any rule with words in it would let the caller choose how they split.
    std::string rule = user + "  ALL=(root) NOPASSWD: ";
    if (start) {
        rule += escape_sudoers_argument(path_to_string(layout.start_wrapper)) + " \"\", ";
    }
    rule += escape_sudoers_argument(path_to_string(layout.stop_wrapper)) + " \"\"";
    return {"# This file is managed by Tamri.",
            "# It allows password-less sing-box TUN runtime control for the current account.", rule};
}

std::string sudoers_dropin_text(const std::string& user, const MacInstallLayout& layout, bool start) {
    std::string text;
    for (const std::string& line : sudoers_dropin_lines(user, layout, start)) {
        text += line + "\n";
    }
    return text;
}

std::string mac_installed_record_text(const MacBootstrapInputs& inputs) {
    json record{{"scriptSha256", inputs.script.sha256}};
    if (inputs.binary && inputs.config) {
        record["binarySha256"] = inputs.binary->sha256;
        record["configSha256"] = inputs.config->sha256;
    }
    return dump_compact(record);
}

Result<std::string> mac_bootstrap_command(const std::string& mode, const MacBootstrapInputs& inputs) {
    const MacInstallLayout& layout = inputs.layout;
    const bool start = mode == "start";
    if (start && (!inputs.binary || !inputs.config)) {
        return fail(paths_required_error());
    }
    const std::string install = quote_for_shell(layout.install);
    const std::string owner = " -o root -g " + quote_for_shell(layout.group);
    const std::string cap = std::to_string(layout.source_cap_bytes);
    const auto refuse = [](const char* marker, const char* subject) {
        return std::string("{ printf '") + marker + "%s\\n' " + subject + " >&2; return 1; }";
    };
    // Fails, and says which file, unless the staged copy has the expected digest.
    const std::string verify = "verify() { local sum; sum=$(" + quote_for_shell(layout.shasum) +
                               " -a 256 < \"$1\") && [ \"${sum%% *}\" = \"$2\" ] || " +
                               refuse(k_mac_changed_marker, "\"$3\"") + "; }";
    // Copies a source into the staging folder without ever opening the user's path: a hard
    // link pins the entry's file first (making one opens nothing, and a link's type cannot
    // change afterwards), so a pipe, a device or a symbolic link swapped in at any moment is
    // refused before anything could wait on it. Only the pinned regular file is opened, once,
    // and read to one byte past the bound, so that a larger file is refused instead of filling
    // the volume. Its content can still change; the digest check of the copy catches that.
    const std::string not_regular = refuse(k_mac_not_regular_marker, "\"$3\"");
    const std::string pinned = "\"$stage/$2.source\"";
    const std::string take = "take() { " + quote_for_shell(layout.ln) + " -P -- \"$1\" " + pinned +
                             " 2>/dev/null || { if [ -f \"$1\" ] && [ ! -L \"$1\" ]; then " +
                             refuse(k_mac_not_linkable_marker, "\"$3\"") + "; fi; " + not_regular +
                             "; }; if [ -L " + pinned + " ] || [ ! -f " + pinned + " ]; then " + not_regular +
                             "; fi; exec 3< " + pinned + " || return 1; " + quote_for_shell(layout.head) +
                             " -c " + std::to_string(layout.source_cap_bytes + 1) +
                             " <&3 > \"$stage/$2\" || return 1; exec 3<&-; " + quote_for_shell(layout.rm) +
                             " -f -- " + pinned + "; [ \"$(($(wc -c < \"$stage/$2\")))\" -le " + cap +
                             " ] || " + refuse(k_mac_too_large_marker, "\"$3\"") + "; }";
    // Makes a folder as root, or takes one that exists only when it is root's own and no link:
    // `mkdir` never follows a link planted where the folder should be.
    const std::string folder = "folder() { if " + quote_for_shell(layout.mkdir) +
                               " -m 755 \"$1\" 2>/dev/null; then :; elif [ -L \"$1\" ] || [ ! -d \"$1\" ] || "
                               "[ ! -O \"$1\" ]; then " +
                               refuse(k_mac_unsafe_folder_marker, "\"$1\"") + "; fi; " + install + " -d" +
                               owner + " -m 755 \"$1\"; }";
    std::vector<std::string> parts{"set -euo pipefail", "umask 077", folder, verify, take};
    for (const fs::path& dir : inputs.missing_parents) {
        parts.push_back("folder " + quoted(dir));
    }
    parts.push_back("folder " + quoted(layout.script_dir));
    parts.push_back("folder " + quoted(layout.sudoers_dir));
    parts.push_back("stage=$(" + quote_for_shell(layout.mktemp) + " -d " +
                    quoted(layout.script_dir / ".bootstrap.XXXXXX") + ")");
    parts.push_back("trap " + quote_for_shell(quote_for_shell(layout.rm) + " -rf -- \"$stage\"") + " EXIT");

    std::vector<std::pair<const FileRole*, const MacVerifiedFile*>> files{{&k_script_role, &inputs.script}};
    if (start) {
        files.emplace_back(&k_binary_role, &*inputs.binary);
        files.emplace_back(&k_config_role, &*inputs.config);
    }
    for (const auto& [role, file] : files) {
        parts.push_back("take " + quoted(file->source) + " " + quote_for_shell(role->stage_name) + " " +
                        quote_for_shell(role->key));
        parts.push_back("verify " + staged(role->stage_name) + " " + quote_for_shell(file->sha256) + " " +
                        quote_for_shell(role->key));
    }
    const auto write_lines = [&](const std::vector<std::string>& lines, const char* stage_name) {
        std::string text = "printf '%s\\n'";
        for (const std::string& line : lines) {
            text += " " + quote_for_shell(line);
        }
        parts.push_back(text + " > " + staged(stage_name));
    };
    write_lines(sudoers_dropin_lines(inputs.user, layout, start), k_mac_sudoers_stage_name);
    parts.push_back(quote_for_shell(layout.visudo) + " -c -f " + staged(k_mac_sudoers_stage_name));
    // Each wrapper runs the script with its own fixed arguments, and with nothing of its
    // caller: sudo hands on the caller's working folder, HOME and SUDO_UID, and its PATH too
    // when no secure_path is set (macOS's stock sudoers sets none), so a program that the
    // script or sing-box runs by name would be the caller's, run as root. The start wrapper
    // also keeps root's cache file root's alone: whatever else sits at its path (another
    // owner's file, a link, a folder) goes, and a new one is made owner-only.
    std::vector<std::pair<std::string, const char*>> wrappers{{"stop", k_stop_wrapper_stage_name}};
    if (start) {
        wrappers.insert(wrappers.begin(), {"start", k_start_wrapper_stage_name});
    }
    for (const auto& [wrapper_mode, stage_name] : wrappers) {
        auto script_args = TRY(mac_script_command_args(
            layout.installed_script, wrapper_mode,
            wrapper_mode == "start" ? std::optional(layout.installed_binary) : std::nullopt,
            wrapper_mode == "start" ? std::optional(layout.installed_config) : std::nullopt, layout.shell));
        std::vector<std::string> quoted_args;
        for (const std::string& arg : script_args) {
            quoted_args.push_back(quote_for_shell(arg));
        }
        std::vector<std::string> lines{"#!" + layout.shell, "cd / || exit 1", "umask 077"};
        if (wrapper_mode == "start") {
            lines.push_back("cache=" + quoted(layout.cache_file));
            lines.push_back("if [ -L \"$cache\" ] || { [ -e \"$cache\" ] && { [ ! -f \"$cache\" ] || [ ! -O "
                            "\"$cache\" ]; }; }; then " +
                            quote_for_shell(layout.rm) + " -rf -- \"$cache\" || exit 1; fi");
            lines.push_back("if [ -e \"$cache\" ]; then " + quote_for_shell(layout.chmod) +
                            " 600 \"$cache\" || exit 1; fi");
        }
        lines.push_back("exec " + quote_for_shell(layout.env) + " -i " + k_mac_fixed_path + " " +
                        joined(quoted_args, " "));
        write_lines(lines, stage_name);
    }
    // From here on the installed copies change: the old record would name copies that are no
    // longer there, so it goes before the first install, and the new one comes last.
    parts.push_back(quote_for_shell(layout.rm) + " -f -- " + quoted(layout.installed_record));
    parts.push_back(install + owner + " -m 755 " + staged(k_script_role.stage_name) + " " +
                    quoted(layout.installed_script));
    if (start) {
        parts.push_back(install + owner + " -m 755 " + staged(k_start_wrapper_stage_name) + " " +
                        quoted(layout.start_wrapper));
    }
    parts.push_back(install + owner + " -m 755 " + staged(k_stop_wrapper_stage_name) + " " +
                    quoted(layout.stop_wrapper));
    if (start) {
        parts.push_back(install + owner + " -m 755 " + staged(k_binary_role.stage_name) + " " +
                        quoted(layout.installed_binary));
        parts.push_back(install + owner + " -m 600 " + staged(k_config_role.stage_name) + " " +
                        quoted(layout.installed_config));
    }
    parts.push_back(install + owner + " -m 440 " + staged(k_mac_sudoers_stage_name) + " " +
                    quoted(layout.sudoers_dropin));
    parts.push_back(quoted(start ? layout.start_wrapper : layout.stop_wrapper));
    parts.push_back("printf '%s\\n' " + quote_for_shell(mac_installed_record_text(inputs)) + " > " +
                    staged(k_record_stage_name));
    parts.push_back(install + owner + " -m 644 " + staged(k_record_stage_name) + " " +
                    quoted(layout.installed_record));
    // The prompted shell runs env alone, by its absolute path; bash starts from nothing but the
    // fixed search path, so no variable or exported function of the user reaches the chain.
    return layout.env + " -i " + k_mac_fixed_path + " " + layout.shell + " -c " +
           quote_for_shell(joined(parts, " && "));
}

std::string escape_applescript_string(std::string_view text) {
    std::string doubled;
    for (char c : text) {
        doubled += c;
        if (c == '\\') {
            doubled += '\\';
        }
    }
    std::string out;
    for (char c : doubled) {
        if (c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string mac_bootstrap_applescript(const std::string& bootstrap_command) {
    return "do shell script \"" + escape_applescript_string(bootstrap_command) +
           "\" with administrator privileges with prompt \"" + k_mac_prompt + "\"";
}

std::optional<fs::path> find_mac_runtime_script(const fs::path& resource_dir) {
    if (resource_dir.empty()) {
        return std::nullopt;
    }
    for (const fs::path& candidate :
         {resource_dir / "macos" / "scripts" / k_mac_script_file_name,
          resource_dir / "resources" / "macos" / "scripts" / k_mac_script_file_name}) {
        std::error_code error;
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
    while (!fs::exists(fs::symlink_status(existing, error)) && existing.has_relative_path()) {
        existing = existing.parent_path();
    }
    const fs::path resolved = fs::canonical(existing, error);
    if (error) {
        return refused(existing, "it cannot be resolved (" + error.message() + ")");
    }
    fs::path at = resolved.root_path();
    std::vector<fs::path> chain{at};
    for (const fs::path& part : resolved.relative_path()) {
        at /= part;
        chain.push_back(at);
    }
    for (const fs::path& dir : chain) {
        struct stat info {};
        if (::lstat(dir.c_str(), &info) != 0) {
            return refused(dir, errno_reason(errno));
        }
        if (!S_ISDIR(info.st_mode)) {
            return refused(dir, "it is not a folder");
        }
        if (info.st_uid != 0) {
            return refused(dir, "it is not owned by root");
        }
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
    if (!user || !is_valid_sudoers_user(*user)) {
        return fail(
            app_error("SUDOERS_USER_INVALID", "Current macOS username is not valid for sudoers rule"));
    }
    if (mode == "start" && !files) {
        return fail(paths_required_error());
    }
    MacBootstrapInputs inputs{
        layout,       *user,        MacVerifiedFile{*resource_script, system.script_sha256()},
        std::nullopt, std::nullopt, {}};
    for (const fs::path& folder : {layout.script_dir, layout.sudoers_dir}) {
        TRY(check_mac_install_folder(folder));
        // Root makes the missing folders on the way itself, top first.
        std::vector<fs::path> missing;
        std::error_code error;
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
        if (auto refused = bootstrap_refusal(finished->stderr_bytes, inputs)) {
            return fail(std::move(*refused));
        }
        return fail(command_error("SUDO_PROMPT_BOOTSTRAP_FAILED", "macOS privileged runtime command failed",
                                  k_mac_osascript, args, *finished));
    }
    return {};
}

bool mac_installed_copies_match(MacosSystemPort& system, const MacStartFiles& files) {
    const MacInstallLayout layout = system.layout();
    if (!check_mac_install_folder(layout.script_dir)) {
        return false;
    }
    const auto text = read_root_owned_file(layout.installed_record, k_small_file_cap_bytes);
    if (!text) {
        return false;
    }
    const MacBootstrapInputs expected{layout,       "",           MacVerifiedFile{{}, system.script_sha256()},
                                      files.binary, files.config, {}};
    return *text == mac_installed_record_text(expected) + "\n";
}

MacosRuntimePlatform::MacosRuntimePlatform(MacosSystemPort& system, RuntimeFilesPreparer prepare,
                                           MacStartFilesSource files)
    : m_system(system), m_prepare(std::move(prepare)), m_files(std::move(files)) {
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

VoidResult MacosRuntimePlatform::end_unusable_runtime(App&) {
    return {};
}

bool MacosRuntimePlatform::runtime_running(App& app, const std::shared_ptr<HttpClient>& http) {
    return is_control_api_reachable(app, http);
}

VoidResult MacosRuntimePlatform::start_inner(App& app, const std::shared_ptr<HttpClient>& http,
                                             const RuntimeStartInputs& inputs) {
    if (!m_system.listener_owner_readable()) {
        return fail(app_error("MAC_RUNTIME_UNSUPPORTED",
                              "The macOS runtime cannot verify its control API listener in this build"));
    }
    auto prepared = TRY(m_prepare(app, *http, inputs));
    take_up_prepared_configuration(app, prepared.config, app.state.runtime_generation.load());
    auto files = TRY(m_files(app, inputs, prepared));
    const fs::path& binary = prepared.binary_path;
    const fs::path& config = prepared.config.config_path;
    bool started = false;
    if (mac_installed_copies_match(m_system, files)) {
        started = TRY(run_macos_runtime_noninteractive(m_system, "start"));
    }
    if (!started) {
        TRY(run_macos_runtime_with_sudo(m_system, "start", files));
    }
    TRY(wait_for_control_api_ready(app, http));
    app.state.runtime_active.exchange(true);
    set_vpn_status_with_connected_at_ms(app, VpnState::connected, std::nullopt, 0);
    core_logger()->info("[sing-box] macOS privileged TUN runtime started profile={} binary={} config={}",
                        inputs.profile_id, path_to_string(binary), path_to_string(config));
    spawn_apply_selectors_after_start(app, http);
    return {};
}

Result<json> MacosRuntimePlatform::stop_inner(App& app, const std::shared_ptr<HttpClient>&) {
    set_vpn_status_with_connected_at_ms(app, VpnState::connected, disconnecting_status_text(app),
                                        std::nullopt);
    auto quiet = TRY(run_macos_runtime_noninteractive(m_system, "stop"));
    // No start can have run here without a readable owner: the clean-up after a refused start,
    // and the stop at quit, must not ask for the administrator.
    if (!quiet && m_system.listener_owner_readable()) {
        TRY(run_macos_runtime_with_sudo(m_system, "stop", std::nullopt));
    }
    app.state.stop_requested.exchange(false);
    set_vpn_status_runtime_ended(app, VpnState::disconnected, std::nullopt);
    return current_vpn_status_value(app.state);
}

Result<json> MacosRuntimePlatform::sync_status(App& app, const std::shared_ptr<HttpClient>& http) {
    // No child is ever stored here, so the sync asks the control API alone.
    return sync_local_runtime_status(app, http);
}

void MacosRuntimePlatform::end_runtime_at_exit(App&) {}

} // namespace tamri
