#include "runtime/macos_runtime.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

#include <glib.h>

#include "common/child_process.h"
#include "common/file_write.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/value_helpers.h"
#include "lib/vpn_services.h"
#include "runtime/control_api.h"
#include "runtime/linux_capabilities.h"
#include "runtime/local_runtime.h"
#include "runtime/traffic_totals.h"
#include "singbox/downloads.h"
#include "singbox/runtime_layout.h"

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

bool has_both(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
    return a.has_value() && b.has_value();
}

std::string errno_reason(int error) {
    return std::strerror(error);
}

// Writes the drop-in into the owner-only temporary folder; never through a link, never over
// an existing file.
VoidResult write_new_file(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const auto failure = [&](int error) {
        return fail(app_error("SUDO_PROMPT_BOOTSTRAP_FAILED", "Failed to write macOS sudoers bootstrap file",
                              json{{"path", path_to_string(path)}, {"reason", errno_reason(error)}}));
    };
    if (fd < 0) {
        return failure(errno);
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            return failure(error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        return failure(errno);
    }
    return {};
}

std::optional<std::string> file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()),
                                             text.size());
    std::string digest(hex);
    g_free(hex);
    return digest;
}

json installed_files_value(const fs::path& binary, const fs::path& config) {
    const auto binary_digest = file_sha256(binary);
    const auto config_digest = file_sha256(config);
    if (!binary_digest || !config_digest) {
        return nullptr;
    }
    return json{{"binarySha256", *binary_digest}, {"configSha256", *config_digest}};
}

Result<fs::path> installed_record_path(const App& app) {
    auto root = runtime_root_path(app);
    if (!root) {
        return fail(std::move(root.error()));
    }
    return *root / k_mac_installed_record_name;
}

bool installed_copies_match(const App& app, const fs::path& binary, const fs::path& config) {
    const auto record = installed_record_path(app);
    const json current = installed_files_value(binary, config);
    if (!record || current.is_null()) {
        return false;
    }
    std::ifstream in(*record, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const auto stored = parse_json(text.str());
    return stored && *stored == current;
}

void remember_installed_copies(const App& app, const fs::path& binary, const fs::path& config) {
    const auto record = installed_record_path(app);
    const json current = installed_files_value(binary, config);
    if (!record || current.is_null()) {
        return;
    }
    if (const int error = replace_file_durably(*record, dump_compact(current) + "\n"); error != 0) {
        core_logger()->warn("[sing-box] Failed to record the installed macOS runtime files: {}",
                            errno_reason(error));
    }
}

} // namespace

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

fs::path PosixMacosSystem::temp_root() {
    std::error_code error;
    const fs::path root = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : root;
}

fs::path PosixMacosSystem::build_source_dir() {
    return TAMRI_CORE_SOURCE_DIR;
}

