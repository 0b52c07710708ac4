#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "runtime/macos/bootstrap_text.h"
#include "runtime/runtime_platform.h"
#include "singbox/downloads.h"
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
// The user's files can still change while the administrator prompt is open, so root trusts
// none of them: it pins each with a hard link in a folder of its own before it opens anything
// (a pipe, a device or a link is refused without an open that could wait), takes only a
// regular file and at most a bounded size, copies it there, checks the copy against a SHA-256
// that the prompted command line carries (fixed when the program was built for the script,
// the published one for the executable, the rendered text's for the configuration), and
// installs only copies that matched. Root writes the drop-in and two wrappers (start, stop)
// itself from text on that command line; the rule names the wrappers with no arguments at
// all, so nobody can split or add words. Root makes its folders itself and refuses one that
// exists and is not its own. Root's command runs in an empty environment, whatever the prompt
// hands on, and so does each wrapper's script, from "/", whatever sudo hands on of its
// caller; the start wrapper keeps root's cache file root's alone (owner-only, never a link).
// As its last step root writes the digests it installed into a record in its own folder; a
// start runs without a prompt only when that record names the files of this start. The
// configuration itself is the renderer's macOS render, rebuilt from an allow-list
// (singbox/root_config.h).
//
// The texts of the bootstrap (the root command, the drop-in, the wrappers, the record) are built
// apart, in bootstrap_text.h. The operating system's side (running a program, the login name,
// the resource folder, where things are installed) sits behind `MacosSystemPort`. Everything here
// blocks its task thread.
namespace tamri {

// What the operating system offers the macOS branch.
class MacosSystemPort {
public:
    virtual ~MacosSystemPort() = default;
    // Runs a program to completion with exactly `environment` ("NAME=value"), empty standard
    // input and both outputs captured; the error is why it could not be started.
    virtual std::expected<ProcessOutput, std::error_code>
    run(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& environment) = 0;
    // The login name of the effective user from the user database (never the environment).
    virtual std::optional<std::string> login_name() = 0;
    // The application's own resource folder (the bundle's Resources); empty when the program
    // runs outside a bundle.
    virtual std::filesystem::path resource_dir() = 0;
    // The SHA-256 of the runtime script this program was built with (lower-case hex).
    virtual std::string script_sha256() = 0;
    virtual MacInstallLayout layout() { return {}; }
    // The account that owns the listener a connection to the control port reached (the kernel's
    // socket tables); none when it cannot be told.
    virtual std::optional<unsigned> control_listener_owner(const ConnectionEnds& ends) = 0;
    // Whether `control_listener_owner` can tell an owner at all on this system. Without it no
    // control request could ever go out, so nothing is started that the client could not steer.
    virtual bool listener_owner_readable() = 0;
};

// The port over POSIX calls: child processes of our own, the user database, the bundle the
// running executable sits in, the script digest fixed at build time.
class PosixMacosSystem final : public MacosSystemPort {
public:
    std::expected<ProcessOutput, std::error_code> run(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& environment) override;
    std::optional<std::string> login_name() override;
    std::filesystem::path resource_dir() override;
    std::string script_sha256() override;
    std::optional<unsigned> control_listener_owner(const ConnectionEnds& ends) override;
    bool listener_owner_readable() override;
};

// Whether a control request may go out on this connection: root's sing-box is the only runtime
// there, so the listener must belong to root; anything else gets nothing, the secret least of
// all. The second form asks the running system.
bool mac_control_listener_is_root(MacosSystemPort& system, const ConnectionEnds& ends);
bool mac_control_listener_is_root(const ConnectionEnds& ends);

// The Resources folder of the bundle that holds this executable (".../X.app/Contents/MacOS/x"
// gives ".../X.app/Contents/Resources"); empty for an executable outside a bundle.
std::filesystem::path mac_bundle_resource_dir(const std::filesystem::path& executable);

// The script in the application's resources: macos/scripts or resources/macos/scripts under
// the resource folder; none without a resource folder. No other place is ever searched.
std::optional<std::filesystem::path> find_mac_runtime_script(const std::filesystem::path& resource_dir);

// Refuses ("MAC_INSTALL_FOLDER_UNSAFE") a folder to install into when it, or any folder above
// it once links are resolved, is not owned by root or can be written by a group or others
// (a sticky folder such as /tmp is safe: others cannot move root's entries there). A folder
// that does not exist yet is judged by the folders above it.
VoidResult check_mac_install_folder(const std::filesystem::path& folder);

// `sudo -n` with the installed wrapper of the mode; true when it exited 0.
Result<bool> run_macos_runtime_noninteractive(MacosSystemPort& system, const std::string& mode);

// The executable and configuration of a start with the digests that root checks them against.
using MacStartFiles = VerifiedStartFiles;

// The administrator bootstrap: installs the script, (for a start) the executable and
// configuration copies and the drop-in, and runs the script once, under one prompt.
VoidResult run_macos_runtime_with_sudo(MacosSystemPort& system, const std::string& mode,
                                       const std::optional<MacStartFiles>& files);

// Whether root's record names exactly the files of this start: the record must be a regular
// file owned by root that no one else can write, in a folder that is root's alone.
bool mac_installed_copies_match(MacosSystemPort& system, const MacStartFiles& files);

// The digests root checks a start's files against.
using MacStartFilesSource = StartFilesSource;

// SHA-256 of a text, lower-case hex.
inline std::string mac_sha256_hex(std::string_view text) {
    return sha256_hex(text);
}

// macOS: sing-box as root under the installed runtime script. No child process is kept, so
// the control API alone tells whether a runtime runs. Where the system cannot tell the owner
// of the control port's listener (macOS in this build), a start fails at once with
// "MAC_RUNTIME_UNSUPPORTED", before any prompt, and a stop runs only the quiet stop wrapper:
// root's sing-box would run with no way to steer it.
class MacosRuntimePlatform final : public RuntimePlatform {
public:
    MacosRuntimePlatform(MacosSystemPort& system, RuntimeFilesPreparer prepare = {},
                         MacStartFilesSource files = {});

    ExistingRuntime find_existing_runtime(App& app, const std::shared_ptr<HttpClient>& http) override;
    VoidResult sync_adopted_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                                    std::uint64_t generation) override;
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
    MacStartFilesSource m_files;
};

} // namespace tamri
