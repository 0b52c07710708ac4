#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "runtime/runtime_platform.h"
#include "singbox/downloads.h"

// The texts of the macOS bootstrap (macos_runtime.h says what it does and why): the script's
// command line, the sudoers drop-in, the root command with its wrappers and record, and the
// prompt's script, and what the root command's error output says it refused. Pure: they are
// built and checked on any system.
namespace tamri {

inline constexpr const char* k_mac_script_file_name = "mac_service.sh";
inline constexpr const char* k_mac_sudoers_stage_name = "zuf-vpn.sudoers";
inline constexpr const char* k_mac_osascript = "/usr/bin/osascript";
inline constexpr const char* k_mac_prompt = "VPN TUN";
// The line the root command writes to standard error when a copy does not match its digest,
// followed by the file's role ("script", "binary", "config").
inline constexpr const char* k_mac_changed_marker = "zuf-vpn-bootstrap: changed: ";
// The same for a source that is no regular file, or larger than the bound, and for a folder
// that exists and is not root's (followed by its path).
inline constexpr const char* k_mac_not_regular_marker = "zuf-vpn-bootstrap: not a regular file: ";
inline constexpr const char* k_mac_too_large_marker = "zuf-vpn-bootstrap: too large: ";
inline constexpr const char* k_mac_unsafe_folder_marker = "zuf-vpn-bootstrap: unsafe folder: ";
// A regular source that root cannot link into its staging folder (another volume).
inline constexpr const char* k_mac_not_linkable_marker = "zuf-vpn-bootstrap: not linkable: ";
// The environment of every program the macOS branch runs, and the only variable root's
// command starts from.
inline constexpr const char* k_mac_fixed_path = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

// Where the runtime is installed and which programs install it; the defaults are macOS's.
struct MacInstallLayout {
    std::filesystem::path script_dir = "/usr/local/libexec/zuf";
    std::filesystem::path installed_script = "/usr/local/libexec/zuf/mac_service.sh";
    std::filesystem::path installed_binary = "/usr/local/libexec/zuf/sing-box";
    std::filesystem::path installed_config = "/usr/local/libexec/zuf/config.json";
    // What sudo runs: each calls the script with its exact arguments and takes none.
    std::filesystem::path start_wrapper = "/usr/local/libexec/zuf/start";
    std::filesystem::path stop_wrapper = "/usr/local/libexec/zuf/stop";
    // The digests of what the last complete bootstrap installed, written by root.
    std::filesystem::path installed_record = "/usr/local/libexec/zuf/installed.json";
    // Root's sing-box keeps its cache file here (the renderer's macOS cache path).
    std::filesystem::path cache_file = "/usr/local/libexec/zuf/cache.db";
    std::filesystem::path sudoers_dir = "/etc/sudoers.d";
    std::filesystem::path sudoers_dropin = "/etc/sudoers.d/zuf-vpn";
    std::string group = "wheel";
    std::string shell = "/bin/bash";
    std::string sudo = "/usr/bin/sudo";
    std::string install = "/usr/bin/install";
    std::string visudo = "/usr/sbin/visudo";
    std::string shasum = "/usr/bin/shasum";
    std::string mktemp = "/usr/bin/mktemp";
    std::string rm = "/bin/rm";
    std::string mkdir = "/bin/mkdir";
    std::string head = "/usr/bin/head";
    std::string env = "/usr/bin/env";
    std::string ln = "/bin/ln";
    std::string chmod = "/bin/chmod";
    // The largest source root copies (the executable's download cap).
    std::uint64_t source_cap_bytes = k_binary_max_bytes;
};

// "VALIDATION_ERROR" "sing-box binary path and config path are required".
AppError mac_paths_required_error();

// "/bin/bash", the script, "-m", the mode; "start" adds "-b" binary "-c" configuration and
// fails with "VALIDATION_ERROR" without both. Other modes pass unchanged.
Result<std::vector<std::string>>
mac_script_command_args(const std::filesystem::path& script, const std::string& mode,
                        const std::optional<std::filesystem::path>& binary_path,
                        const std::optional<std::filesystem::path>& config_path,
                        const std::string& shell = "/bin/bash");

// A path as a sudoers command argument: a backslash before each space, comma, colon, equals
// sign and backslash.
std::string escape_sudoers_argument(std::string_view text);

// Whether a login name can stand as the user of a sudoers rule: a letter or "_" first, then
// letters, digits, "_", "." or "-", at most 32 in all; never "ALL" or an all-capitals word,
// which sudoers reads as an alias, nor one of sudoers' reserved words ("Defaults",
// "Host_Alias", ...) in any case.
bool is_valid_sudoers_user(std::string_view name);

// The three lines of the drop-in. With a start the rule allows the start wrapper and the stop
// wrapper, each without arguments; otherwise the stop wrapper alone.
std::vector<std::string> sudoers_dropin_lines(const std::string& user, const MacInstallLayout& layout,
                                              bool start);
// The lines, each ended by a line feed.
std::string sudoers_dropin_text(const std::string& user, const MacInstallLayout& layout, bool start);

// A file that root copies, checks and installs.
using MacVerifiedFile = VerifiedFile;

// The inputs of one bootstrap command.
struct MacBootstrapInputs {
    MacInstallLayout layout;
    std::string user;
    MacVerifiedFile script;
    // For a start: the user's executable and configuration.
    std::optional<MacVerifiedFile> binary;
    std::optional<MacVerifiedFile> config;
    // Folders above the install folders that did not exist when they were checked, top first;
    // root makes them like the install folders.
    std::vector<std::filesystem::path> missing_parents;
};

// The record root writes last: {"binarySha256", "configSha256", "scriptSha256"} for a start,
// {"scriptSha256"} for a stop, compact, one line.
std::string mac_installed_record_text(const MacBootstrapInputs& inputs);

// The root command: "/usr/bin/env -i PATH=... /bin/bash -c" and the chain as one quoted word,
// so that the prompted shell runs nothing but env by its absolute path. The chain's parts are
// joined by " && ", each program, path and text quoted for the shell: the script folder, made
// by root or refused when it exists and is not root's, and a root-only staging folder in it
// (removed on every exit); each source hard-linked there first and refused unless the link
// is a regular file, then opened once, refused when it is larger than the bound, copied and
// checked against its digest (a
// refusal writes its marker and stops the chain before anything is installed); the drop-in
// and the wrappers written there, the drop-in checked with `visudo -c -f`; then the old record
// removed, the installs (script, wrappers, the executable and configuration for a start, the
// drop-in), the wrapper's own run, and the new record.
Result<std::string> mac_bootstrap_command(const std::string& mode, const MacBootstrapInputs& inputs);

// Backslashes doubled first, then a backslash before each double quote.
std::string escape_applescript_string(std::string_view text);

// do shell script "<command>" with administrator privileges with prompt "VPN TUN"
std::string mac_bootstrap_applescript(const std::string& bootstrap_command);

// When the root command refused a source or a folder, what its error output says: which and
// why ("MAC_INSTALL_FOLDER_UNSAFE", "MAC_RUNTIME_FILE_CHANGED", "MAC_RUNTIME_FILE_REFUSED"); none
// for any other failure.
std::optional<AppError> mac_bootstrap_refusal(const std::string& stderr_text,
                                              const MacBootstrapInputs& inputs);

} // namespace tamri
