#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/settings.h"
#include "common/error.h"
#include "lib/kernel/connection_mode.h"
#include "lib/kernel/running_config.h"
#include "singbox/dns_detours.h"
#include "singbox/outbound_list.h"
#include "singbox/outbounds.h"
#include "singbox/root_config.h"

// The renderer: one region template, the account's plans and nodes, the settings and the
// selection become the sing-box configuration the client starts. Pure and synchronous: it
// reads and writes no file, takes no lock, logs nothing and keeps no state, so two renders
// may run at once on any threads.
namespace tamri {

using json = nlohmann::json;

// The platform names the inbound rules know.
inline constexpr std::string_view k_platform_linux = "linux";
inline constexpr std::string_view k_platform_windows = "win32";
inline constexpr std::string_view k_platform_macos = "darwin";

// Root's own folder on macOS, where root's sing-box keeps its cache file.
inline constexpr std::string_view k_macos_privileged_runtime_dir = "/usr/local/libexec/zuf";

// The control-API address written when no override is given.
inline constexpr std::string_view k_default_control_api_address = "127.0.0.1:16756";

// The inputs of one render that come neither from the account nor from the settings.
struct RenderOptions {
    // The application data directory; sing-box's cache file lives below it.
    std::filesystem::path app_data_dir;
    // "linux" in this build; "win32" and "darwin" select those platforms' inbound rules, any
    // other text none.
    std::string platform;
    // Trimmed and not blank when present.
    std::optional<std::string> control_api_address;
    // Trimmed and not blank when present; none leaves the configuration without a secret.
    std::optional<std::string> control_api_secret;
    // The current UTC year; only Shadowsocks-2022 keys depend on it.
    std::int32_t current_year = 0;
    // The build setting shared with the provider's Shadowsocks-2022 servers.
    std::string ss2022_key_material;
    // macOS: root's folder, which holds the cache file of root's sing-box.
    std::filesystem::path macos_privileged_runtime_dir = k_macos_privileged_runtime_dir;
    // Whether a new link of this machine gets IPv6; without it sing-box cannot give its TUN
    // link an IPv6 address, and nothing of IPv6 can leave: TUN inbounds then carry none.
    bool tun_ipv6 = true;
};

// The facts of one render.
struct RenderedRuntimeConfig {
    // The chosen plan's "sid" as a finite number, truncated; none otherwise.
    std::optional<std::int64_t> plan_id;
    // Pretty-printed at a two-space indent, keys in ascending byte order, one final line feed.
    std::string config_text;
    // "mainland-china", "russia", "iran" or "other".
    std::string region_key;
    // The trimmed secure DNS setting; none when blank.
    std::optional<std::string> secure_dns;
    // The node chosen for the selectors, whether or not it got an outbound: the selection's
    // own, else the smallest id among the nodes that got an outbound (else the smallest id).
    std::optional<std::string> selected_node_id;
    std::string_view ad_block = "off"; // "on" or "off"
    std::string_view privacy = "off";  // "on" or "off"
    // The JSON-object entries of the chosen plan's "node" array.
    std::size_t node_count = 0;
    ConnectionMode mode = ConnectionMode::smart;
    // The chosen plan's nodes that got no outbound, in the order they were tried.
    std::vector<SkippedNode> skipped_nodes;
    // Whether the selected node is the selection's own, not the fallback of a selection that
    // names no node of the plan.
    bool selected_node_from_selection = false;
    // Whether a node outbound carries the selected node's tag.
    bool selected_node_built = false;
    // What the selectors that follow the node ("selectorMain" in split and global mode,
    // "selectorOther" in global mode) were given for it: `selected_node_id` when
    // `selected_node_built`, else "direct". The node a running configuration's selectors hold.
    std::string selector_node = "direct";
    // The tags of the node outbounds, in ascending byte order.
    std::vector<std::string> node_tags;
    // Their nodes' names and countries, by tag.
    std::map<std::string, RenderedNodeLabel, std::less<>> node_labels;
    // Whether the configuration has an "auto" outbound.
    bool has_auto = false;
    // What the allow-list left out: of the template on Linux, of the whole configuration that
    // root or the VPN service runs on "darwin" and "win32".
    std::vector<DroppedMember> dropped_members;
    // DNS servers that names of proxied traffic go to but that no node can reach (the
    // system's resolver, DHCP, a private address): they stay direct.
    std::vector<DirectDnsServer> direct_dns_servers;
    // Whether the platform's inbound rules found (or, on macOS, made) a TUN inbound.
    bool has_tun_inbound = false;
    // Whether one of them takes the machine's routes ("auto_route").
    bool tun_takes_routes = false;
    // The control-API secret written into the configuration; none when none was.
    std::optional<std::string> control_api_secret;
    // Linux: whether the template has more than one, which would share the client's one link
    // name and routing.
    bool several_tun_inbounds = false;

    // What a sing-box started on this configuration serves.
    RunningConfiguration running_configuration() const;

    // The skip of the selected node, when no outbound was built for it.
    const SkippedNode* selected_node_skip() const;
};

// None when the login data offers no plan (its "packages" holds no object); then nothing else
// is looked at. Fails with "SINGBOX_TEMPLATE_INVALID" when the template's root is no object,
// and with the secure DNS errors when the setting cannot be used. The template is not changed.
Result<std::optional<RenderedRuntimeConfig>>
render_runtime_config_from_template(const json& login_data, const Settings& settings,
                                    const UserSelection& selection, const json& template_document,
                                    const RenderOptions& options);

} // namespace tamri
