#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/login_state.h"
#include "account/settings.h"
#include "common/error.h"
#include "lib/kernel/app.h"
#include "singbox/renderer.h"

// Rendering the configuration from the stored state and writing it where sing-box reads it:
// "config.json" under the runtime root, and one copy per selection under its "cache". All
// functions are synchronous, run on the caller's thread and may be called from any thread.
// Only regenerate_config_from_state writes; a VPN start (the only caller that writes) is
// serialised by the runtime's single-operation guard, while a render for comparison or a
// read may run beside it.
namespace tamri {

using json = nlohmann::json;

// The per-installation control-API secret, a JSON string in "secure-store.json".
inline constexpr const char* k_control_api_secret_key = "singbox.clashApi.secret";
inline constexpr const char* k_control_api_address_env = "SINGBOX_CLASH_API_EXTERNAL_CONTROLLER";
inline constexpr const char* k_control_api_secret_env = "SINGBOX_CLASH_API_SECRET";

// What writing the configuration gives: the render's facts with the two file paths in place
// of the text.
struct RuntimeConfigBuildResult {
    std::optional<std::int64_t> plan_id;
    // runtime root / "config.json"
    std::filesystem::path config_path;
    // runtime root / "cache" / cache_copy_file_name(...)
    std::filesystem::path cache_copy_path;
    std::string region_key;
    std::optional<std::string> secure_dns;
    std::string_view ad_block = "off";
    std::string_view privacy = "off";
    std::size_t node_count = 0;
    // The chosen plan's nodes that got no outbound (each already logged when it was refused).
    std::vector<SkippedNode> skipped_nodes;
    // What a sing-box started on this configuration serves (written beside it as well).
    RunningConfiguration running;
    // The node the render took because the selection names no node of the plan: the smallest
    // id among the nodes that got an outbound. The start stores it as the selection's node.
    std::optional<std::string> defaulted_node;

    bool operator==(const RuntimeConfigBuildResult&) const = default;
};

// "runtime-sid-{sid}-{region}-{adblock}-{privacy}-v2.json"; {sid} is "unknown" without a plan.
std::string cache_copy_file_name(std::optional<std::int64_t> plan_id, std::string_view region_key,
                                 std::string_view ad_block, std::string_view privacy);

// The render inputs besides the account and the settings: the data directory, the build's platform, the
// control-API address from SINGBOX_CLASH_API_EXTERNAL_CONTROLLER, the secret from
// SINGBOX_CLASH_API_SECRET or else the stored per-installation secret when there is one, the
// current UTC year and the Shadowsocks-2022 key material. For a privileged runtime the address
// is privileged_control_api_address and the secret only the stored one. Reads the store;
// writes nothing.
// IPv6 on Linux for this machine's new links (new_links_get_ipv6) is among them.
Result<RenderOptions> render_options(const App& app);

// Whether a link made now gets IPv6: not with `net.ipv6.conf.default.disable_ipv6` set, nor
// without the kernel's IPv6 (no "net/ipv6" under `proc_sys`). Reads /proc; any thread.
bool new_links_get_ipv6(const std::filesystem::path& proc_sys = "/proc/sys");

// Renders and writes "config.json" and its per-selection copy, each only when its text
// changed, through a temporary file and a rename, mode 0600. Creates the per-installation
// control-API secret first when there is neither a stored one nor an override. Logs one line
// per run, a warning per refused node and one when the selected node got no outbound. None
// when the login data offers no plan; then nothing is read or written. In split and global
// mode, a node the selection names in the chosen plan that got no outbound, or a plan none of
// whose nodes got one, fails with "SINGBOX_SELECTED_NODE_UNUSABLE" ("The selected node cannot
// be used: {reason}", {"nodeId"}) before anything is written; so does smart mode when no node
// got an outbound or the template has no "auto" group. A render without a TUN inbound fails
// with "SINGBOX_TEMPLATE_INVALID" ("Template has no TUN inbound"), also before anything is
// written. Also writes the running configuration beside "config.json".
Result<std::optional<RuntimeConfigBuildResult>> regenerate_config_from_state(const App& app,
                                                                             const json& login_data,
                                                                             const Settings& settings,
                                                                             const UserSelection& selection);

// The same render with all its facts; writes nothing, creates no secret and logs nothing.
Result<std::optional<RenderedRuntimeConfig>> render_from_state(const App& app, const json& login_data,
                                                               const Settings& settings,
                                                               const UserSelection& selection);

// Exactly the text regenerate_config_from_state would write for the same state; writes
// nothing, creates no secret and logs nothing (a render for comparison).
Result<std::optional<std::string>> render_config_from_state(const App& app, const json& login_data,
                                                            const Settings& settings,
                                                            const UserSelection& selection);

// The running configuration's file beside a configuration path.
std::filesystem::path running_config_path_for(const std::filesystem::path& config_path);

// Replaces the running configuration's file beside `config_path` (atomically: a reader or a
// crash sees the old or the new content), unless it already holds `running`.
VoidResult write_running_configuration(const std::filesystem::path& config_path,
                                       const RunningConfiguration& running);

// The running configuration written beside `config_path`, with the control-API secret of the
// configuration at `config_path`; none when the file is missing or unreadable as one.
Result<std::optional<RunningConfiguration>>
read_running_configuration(const std::filesystem::path& config_path);

// The text of "config.json", or none when it does not exist.
Result<std::optional<std::string>> read_current_runtime_config(const App& app);

// The secret the control-API client sends as its Bearer token: SINGBOX_CLASH_API_SECRET
// when set (never for a privileged runtime), else the stored per-installation secret, else
// none.
Result<std::optional<std::string>> control_api_secret(const App& app);

// The control address of a privileged runtime: "127.0.0.1:" and the client's own port.
std::string privileged_control_api_address(const App& app);

// The stored login data ("auth.login.cache") as stored, or none; reads only. The sign-in
// work's own cache reader replaces this where the password check matters.
Result<std::optional<json>> load_login_cache_for_render(const App& app);

} // namespace tamri
