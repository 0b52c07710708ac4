#include "singbox/config_write.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "account/store_file.h"
#include "common/file_read.h"
#include "common/file_write.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "singbox/runtime_layout.h"
#include "singbox/templates.h"

namespace tamri {

namespace {

namespace fs = std::filesystem;

constexpr const char* k_write_failed = "SINGBOX_CONFIG_WRITE_FAILED";
constexpr std::size_t k_secret_bytes = 32;

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

AppError write_failure(const char* message, const fs::path& path, int error) {
    return app_error(k_write_failed, message,
                     json{{"path", path_to_string(path)}, {"reason", errno_text(error)}});
}

bool offers_a_package(const json& login_data) {
    const json* packages = json_member(login_data, "packages");
    if (packages == nullptr || !packages->is_array()) {
        return false;
    }
    for (const auto& entry : *packages) {
        if (entry.is_object()) {
            return true;
        }
    }
    return false;
}

std::int32_t current_utc_year() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    return parts.tm_year + 1900;
}

Result<fs::path> secure_store_path(const App& app) {
    return app_data_file(app, k_secure_store_file);
}

// A stored secret counts only as a non-blank JSON string.
std::optional<std::string> usable_secret(const std::optional<json>& stored) {
    if (!stored) {
        return std::nullopt;
    }
    return trimmed_string(&*stored);
}

Result<std::optional<std::string>> stored_control_api_secret(const App& app) {
    auto path = TRY(secure_store_path(app));
    auto stored = TRY(get_store_json(path, k_control_api_secret_key));
    return usable_secret(stored);
}

std::optional<std::string> random_secret() {
    unsigned char bytes[k_secret_bytes];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof bytes);
    for (const unsigned char byte : bytes) {
        hex.push_back(k_hex[byte >> 4]);
        hex.push_back(k_hex[byte & 0x0f]);
    }
    return hex;
}

// Makes sure the installation has its control-API secret. The store's lock makes the check
// and the insert one step, so two racing starts agree on one secret; a stored value that is
// not a usable secret is replaced.
VoidResult ensure_control_api_secret(const App& app) {
    auto path = TRY(secure_store_path(app));
    const auto fresh = random_secret();
    if (!fresh) {
        return fail(app_error(k_write_failed, "Failed to create sing-box control API secret",
                              json{{"reason", errno_text(errno)}}));
    }
    auto stored = TRY(insert_store_json_if_absent(path, k_control_api_secret_key, json(*fresh)));
    if (usable_secret(stored)) {
        return {};
    }
    return set_store_json(path, k_control_api_secret_key, json(*fresh));
}

void log_refused_nodes(const RenderedRuntimeConfig& rendered) {
    for (const auto& skip : rendered.skipped_nodes) {
        // Nodes that merely lack data are common in account replies and say nothing new.
        if (skip.kind == NodeSkipKind::refused) {
            singbox_logger()->warn("[sing-box] Skipped node {}: {}", single_line(skip.id.value_or("")),
                                   skip.reason);
        }
    }
}

// The modes whose selectors carry the selected node.
bool mode_carries_node(ConnectionMode mode) {
    return mode == ConnectionMode::split || mode == ConnectionMode::global;
}

void log_skips(const RenderedRuntimeConfig& rendered) {
    log_refused_nodes(rendered);
    for (const auto& server : rendered.direct_dns_servers) {
        singbox_logger()->warn("[sing-box] DNS server {} stays direct ({}): no node can reach it",
                               single_line(server.tag), server.reason);
    }
    if (const SkippedNode* skip = rendered.selected_node_skip();
        skip != nullptr && mode_carries_node(rendered.mode)) {
        singbox_logger()->warn("[sing-box] The selected node {} was skipped ({}); its selectors use {}",
                               single_line(skip->id.value_or("")), skip->reason,
                               single_line(rendered.selector_node));
    }
}

