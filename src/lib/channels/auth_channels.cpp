#include "lib/channels/auth_channels.h"

#include <optional>
#include <string_view>

#include "account/account_operations.h"
#include "account/login_state.h"
#include "account/products.h"
#include "account/settings.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/text.h"
#include "lib/kernel/payload.h"
#include "runtime/latency.h"
#include "runtime/vpn_status.h"
#include "singbox/config_renderer.h"
#include "tray/tray.h"

namespace tamri {

namespace {

// Both texts present and different, byte for byte.
Result<bool> running_config_differs(const App& app, const json& login_data) {
    auto settings = TRY(load_settings(app));
    auto selection = TRY(load_selection(app));
    const ConfigRenderer& renderer = config_renderer(app);
    auto running = TRY(renderer.read_current_runtime_config(app));
    auto fresh = TRY(renderer.render_config_from_state(app, login_data, settings, selection));
    return running.has_value() && fresh.has_value() && *running != *fresh;
}

// The shared client of the call; only missing when the bridge state has none.
Result<const HttpClient*> call_client(const CallContext& call) {
    if (!call.http) {
        return fail(app_error("INTERNAL_ERROR", "The HTTP client is not available"));
    }
    return call.http.get();
}

bool has_header_breaking_character(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void refresh_tray_after(App& app, const char* what) {
    if (auto refreshed = refresh_tray(app); !refreshed) {
        core_logger()->warn("[tray] Failed to refresh after {}: {}", what, debug_form(refreshed.error()));
    }
}

} // namespace

Result<json> login_from_page(App& app, const HttpClient& http, const std::string& email,
                             const std::string& password) {
    auto login_data = TRY(login(app, http, email, password));
    refresh_tray_after(app, "login");
    // The page forgets the status at a sign-out, while a tunnel may have kept running: the new
    // session hears what runs now.
    emit_current_vpn_status(app);
    return login_data;
}

Result<json> get_session_for_page(App& app) {
    return get_session(app, [&app] { refresh_tray_after(app, "login cache change"); });
}

Result<json> refresh_session_from_page(App& app, const HttpClient& http, const json& payload) {
    auto login_data = TRY(refresh_session(app, http));
    // The tray's node names come from the login cache just replaced; a menu drawn from the old
    // one would offer nodes the account no longer has.
    refresh_tray_after(app, "session refresh");
    bool changed = false;
    const json* check = json_member(payload, "checkRuntimeConfigChange");
    if (check != nullptr && check->is_boolean() && check->get<bool>() && app.state.runtime_active.load()) {
        changed = TRY(running_config_differs(app, login_data));
    }
    json result = std::move(login_data);
    result["runtimeConfigChanged"] = changed;
    return result;
}

Result<json> logout_from_page(App& app) {
    auto signed_out = TRY(logout(app));
    // A running sing-box keeps running after a sign-out, so the status keeps saying so: the tray
    // and the page offer the stop of a tunnel that is up. Only a failed start's "error", behind
    // which nothing runs, becomes "disconnected".
    if (current_vpn_state(app.state) == VpnState::error) {
        set_vpn_status_stopped(app);
    }
    refresh_tray_after(app, "logout");
    return signed_out;
}

Result<json> login_channel(CallContext& call) {
    if (!call.payload.is_object()) {
        return fail(validation_error("payload is required"));
    }
    const json* email = payload_field(call.payload, "email");
    if (email == nullptr || !email->is_string() || is_blank(email->get_ref<const std::string&>())) {
        return fail(validation_error("email must be a string"));
    }
    const json* password = payload_field(call.payload, "password");
    if (password == nullptr || !password->is_string()) {
        return fail(validation_error("password must be a string"));
    }
    const std::string trimmed_email = trim_ws(email->get_ref<const std::string&>());
    TRY(validate_email(trimmed_email));
    TRY(validate_password(password->get_ref<const std::string&>()));
    const HttpClient* http = TRY(call_client(call));
    return login_from_page(call.app, *http, trimmed_email, password->get<std::string>());
}

Result<json> refresh_channel(CallContext& call) {
    if (!call.payload.is_null() && !call.payload.is_object()) {
        return fail(validation_error("payload must be an object"));
    }
    const json* check = payload_field(call.payload, "checkRuntimeConfigChange");
    if (check != nullptr && !check->is_boolean()) {
        return fail(validation_error("checkRuntimeConfigChange must be a boolean value"));
    }
    const HttpClient* http = TRY(call_client(call));
    return refresh_session_from_page(call.app, *http, call.payload);
}

Result<json> auto_auth_channel(CallContext& call) {
    if (!call.payload.is_object()) {
        return fail(validation_error("payload is required"));
    }
    if (const json* redirect = payload_field(call.payload, "redirectPath"); redirect != nullptr) {
        if (!redirect->is_string() || is_blank(redirect->get_ref<const std::string&>())) {
            return fail(validation_error("redirectPath cannot be empty"));
        }
        // It goes out as a header value, exactly as sent.
        if (has_header_breaking_character(redirect->get_ref<const std::string&>())) {
            return fail(validation_error("redirectPath contains invalid characters"));
        }
    }
    if (const json* open = payload_field(call.payload, "openExternal");
        open != nullptr && !open->is_boolean()) {
        return fail(validation_error("openExternal must be a boolean value"));
    }
    const HttpClient* http = TRY(call_client(call));
    return get_auto_auth(call.app, *http, call.payload);
}

Result<json> upload_channel(CallContext& call) {
    TRY(validate_latency_upload(call.payload));
    const HttpClient* http = TRY(call_client(call));
    return upload_node_latency(call.app, *http, call.payload);
}

Result<json> session_channel(CallContext& call) {
    return get_session_for_page(call.app);
}

Result<json> logout_channel(CallContext& call) {
    return logout_from_page(call.app);
}

Result<json> products_channel(CallContext& call) {
    if (!call.http) {
        return fail(app_error("INTERNAL_ERROR", "The HTTP client is not available"));
    }
    return get_products(*call.http, call.app.settings);
}

} // namespace tamri
