#include "runtime/macos_runtime.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <glib.h>

#include "common/child_process.h"
#include "common/file_read.h"
#include "common/file_write.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/value_helpers.h"
#include "lib/vpn_services.h"
#include "runtime/control_api.h"
#include "runtime/linux_capabilities.h"
#include "runtime/local_runtime.h"
#include "runtime/traffic_totals.h"
#include "singbox/config_renderer.h"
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

json installed_files_value(const MacStartFiles& files) {
    return json{{"binarySha256", files.binary.sha256}, {"configSha256", files.config.sha256}};
}

Result<fs::path> installed_record_path(const App& app) {
    auto root = runtime_root_path(app);
    if (!root) {
        return fail(std::move(root.error()));
    }
    return *root / k_mac_installed_record_name;
}

bool installed_copies_match(const App& app, const MacStartFiles& files) {
    const auto record = installed_record_path(app);
    if (!record) {
        return false;
    }
    const auto text = read_data_file(*record, k_data_file_cap);
    const auto stored = text ? parse_json(*text) : std::nullopt;
    return stored && *stored == installed_files_value(files);
}

void remember_installed_copies(const App& app, const MacStartFiles& files) {
    const auto record = installed_record_path(app);
    if (!record) {
        return;
    }
    if (const int error = replace_file_durably(*record, dump_compact(installed_files_value(files)) + "\n");
        error != 0) {
        core_logger()->warn("[sing-box] Failed to record the installed macOS runtime files: {}",
                            errno_reason(error));
    }
}

struct FileRole {
    const char* key;
    const char* stage_name;
    const char* message;
};

constexpr FileRole k_script_role{
    "script", "mac_service.sh",
    "The macOS runtime script changed before root installed it; nothing was installed"};
constexpr FileRole k_binary_role{
    "binary", "sing-box", "The sing-box executable changed before root installed it; nothing was installed"};
constexpr FileRole k_config_role{
    "config", "config.json",
    "The sing-box configuration changed before root installed it; nothing was installed"};

// The staging folder's entry, expanded by the root shell.
std::string staged(const char* name) {
    return "\"$stage\"/" + quote_for_shell(name);
}

// When the root command stopped at a copy that did not match, the error names that file.
std::optional<AppError> changed_file_error(const std::string& stderr_text, const MacBootstrapInputs& inputs) {
    const auto at = stderr_text.find(k_mac_changed_marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::string_view rest =
        std::string_view(stderr_text).substr(at + std::strlen(k_mac_changed_marker));
    const std::pair<const FileRole*, const MacVerifiedFile*> roles[] = {
        {&k_script_role, &inputs.script},
        {&k_binary_role, inputs.binary ? &*inputs.binary : nullptr},
        {&k_config_role, inputs.config ? &*inputs.config : nullptr},
    };
    for (const auto& [role, file] : roles) {
        if (file != nullptr && rest.starts_with(role->key)) {
            return app_error("MAC_RUNTIME_FILE_CHANGED", role->message,
                             json{{"file", role->key},
                                  {"path", path_to_string(file->source)},
                                  {"expectedSha256", file->sha256}});
        }
    }
    return std::nullopt;
}

} // namespace

std::string mac_sha256_hex(std::string_view text) {
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()),
                                             text.size());
    std::string digest(hex);
    g_free(hex);
    return digest;
}

std::expected<ProcessOutput, std::error_code> PosixMacosSystem::run(const std::string& program,
                                                                    const std::vector<std::string>& args) {
    return run_to_completion(program, args);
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
    // "ALL" and capitalised words are keywords and aliases in sudoers, not user names.
    return !all_capitals;
}