AppError node_unusable(const RenderedRuntimeConfig& rendered, const std::string& reason) {
    return app_error(
        "SINGBOX_SELECTED_NODE_UNUSABLE", "The selected node cannot be used: " + reason,
        json{{"nodeId", rendered.selected_node_id ? json(*rendered.selected_node_id) : json(nullptr)}});
}

// Smart mode's selector serves the "auto" group, which holds the plan's nodes. Without a node
// that got an outbound, or without the group, the selector's default is "direct": every
// connection would leave outside the tunnel under "connected", so the start fails instead.
std::optional<AppError> smart_without_node(const RenderedRuntimeConfig& rendered) {
    if (rendered.mode != ConnectionMode::smart) {
        return std::nullopt;
    }
    if (rendered.node_tags.empty()) {
        return node_unusable(rendered, "no node of the plan can be used");
    }
    if (!rendered.has_auto) {
        return node_unusable(rendered, "the region template has no \"auto\" group");
    }
    return std::nullopt;
}

// In split and global mode the selectors carry the selected node. When the node the user chose
// got no outbound they would fall back to "direct" and send every connection outside the
// tunnel, so the start fails instead. A selection that names no node of the plan keeps the
// fallback node.
std::optional<AppError> unusable_selected_node(const RenderedRuntimeConfig& rendered) {
    if (auto smart = smart_without_node(rendered)) {
        return smart;
    }
    if (!mode_carries_node(rendered.mode) || rendered.selected_node_built) {
        return std::nullopt;
    }
    // A selection that names no node of the plan falls back to the smallest node with an
    // outbound; only a plan where no node got one is left here.
    const SkippedNode* skip = rendered.selected_node_skip();
    std::string reason = "no outbound was built";
    if (skip != nullptr && rendered.selected_node_from_selection) {
        reason = skip->reason;
    } else if (!rendered.selected_node_from_selection) {
        reason = "no node of the plan can be used";
    }
    return node_unusable(rendered, reason);
}

} // namespace

std::string cache_copy_file_name(std::optional<std::int64_t> plan_id, std::string_view region_key,
                                 std::string_view ad_block, std::string_view privacy) {
    const std::string sid = plan_id ? std::to_string(*plan_id) : std::string("unknown");
    return "runtime-sid-" + sid + "-" + std::string(region_key) + "-" + std::string(ad_block) + "-" +
           std::string(privacy) + "-v2.json";
}

Result<RenderOptions> render_options(const App& app) {
    TRY(runtime_root_path(app));
    RenderOptions options;
    options.app_data_dir = app.paths.data_dir;
    options.platform = app.settings.platform_name;
    options.control_api_address = app.settings.privileged_runtime
                                      ? std::optional(privileged_control_api_address(app))
                                      : env_non_empty(k_control_api_address_env);
    options.control_api_secret = TRY(control_api_secret(app));
    options.current_year = current_utc_year();
    options.ss2022_key_material = app.settings.ss2022_key_material;
    options.tun_ipv6 = options.platform != k_platform_linux || new_links_get_ipv6();
    return options;
}

bool new_links_get_ipv6(const std::filesystem::path& proc_sys) {
    std::error_code ignored;
    if (!std::filesystem::exists(proc_sys / "net/ipv6", ignored) && !ignored) {
        return false; // a kernel without IPv6
    }
    // Only a clear "1" takes the IPv6 address away: a TUN link without one would leave IPv6
    // on the machine's own routes wherever IPv6 works after all.
    const auto disabled = read_system_file(proc_sys / "net/ipv6/conf/default/disable_ipv6", 64);
    return !disabled || trim_ws(*disabled) != "1";
}

Result<std::optional<std::string>> control_api_secret(const App& app) {
    if (!app.settings.privileged_runtime) {
        if (auto override_secret = env_non_empty(k_control_api_secret_env)) {
            return override_secret;
        }
    }
    return stored_control_api_secret(app);
}

std::string privileged_control_api_address(const App& app) {
    return "127.0.0.1:" + std::to_string(app.settings.privileged_control_api_port);
}

