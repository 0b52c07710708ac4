/*
 * Holds the platform-neutral parts of the VPN runtime start: checking the runtime executable,
 * taking up a rendered configuration, and producing the files and digests a privileged start
 * needs. The two factories return lambdas that the platforms call during a start. The preparer
 * delegates to prepare_runtime_start_files, and the files source pairs the executable's published
 * digest with a SHA-256 of the freshly rendered configuration text. The default RuntimePlatform
 * members for ending a runtime that serves nothing and resolving a toggle are defined here too.
 */
#include "runtime/runtime_platform.h"

#include <glib.h>

#include "account/settings.h"
#include "common/logging.h"
#include "runtime/selector_switch.h"
#include "runtime/vpn_status.h"
#include "singbox/config_renderer.h"
#include "singbox/start_preparation.h"

namespace tamri {

VoidResult verify_runtime_binary_before_grant(const App& app, const std::filesystem::path& binary, int fd) {
    const PlatformNames names = current_platform_names();
    const auto platform_key = platform_key_for(names.os, names.arch);
    if (!platform_key) {
        return fail(unsupported_platform_error(names));
    }
    // A non-negative descriptor selects the check of the already open file; -1, the default,
    // checks the file by its path.
    return fd >= 0 ? verify_runtime_binary(fd, binary, *platform_key, app.settings)
                   : verify_runtime_binary(binary, *platform_key, app.settings);
}

void take_up_prepared_configuration(App& app, const RuntimeConfigBuildResult& config,
                                    std::uint64_t generation) {
    // The configuration is kept first, so it is stored even when saving the default node fails
    // below.
    keep_running_configuration(app.state, config.running, generation);
    if (!config.defaulted_node) {
        return;
    }
    auto update = update_selection(app, json{{"nodeId", *config.defaulted_node}});
    // A failed save is only logged; the start goes on with the node it rendered.
    if (!update) {
        core_logger()->warn("[vpn] Failed to store the default node {}: {}", *config.defaulted_node,
                            debug_form(update.error()));
        return;
    }
    // The change is announced only when the stored selection actually changed.
    if (update->changed()) {
        announce_selection_change(app, *update);
    }
}

RuntimeFilesPreparer default_runtime_files_preparer() {
    return [](App& app, const HttpClient& http, const RuntimeStartInputs& inputs) {
        return prepare_runtime_start_files(app, http, inputs.login_data, inputs.settings, inputs.selection);
    };
}

std::string sha256_hex(std::string_view text) {
    // GLib returns a newly allocated lower-case hex string, copied here and then released with
    // g_free.
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()),
                                             text.size());
    std::string digest(hex);
    g_free(hex);
    return digest;
}

StartFilesSource default_start_files_source() {
    return [](App& app, const RuntimeStartInputs& inputs,
              const PreparedRuntimeStart& prepared) -> Result<VerifiedStartFiles> {
        const PlatformNames names = current_platform_names();
        const auto platform_key = platform_key_for(names.os, names.arch);
        if (!platform_key) {
            return fail(unsupported_platform_error(names));
        }
        const auto binary_digest = published_digest(*platform_key, app.settings);
        if (!binary_digest) {
            return fail(app_error("SINGBOX_BINARY_DOWNLOAD_FAILED",
                                  "No published digest of the sing-box executable for this platform",
                                  json{{"platform", std::string(*platform_key)}}));
        }
        // The configuration is rendered again from the state, and its hash is taken from this text
        // rather than from the file on disk.
        auto text = TRY(config_renderer(app).render_config_from_state(app, inputs.login_data, inputs.settings,
                                                                      inputs.selection));
        // An empty render means there was no configuration and no login cache to render one from.
        if (!text) {
            return fail(app_error("SINGBOX_CONFIG_NOT_FOUND",
                                  "Missing sing-box runtime config and no login cache available"));
        }
        return VerifiedStartFiles{{prepared.binary_path, *binary_digest},
                                  {prepared.config.config_path, sha256_hex(*text)}};
    };
}

void RuntimePlatform::end_runtime_not_serving(App& app, const std::string& detail) {
    // The failed status with its detail comes first, then the end, so the end itself reports
    // nothing a second time.
    set_vpn_status_failed(app, detail);
    end_runtime_at_exit(app);
}

ToggleAction RuntimePlatform::resolve_toggle(App& app, const std::shared_ptr<HttpClient>& http) {
    if (runtime_running(app, http)) {
        core_logger()->info("[vpn] toggle resolved action=stop localRuntime=true");
        // The status shown before the stop is set only on the stop path; a start leaves the status
        // untouched.
        set_vpn_status_shown_before_stop(app);
        return ToggleAction::stop;
    }
    core_logger()->info("[vpn] toggle resolved action=start localRuntime=false");
    return ToggleAction::start;
}

} // namespace tamri
