#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "lib/app.h"
#include "runtime/runtime_platform.h"
#include "singbox/start_preparation.h"

// The macOS branch of the runtime: sing-box runs as root under a root-owned runtime script,
// installed once with the administrator's approval together with a sudoers drop-in that lets
// this account run the script without a password afterwards.
//
// The drop-in names only root-owned files: the bootstrap installs the sing-box executable and
// the configuration into the script's root-owned folder, and the rule names those copies. A
// rule naming the files in the user's data folder would let any process of the user swap them
// and run code as root without a password. A start whose executable or configuration differs
// from the installed copies therefore goes through the bootstrap again.
//
// The operating system's side (running a program, the login name, the temporary folder) sits
// behind `MacosSystemPort`. Everything here blocks its task thread.
namespace tamri {

inline constexpr const char* k_mac_script_file_name = "mac_service.sh";
inline constexpr const char* k_mac_script_dir = "/usr/local/libexec/zuf";
inline constexpr const char* k_mac_installed_script = "/usr/local/libexec/zuf/mac_service.sh";
inline constexpr const char* k_mac_installed_binary = "/usr/local/libexec/zuf/sing-box";
inline constexpr const char* k_mac_installed_config = "/usr/local/libexec/zuf/config.json";
inline constexpr const char* k_mac_sudoers_dir = "/etc/sudoers.d";
inline constexpr const char* k_mac_sudoers_dropin = "/etc/sudoers.d/zuf-vpn";
inline constexpr const char* k_mac_sudoers_temp_name = "zuf-vpn.sudoers";
inline constexpr const char* k_mac_temp_prefix = "zuf-vpn-";
inline constexpr const char* k_mac_shell = "/bin/bash";
inline constexpr const char* k_mac_sudo = "/usr/bin/sudo";
inline constexpr const char* k_mac_install = "/usr/bin/install";
inline constexpr const char* k_mac_visudo = "/usr/sbin/visudo";
inline constexpr const char* k_mac_osascript = "/usr/bin/osascript";
inline constexpr const char* k_mac_prompt = "VPN TUN";

// What the operating system offers the macOS branch.
class MacosSystemPort {
public:
    virtual ~MacosSystemPort() = default;
    // Runs a program to completion with empty standard input and both outputs captured; the
    // error is why it could not be started.
    virtual std::expected<ProcessOutput, std::error_code> run(const std::string& program,
                                                              const std::vector<std::string>& args) = 0;
    // The login name of the effective user from the user database (never the environment).
    virtual std::optional<std::string> login_name() = 0;
    // The system's temporary folder.
    virtual std::filesystem::path temp_root() = 0;
    // The application's source folder as fixed when the program was built; one of the places
    // the runtime script is looked for.
    virtual std::filesystem::path build_source_dir() = 0;
};

// The port over POSIX calls: child processes of our own, the user database, $TMPDIR.
class PosixMacosSystem final : public MacosSystemPort {
public:
    std::expected<ProcessOutput, std::error_code> run(const std::string& program,
                                                      const std::vector<std::string>& args) override;
    std::optional<std::string> login_name() override;
    std::filesystem::path temp_root() override;
    std::filesystem::path build_source_dir() override;
};

// "/bin/bash", the script, "-m", the mode; "start" adds "-b" binary "-c" configuration and
// fails with "VALIDATION_ERROR" without both. Other modes pass unchanged.
Result<std::vector<std::string>>
mac_script_command_args(const std::filesystem::path& script, const std::string& mode,
                        const std::optional<std::filesystem::path>& binary_path,
                        const std::optional<std::filesystem::path>& config_path);

// A path as a sudoers command argument: a backslash before each space, comma, colon, equals
// sign and backslash.
std::string escape_sudoers_argument(std::string_view text);

// Whether a login name can stand as the user of a sudoers rule: a letter or "_" first, then
// letters, digits, "_", "." or "-", at most 32 in all; never "ALL" or an all-capitals word,
// which sudoers reads as an alias.
bool is_valid_sudoers_user(std::string_view name);

// The three lines of the drop-in, each ended by a line feed. With both paths the rule allows
// the start with exactly those paths and the stop; without them the stop alone.
std::string sudoers_dropin_text(const std::string& user,
                                const std::optional<std::filesystem::path>& binary_path,
                                const std::optional<std::filesystem::path>& config_path);

// The inputs of one bootstrap command.
struct MacBootstrapPaths {
    std::filesystem::path resource_script;
    std::filesystem::path temp_sudoers;
    // For a start: the user's executable and configuration, installed as root-owned copies.
    std::optional<std::filesystem::path> binary_source;
    std::optional<std::filesystem::path> config_source;
};

// The parts joined by " && ", each program and path quoted for the shell: folder and script
// install, (for a start) the executable and configuration copies, the sudoers folder, the
// drop-in check, its install, and the runtime script's own command line.
Result<std::string> mac_bootstrap_command(const std::string& mode, const MacBootstrapPaths& paths);

// Backslashes doubled first, then a backslash before each double quote.
std::string escape_applescript_string(std::string_view text);

// do shell script "<command>" with administrator privileges with prompt "VPN TUN"
std::string mac_bootstrap_applescript(const std::string& bootstrap_command);

// The first of the script's candidate places that exists: the resource folder's
// macos/scripts and resources/macos/scripts (with a resource folder), the source tree's
// resources/macos/scripts, then resources/macos/scripts under the working folder.
std::optional<std::filesystem::path> find_mac_runtime_script(const std::filesystem::path& resource_dir,
                                                             const std::filesystem::path& source_dir);

// `sudo -n` with the installed script and the root-owned copies; true when it exited 0.
Result<bool> run_macos_runtime_noninteractive(MacosSystemPort& system, const std::string& mode);

// The administrator bootstrap: installs the script, (for a start) the executable and
// configuration copies and the drop-in, and runs the script once, under one prompt.
VoidResult run_macos_runtime_with_sudo(const App& app, MacosSystemPort& system, const std::string& mode,
                                       const std::optional<std::filesystem::path>& binary_path,
                                       const std::optional<std::filesystem::path>& config_path);

// The digests of the executable and configuration that the last bootstrap installed as
// root-owned copies, kept beside the configuration. A start whose files match them runs
// without a prompt; any other start installs them again under the prompt. A record changed by
// hand can only cost a prompt or start the copies already installed, never run other files.
inline constexpr const char* k_mac_installed_record_name = "macos-installed.json";

// macOS: sing-box as root under the installed runtime script. No child process is kept, so
// the control API alone tells whether a runtime runs.
class MacosRuntimePlatform final : public RuntimePlatform {
public:
    MacosRuntimePlatform(MacosSystemPort& system, RuntimeFilesPreparer prepare = {});

    ExistingRuntime find_existing_runtime(App& app, const std::shared_ptr<HttpClient>& http) override;
    VoidResult end_unusable_runtime(App& app) override;
    bool runtime_running(App& app, const std::shared_ptr<HttpClient>& http) override;
    VoidResult start_inner(App& app, const std::shared_ptr<HttpClient>& http,
                           const RuntimeStartInputs& inputs) override;
    Result<json> stop_inner(App& app, const std::shared_ptr<HttpClient>& http) override;
    Result<json> sync_status(App& app, const std::shared_ptr<HttpClient>& http) override;
    void end_runtime_at_exit(App& app) override;

private:
    MacosSystemPort& m_system;
    RuntimeFilesPreparer m_prepare;
};

} // namespace tamri