Result<std::optional<json>> load_login_cache_for_render(const App& app) {
    auto path = TRY(secure_store_path(app));
    return get_store_json(path, k_login_cache_store_key);
}

namespace {

enum class SecretCreation { create_when_missing, read_only };

Result<std::optional<RenderedRuntimeConfig>> render_state(const App& app, const json& login_data,
                                                          const Settings& settings,
                                                          const UserSelection& selection,
                                                          SecretCreation secret_creation) {
    if (!offers_a_package(login_data)) {
        return std::optional<RenderedRuntimeConfig>();
    }
    auto region_template = TRY(read_template_for_region(app, to_text(settings.usage_region)));
    if (secret_creation == SecretCreation::create_when_missing &&
        (app.settings.privileged_runtime || !env_non_empty(k_control_api_secret_env))) {
        TRY(ensure_control_api_secret(app));
    }
    auto options = TRY(render_options(app));
    return render_runtime_config_from_template(login_data, settings, selection, region_template.document,
                                               options);
}

} // namespace

Result<std::optional<RenderedRuntimeConfig>> render_from_state(const App& app, const json& login_data,
                                                               const Settings& settings,
                                                               const UserSelection& selection) {
    return render_state(app, login_data, settings, selection, SecretCreation::read_only);
}

Result<std::optional<std::string>> render_config_from_state(const App& app, const json& login_data,
                                                            const Settings& settings,
                                                            const UserSelection& selection) {
    auto rendered = TRY(render_from_state(app, login_data, settings, selection));
    if (!rendered) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(rendered->config_text));
}

Result<std::optional<RuntimeConfigBuildResult>> regenerate_config_from_state(const App& app,
                                                                             const json& login_data,
                                                                             const Settings& settings,
                                                                             const UserSelection& selection) {
    auto rendered_or_none =
        TRY(render_state(app, login_data, settings, selection, SecretCreation::create_when_missing));
    if (!rendered_or_none) {
        return std::optional<RuntimeConfigBuildResult>();
    }
    RenderedRuntimeConfig& rendered = *rendered_or_none;
    // Without a TUN inbound sing-box would run and say nothing, while every connection of the
    // machine keeps its own routes outside the tunnel.
    if (!rendered.has_tun_inbound) {
        return fail(app_error("SINGBOX_TEMPLATE_INVALID", "Template has no TUN inbound"));
    }
    // A TUN inbound with "auto_route" off exists, but nothing is routed into it.
    if (!rendered.tun_takes_routes) {
        return fail(app_error("SINGBOX_TEMPLATE_INVALID", "Template TUN inbound routes no traffic"));
    }
    if (rendered.several_tun_inbounds) {
        return fail(app_error("SINGBOX_TEMPLATE_INVALID", "Template has more than one TUN inbound"));
    }
    if (auto unusable = unusable_selected_node(rendered)) {
        log_refused_nodes(rendered);
        return fail(std::move(*unusable));
    }

    auto root = TRY(runtime_root_path(app));
    const fs::path cache_dir = root / std::string(k_runtime_cache_dir_name);
    const fs::path cache_copy_path = cache_dir / cache_copy_file_name(rendered.plan_id, rendered.region_key,
                                                                      rendered.ad_block, rendered.privacy);
    auto config_path = TRY(runtime_config_path(app));

    // Without a "cache" directory there is no copy yet; anything else in its place fails below,
    // where the directory is made.
    std::error_code ec;
    std::optional<std::string> current_copy;
    if (fs::is_directory(cache_dir, ec)) {
        current_copy = TRY(read_if_exists(cache_copy_path));
    }
    auto current_config = TRY(read_if_exists(config_path));
    // Read before anything is written: a file at one of these names that cannot be read (a
    // FIFO, a link, a file far too large) fails the start and leaves every file as it was.
    RunningConfiguration running = rendered.running_configuration();
    TRY(read_if_exists(running_config_path_for(config_path)));
    const bool copy_changed = current_copy != rendered.config_text;
    const bool config_changed = current_config != rendered.config_text;

    // The files hold node credentials and the control-API secret: private directories, also
    // when an earlier download made them with wider permissions.
    if (const auto error = create_private_directories(cache_dir)) {
        return fail(
            write_failure("Failed to prepare sing-box config cache directory", cache_dir, error.value()));
    }
    const fs::path runtime_dir = config_path.parent_path();
    if (const auto error = create_private_directories(runtime_dir)) {
        return fail(
            write_failure("Failed to prepare sing-box runtime directory", runtime_dir, error.value()));
    }
    ::chmod(cache_dir.c_str(), 0700);
    ::chmod(runtime_dir.c_str(), 0700);
    if (copy_changed) {
        if (const int error = replace_file_durably(cache_copy_path, rendered.config_text); error != 0) {
            return fail(write_failure("Failed to write sing-box config cache", cache_copy_path, error));
        }
    }
    if (config_changed) {
        if (const int error = replace_file_durably(config_path, rendered.config_text); error != 0) {
            return fail(write_failure("Failed to write sing-box runtime config", config_path, error));
        }
    }
    // Written after "config.json", so that it never describes a configuration sing-box could
    // not have been given; a start reads it back only for the runtime it adopts.
    TRY(write_running_configuration(config_path, running));

    singbox_logger()->info("[sing-box] Generated runtime config: path={} mode={} node={}",
                           path_to_string(config_path), to_text(rendered.mode),
                           single_line(rendered.selected_node_id.value_or("")));
    log_skips(rendered);
    log_dropped_members(rendered.dropped_members);

    std::optional<std::string> defaulted_node;
    if (!rendered.selected_node_from_selection && rendered.selected_node_built) {
        defaulted_node = rendered.selected_node_id;
    }
    return std::optional<RuntimeConfigBuildResult>(RuntimeConfigBuildResult{
        rendered.plan_id, config_path, cache_copy_path, std::move(rendered.region_key),
        std::move(rendered.secure_dns), rendered.ad_block, rendered.privacy, rendered.node_count,
        std::move(rendered.skipped_nodes), std::move(running), std::move(defaulted_node)});
}

