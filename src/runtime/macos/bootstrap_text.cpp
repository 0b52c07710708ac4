#include "runtime/macos/bootstrap_text.h"

#include <cstring>

#include "common/json_util.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "runtime/shell_command.h"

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

} // namespace

AppError mac_paths_required_error() {
    return app_error("VALIDATION_ERROR", "sing-box binary path and config path are required");
}

std::optional<AppError> mac_bootstrap_refusal(const std::string& stderr_text,
                                              const MacBootstrapInputs& inputs) {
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

Result<std::vector<std::string>> mac_script_command_args(const fs::path& script, const std::string& mode,
                                                         const std::optional<fs::path>& binary_path,
                                                         const std::optional<fs::path>& config_path,
                                                         const std::string& shell) {
    std::vector<std::string> args{shell, path_to_string(script), "-m", mode};
    if (mode == "start") {
        if (!binary_path || !config_path) {
            return fail(mac_paths_required_error());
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
        return fail(mac_paths_required_error());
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

} // namespace tamri