Result<std::vector<std::string>> mac_script_command_args(const fs::path& script, const std::string& mode,
                                                         const std::optional<fs::path>& binary_path,
                                                         const std::optional<fs::path>& config_path) {
    std::vector<std::string> args{k_mac_shell, path_to_string(script), "-m", mode};
    if (mode == "start") {
        if (!has_both(binary_path, config_path)) {
            return fail(app_error("VALIDATION_ERROR", "sing-box binary path and config path are required"));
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

std::string sudoers_dropin_text(const std::string& user, const std::optional<fs::path>& binary_path,
                                const std::optional<fs::path>& config_path) {
    std::string rule = user + "  ALL=(root) NOPASSWD: ";
    const std::string script =
        std::string(k_mac_shell) + " " + escape_sudoers_argument(k_mac_installed_script);
    if (has_both(binary_path, config_path)) {
        rule += script + " -m start -b " + escape_sudoers_argument(path_to_string(*binary_path)) + " -c " +
                escape_sudoers_argument(path_to_string(*config_path)) + ", ";
    }
    rule += script + " -m stop";
    return "# This file is managed by Tamri.\n"
           "# It allows password-less sing-box TUN runtime control for the current account.\n" +
           rule + "\n";
}

Result<std::string> mac_bootstrap_command(const std::string& mode, const MacBootstrapPaths& paths) {
    const bool start = mode == "start";
    std::optional<fs::path> binary;
    std::optional<fs::path> config;
    if (start) {
        if (!has_both(paths.binary_source, paths.config_source)) {
            return fail(app_error("VALIDATION_ERROR", "sing-box binary path and config path are required"));
        }
        binary = fs::path(k_mac_installed_binary);
        config = fs::path(k_mac_installed_config);
    }
    auto script_args = mac_script_command_args(k_mac_installed_script, mode, binary, config);
    if (!script_args) {
        return fail(std::move(script_args.error()));
    }
    std::vector<std::string> quoted_args;
    for (const std::string& arg : *script_args) {
        quoted_args.push_back(quote_for_shell(arg));
    }
    const std::string install = quote_for_shell(k_mac_install);
    std::vector<std::string> parts{
        "set -euo pipefail",
        install + " -d -o root -g wheel -m 755 " + quote_for_shell(k_mac_script_dir),
        install + " -o root -g wheel -m 755 " + quoted(paths.resource_script) + " " +
            quote_for_shell(k_mac_installed_script),
    };
    if (start) {
        parts.push_back(install + " -o root -g wheel -m 755 " + quoted(*paths.binary_source) + " " +
                        quote_for_shell(k_mac_installed_binary));
        parts.push_back(install + " -o root -g wheel -m 600 " + quoted(*paths.config_source) + " " +
                        quote_for_shell(k_mac_installed_config));
    }
    parts.push_back(install + " -d -o root -g wheel -m 755 " + quote_for_shell(k_mac_sudoers_dir));
    parts.push_back(quote_for_shell(k_mac_visudo) + " -c -f " + quoted(paths.temp_sudoers));
    parts.push_back(install + " -o root -g wheel -m 440 " + quoted(paths.temp_sudoers) + " " +
                    quote_for_shell(k_mac_sudoers_dropin));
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

std::optional<fs::path> find_mac_runtime_script(const fs::path& resource_dir, const fs::path& source_dir) {
    std::vector<fs::path> candidates;
    if (!resource_dir.empty()) {
        candidates.push_back(resource_dir / "macos" / "scripts" / k_mac_script_file_name);
        candidates.push_back(resource_dir / "resources" / "macos" / "scripts" / k_mac_script_file_name);
    }
    if (!source_dir.empty()) {
        candidates.push_back(source_dir / "../resources/macos/scripts" / k_mac_script_file_name);
    }
    candidates.push_back(fs::path("resources/macos/scripts") / k_mac_script_file_name);
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        const fs::file_status status = fs::status(candidate, error);
        if (!error && fs::exists(status)) {
            return candidate;
        }
    }
    return std::nullopt;
}

Result<bool> run_macos_runtime_noninteractive(MacosSystemPort& system, const std::string& mode) {
    const bool start = mode == "start";
    auto script_args = mac_script_command_args(
        k_mac_installed_script, mode, start ? std::optional<fs::path>(k_mac_installed_binary) : std::nullopt,
        start ? std::optional<fs::path>(k_mac_installed_config) : std::nullopt);
    if (!script_args) {
        return fail(std::move(script_args.error()));
    }
    std::vector<std::string> args{"-n"};
    args.insert(args.end(), script_args->begin(), script_args->end());
    auto finished = system.run(k_mac_sudo, args);
    if (!finished) {
        return fail(command_spawn_error("PRIVILEGED_COMMAND_FAILED", "Failed to execute command", k_mac_sudo,
                                        args, finished.error()));
    }
    return finished->exit_code == 0;
}

VoidResult run_macos_runtime_with_sudo(const App& app, MacosSystemPort& system, const std::string& mode,
                                       const std::optional<fs::path>& binary_path,
                                       const std::optional<fs::path>& config_path) {
    const auto resource_script = find_mac_runtime_script(app.paths.resource_dir, system.build_source_dir());
    if (!resource_script) {
        return fail(app_error("MAC_RUNTIME_SCRIPT_NOT_FOUND", "Cannot locate macOS runtime setup script"));
    }

    // An owner-only folder of an unguessable name: another local user cannot plant or swap
    // the drop-in between its check and its install.
    std::string pattern = path_to_string(system.temp_root() / (std::string(k_mac_temp_prefix) + "XXXXXX"));
    std::error_code ignored;
    fs::create_directories(system.temp_root(), ignored);
    if (::mkdtemp(pattern.data()) == nullptr) {
        const int error = errno;
        return fail(app_error("SUDO_PROMPT_BOOTSTRAP_FAILED",
                              "Failed to prepare macOS privileged bootstrap temp directory",
                              json{{"path", pattern}, {"reason", errno_reason(error)}}));
    }
    const fs::path temp_dir = pattern;
    const fs::path temp_sudoers = temp_dir / k_mac_sudoers_temp_name;

    const auto user = system.login_name();
    if (!user || !is_valid_sudoers_user(*user)) {
        return fail(
            app_error("SUDOERS_USER_INVALID", "Current macOS username is not valid for sudoers rule"));
    }
    const bool start = mode == "start";
    const std::optional<fs::path> rule_binary =
        start ? std::optional<fs::path>(k_mac_installed_binary) : std::nullopt;
    const std::optional<fs::path> rule_config =
        start ? std::optional<fs::path>(k_mac_installed_config) : std::nullopt;
    if (start && !has_both(binary_path, config_path)) {
        return fail(app_error("VALIDATION_ERROR", "sing-box binary path and config path are required"));
    }
    if (auto written = write_new_file(temp_sudoers, sudoers_dropin_text(*user, rule_binary, rule_config));
        !written) {
        return fail(std::move(written.error()));
    }
    auto command = mac_bootstrap_command(
        mode, MacBootstrapPaths{*resource_script, temp_sudoers, binary_path, config_path});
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
    fs::remove_all(temp_dir, ignored);
    if (finished->exit_code != 0) {
        return fail(command_error("SUDO_PROMPT_BOOTSTRAP_FAILED", "macOS privileged runtime command failed",
                                  k_mac_osascript, args, *finished));
    }
    return {};
}

MacosRuntimePlatform::MacosRuntimePlatform(MacosSystemPort& system, RuntimeFilesPreparer prepare)
    : m_system(system), m_prepare(std::move(prepare)) {
    if (!m_prepare) {
        m_prepare = default_runtime_files_preparer();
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
    const fs::path& binary = prepared->binary_path;
    const fs::path& config = prepared->config.config_path;
    bool started = false;
    if (installed_copies_match(app, binary, config)) {
        auto quiet = run_macos_runtime_noninteractive(m_system, "start");
        if (!quiet) {
            return fail(std::move(quiet.error()));
        }
        started = *quiet;
    }
    if (!started) {
        if (auto bootstrapped = run_macos_runtime_with_sudo(app, m_system, "start", binary, config);
            !bootstrapped) {
            return bootstrapped;
        }
        remember_installed_copies(app, binary, config);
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
        if (auto bootstrapped =
                run_macos_runtime_with_sudo(app, m_system, "stop", std::nullopt, std::nullopt);
            !bootstrapped) {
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