fs::path running_config_path_for(const fs::path& config_path) {
    return config_path.parent_path() / std::string(k_running_config_file_name);
}

VoidResult write_running_configuration(const fs::path& config_path, const RunningConfiguration& running) {
    const fs::path choices_path = running_config_path_for(config_path);
    const std::string choices_text = running_configuration_to_json(running).dump() + "\n";
    if (auto current_choices = read_if_exists(choices_path);
        current_choices && *current_choices == choices_text) {
        return {};
    }
    if (const int error = replace_file_durably(choices_path, choices_text); error != 0) {
        return fail(write_failure("Failed to write sing-box runtime config", choices_path, error));
    }
    return {};
}

Result<std::optional<RunningConfiguration>> read_running_configuration(const fs::path& config_path) {
    auto text = TRY(read_if_exists(running_config_path_for(config_path)));
    if (!text) {
        return std::optional<RunningConfiguration>();
    }
    const std::optional<json> parsed = parse_json(*text);
    std::optional<RunningConfiguration> running =
        parsed ? running_configuration_from_json(*parsed) : std::optional<RunningConfiguration>();
    if (!running) {
        return running;
    }
    // The secret that the runtime started on this configuration was given, so that requests to
    // an adopted runtime carry it without reading the store each time.
    auto config_text = TRY(read_if_exists(config_path));
    if (config_text) {
        if (const auto config = parse_json(*config_text)) {
            const json* experimental = json_member(*config, "experimental");
            const json* clash_api =
                experimental != nullptr ? json_member(*experimental, "clash_api") : nullptr;
            running->control_secret =
                clash_api != nullptr ? trimmed_string(json_member(*clash_api, "secret")) : std::nullopt;
        }
    }
    return running;
}

Result<std::optional<std::string>> read_current_runtime_config(const App& app) {
    auto config_path = TRY(runtime_config_path(app));
    return read_if_exists(config_path);
}

} // namespace tamri