std::vector<std::string> sudoers_dropin_lines(const std::string& user, const MacInstallLayout& layout,
                                              bool start) {
    std::string rule = user + "  ALL=(root) NOPASSWD: ";
    const std::string script = escape_sudoers_argument(layout.shell) + " " +
                               escape_sudoers_argument(path_to_string(layout.installed_script));
    if (start) {
        rule += script + " -m start -b " + escape_sudoers_argument(path_to_string(layout.installed_binary)) +
                " -c " + escape_sudoers_argument(path_to_string(layout.installed_config)) + ", ";
    }
    rule += script + " -m stop";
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

Result<std::string> mac_bootstrap_command(const std::string& mode, const MacBootstrapInputs& inputs) {
    const MacInstallLayout& layout = inputs.layout;
    const bool start = mode == "start";
    if (start && (!inputs.binary || !inputs.config)) {
        return fail(paths_required_error());
    }
    auto script_args = mac_script_command_args(
        layout.installed_script, mode, start ? std::optional(layout.installed_binary) : std::nullopt,
        start ? std::optional(layout.installed_config) : std::nullopt, layout.shell);
    if (!script_args) {
        return fail(std::move(script_args.error()));
    }
    std::vector<std::string> quoted_args;
    for (const std::string& arg : *script_args) {
        quoted_args.push_back(quote_for_shell(arg));
    }
    const std::string install = quote_for_shell(layout.install);
    const std::string owner = " -o root -g " + quote_for_shell(layout.group);
    // Fails, and says which file, unless the staged copy has the expected digest.
    const std::string verify = "verify() { local sum; sum=$(" + quote_for_shell(layout.shasum) +
                               " -a 256 < \"$1\") && [ \"${sum%% *}\" = \"$2\" ] || { printf '" +
                               k_mac_changed_marker + "%s\\n' \"$3\" >&2; return 1; }; }";
    std::vector<std::string> parts{
        "set -euo pipefail",
        "umask 077",
        install + " -d" + owner + " -m 755 " + quoted(layout.script_dir),
        "stage=$(" + quote_for_shell(layout.mktemp) + " -d " +
            quoted(layout.script_dir / ".bootstrap.XXXXXX") + ")",
        "trap " + quote_for_shell(quote_for_shell(layout.rm) + " -rf -- \"$stage\"") + " EXIT",
        verify,
    };
    std::vector<std::pair<const FileRole*, const MacVerifiedFile*>> files{{&k_script_role, &inputs.script}};
    if (start) {
        files.emplace_back(&k_binary_role, &*inputs.binary);
        files.emplace_back(&k_config_role, &*inputs.config);
    }
    for (const auto& [role, file] : files) {
        parts.push_back(install + owner + " -m 600 " + quoted(file->source) + " " + staged(role->stage_name));
        parts.push_back("verify " + staged(role->stage_name) + " " + quote_for_shell(file->sha256) + " " +
                        quote_for_shell(role->key));
    }
    std::string write_dropin = "printf '%s\\n'";
    for (const std::string& line : sudoers_dropin_lines(inputs.user, layout, start)) {
        write_dropin += " " + quote_for_shell(line);
    }
    parts.push_back(write_dropin + " > " + staged(k_mac_sudoers_stage_name));
    parts.push_back(quote_for_shell(layout.visudo) + " -c -f " + staged(k_mac_sudoers_stage_name));
    parts.push_back(install + owner + " -m 755 " + staged(k_script_role.stage_name) + " " +
                    quoted(layout.installed_script));
    if (start) {
        parts.push_back(install + owner + " -m 755 " + staged(k_binary_role.stage_name) + " " +
                        quoted(layout.installed_binary));
        parts.push_back(install + owner + " -m 600 " + staged(k_config_role.stage_name) + " " +
                        quoted(layout.installed_config));
    }
    parts.push_back(install + " -d" + owner + " -m 755 " + quoted(layout.sudoers_dir));
    parts.push_back(install + owner + " -m 440 " + staged(k_mac_sudoers_stage_name) + " " +
                    quoted(layout.sudoers_dropin));
    parts.push_back(joined(quoted_args, " "));
    return joined(parts, " && ");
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
    const bool start = mode == "start";
    auto script_args = mac_script_command_args(
        layout.installed_script, mode, start ? std::optional(layout.installed_binary) : std::nullopt,
        start ? std::optional(layout.installed_config) : std::nullopt, layout.shell);
    if (!script_args) {
        return fail(std::move(script_args.error()));
    }
    std::vector<std::string> args{"-n"};
    args.insert(args.end(), script_args->begin(), script_args->end());
    auto finished = system.run(layout.sudo, args);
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
    for (const fs::path& folder : {layout.script_dir, layout.sudoers_dir}) {
        if (auto safe = check_mac_install_folder(folder); !safe) {
            return safe;
        }
    }
    MacBootstrapInputs inputs{layout, *user, MacVerifiedFile{*resource_script, system.script_sha256()},
                              std::nullopt, std::nullopt};
    if (mode == "start") {
        inputs.binary = files->binary;
        inputs.config = files->config;
    }
    auto command = mac_bootstrap_command(mode, inputs);
    if (!command) {
        return fail(std::move(command.error()));
    }
    const std::vector<std::string> args{"-e", mac_bootstrap_applescript(*command)};
    auto finished = system.run(k_mac_osascript, args);
    if (!finished) {
        return fail(command_spawn_error("SUDO_PROMPT_BOOTSTRAP_FAILED",
                                        "Failed to run macOS privileged bootstrap command", k_mac_osascript,
                                        args, finished.error()));
    }
    if (finished->exit_code != 0) {
        if (auto changed = changed_file_error(finished->stderr_bytes, inputs)) {
            return fail(std::move(*changed));
        }
        return fail(command_error("SUDO_PROMPT_BOOTSTRAP_FAILED", "macOS privileged runtime command failed",
                                  k_mac_osascript, args, *finished));
    }
    return {};
}

MacStartFilesSource default_mac_start_files_source() {
    return [](App& app, const RuntimeStartInputs& inputs,
              const PreparedRuntimeStart& prepared) -> Result<MacStartFiles> {
        const PlatformNames names = current_platform_names();
        const auto platform_key = platform_key_for(names.os, names.arch);
        if (!platform_key) {
            return fail(unsupported_platform_error(names));
        }
        // The preparation checked the executable against this digest already; root checks
        // its own copy against it again.
        const auto binary_digest = published_digest(*platform_key, app.settings);
        if (!binary_digest) {
            return fail(app_error("SINGBOX_BINARY_DOWNLOAD_FAILED",
                                  "No published digest of the sing-box executable for this platform",
                                  json{{"platform", std::string(*platform_key)}}));
        }
        // The digest of the text as rendered: a file swapped after it was written must not
        // become the root-owned copy.
        auto text = config_renderer(app).render_config_from_state(app, inputs.login_data, inputs.settings,
                                                                  inputs.selection);
        if (!text) {
            return fail(std::move(text.error()));
        }
        if (!*text) {
            return fail(app_error("SINGBOX_CONFIG_NOT_FOUND",
                                  "Missing sing-box runtime config and no login cache available"));
        }
        return MacStartFiles{{prepared.binary_path, *binary_digest},
                             {prepared.config.config_path, mac_sha256_hex(**text)}};
    };
}

MacosRuntimePlatform::MacosRuntimePlatform(MacosSystemPort& system, RuntimeFilesPreparer prepare,
                                           MacStartFilesSource files)
    : m_system(system), m_prepare(std::move(prepare)), m_files(std::move(files)) {
    if (!m_prepare) {
        m_prepare = default_runtime_files_preparer();
    }
    if (!m_files) {
        m_files = default_mac_start_files_source();
    }
}
ExistingRuntime MacosRuntimePlatform::find_existing_runtime(App& app,
                                                            const std::shared_ptr<HttpClient>& http) {
    return is_control_api_reachable(app, http) ? ExistingRuntime::reachable : ExistingRuntime::none;
}

VoidResult MacosRuntimePlatform::end_unusable_runtime(App&) {
    return {};
}

bool MacosRuntimePlatform::runtime_running(App& app, const std::shared_ptr<HttpClient>& http) {
    return is_control_api_reachable(app, http);
}

VoidResult MacosRuntimePlatform::start_inner(App& app, const std::shared_ptr<HttpClient>& http,
                                             const RuntimeStartInputs& inputs) {
    auto prepared = m_prepare(app, *http, inputs);
    if (!prepared) {
        return fail(std::move(prepared.error()));
    }
    take_up_prepared_configuration(app, prepared->config, app.state.runtime_generation.load());
    auto files = m_files(app, inputs, *prepared);
    if (!files) {
        return fail(std::move(files.error()));
    }
    const fs::path& binary = prepared->binary_path;
    const fs::path& config = prepared->config.config_path;
    bool started = false;
    if (installed_copies_match(app, *files)) {
        auto quiet = run_macos_runtime_noninteractive(m_system, "start");
        if (!quiet) {
            return fail(std::move(quiet.error()));
        }
        started = *quiet;
    }
    if (!started) {
        if (auto bootstrapped = run_macos_runtime_with_sudo(m_system, "start", *files); !bootstrapped) {
            return bootstrapped;
        }
        remember_installed_copies(app, *files);
    }
    if (auto ready = wait_for_control_api_ready(app, http); !ready) {
        return ready;
    }
    app.state.runtime_active.exchange(true);
    set_vpn_status_with_connected_at_ms(app, "connected", std::nullopt, 0);
    core_logger()->info("[sing-box] macOS privileged TUN runtime started profile={} binary={} config={}",
                        inputs.profile_id, path_to_string(binary), path_to_string(config));
    spawn_apply_selectors_after_start(app, http);
    return {};
}

Result<json> MacosRuntimePlatform::stop_inner(App& app, const std::shared_ptr<HttpClient>&) {
    set_vpn_status_with_connected_at_ms(app, "connected", disconnecting_status_text(app), std::nullopt);
    auto quiet = run_macos_runtime_noninteractive(m_system, "stop");
    if (!quiet) {
        return fail(std::move(quiet.error()));
    }
    if (!*quiet) {
        if (auto bootstrapped = run_macos_runtime_with_sudo(m_system, "stop", std::nullopt); !bootstrapped) {
            return fail(std::move(bootstrapped.error()));
        }
    }
    app.state.runtime_active.exchange(false);
    reset_traffic_snapshot(app.state);
    app.state.stop_requested.exchange(false);
    set_vpn_status_with_connected_at_ms(app, "disconnected", std::nullopt, std::nullopt);
    return current_vpn_status_value(app.state);
}

Result<json> MacosRuntimePlatform::sync_status(App& app, const std::shared_ptr<HttpClient>& http) {
    // No child is ever stored here, so the sync asks the control API alone.
    return sync_local_runtime_status(app, http);
}

void MacosRuntimePlatform::end_runtime_at_exit(App&) {}

} // namespace tamri
