#include "account/account_operations.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "account/account_api.h"
#include "account/login_data.h"
#include "account/login_state.h"
#include "account/settings.h"
#include "account/store_file.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "lib/dispatch.h"
#include "lib/vpn_services.h"
#include "singbox/config_renderer.h"

namespace tamri {

namespace {

AppError reauth_required() {
    return app_error("AUTH_REAUTH_REQUIRED", "Please login again to continue");
}

AppError invalid_auto_auth(const char* message) {
    return app_error("API_INVALID_RESPONSE", message);
}

// Sign-out and the storing of a sign-in or refresh result exclude each other, and each
// sign-out is counted: an operation that saw an earlier count when it began was overtaken by
// a sign-out and must not sign the user in again.
std::mutex g_session_mutex;
std::uint64_t g_sign_out_count = 0; // guarded by g_session_mutex

std::uint64_t sign_out_count() {
    std::lock_guard lock(g_session_mutex);
    return g_sign_out_count;
}

VoidResult persist_unless_signed_out(const App& app, std::uint64_t seen_sign_outs, std::string_view password,
                                     const json& login_data) {
    std::lock_guard lock(g_session_mutex);
    if (g_sign_out_count != seen_sign_outs) {
        return fail(reauth_required());
    }
    return persist_login_state(app, password, login_data);
}

// The call of `action` for the signed-in user (the cached e-mail and the stored password), or
// none when either is missing. A store that cannot be read fails.
Result<std::optional<ApiCall>> signed_in_call(const App& app, const char* action) {
    auto password = TRY(get_login_password(app));
    auto cache = TRY(load_login_cache_raw(app));
    std::string email = cache ? login_cache_email(*cache) : std::string();
    if (!password || email.empty()) {
        return std::optional<ApiCall>();
    }
    ApiCall call;
    call.action = action;
    call.email = std::move(email);
    call.password = std::move(password);
    return std::optional<ApiCall>(std::move(call));
}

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
    if (auto valid = validate_email(trimmed_email); !valid) {
        return fail(std::move(valid.error()));
    }
    if (auto valid = validate_password(password->get_ref<const std::string&>()); !valid) {
        return fail(std::move(valid.error()));
    }
    auto http = call_client(call);
    if (!http) {
        return fail(std::move(http.error()));
    }
    return login(call.app, **http, trimmed_email, password->get<std::string>());
}

Result<json> refresh_channel(CallContext& call) {
    if (!call.payload.is_null() && !call.payload.is_object()) {
        return fail(validation_error("payload must be an object"));
    }
    const json* check = payload_field(call.payload, "checkRuntimeConfigChange");
    if (check != nullptr && !check->is_boolean()) {
        return fail(validation_error("checkRuntimeConfigChange must be a boolean value"));
    }
    auto http = call_client(call);
    if (!http) {
        return fail(std::move(http.error()));
    }
    return refresh_session(call.app, **http, call.payload);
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
    auto http = call_client(call);
    if (!http) {
        return fail(std::move(http.error()));
    }
    return get_auto_auth(call.app, **http, call.payload);
}

Result<json> upload_channel(CallContext& call) {
    if (auto valid = validate_latency_upload(call.payload); !valid) {
        return fail(std::move(valid.error()));
    }
    auto http = call_client(call);
    if (!http) {
        return fail(std::move(http.error()));
    }
    return upload_node_latency(call.app, **http, call.payload);
}

} // namespace

Result<json> login(App& app, const HttpClient& http, const std::string& email, const std::string& password) {
    const std::uint64_t seen_sign_outs = sign_out_count();
    ApiCall call;
    call.action = k_action_login;
    call.email = email;
    call.password = password;
    auto reply = TRY(api_request(http, app.settings, call));
    auto login_data = TRY(to_login_data(reply));
    TRY(persist_unless_signed_out(app, seen_sign_outs, password, login_data));
    if (auto refreshed = refresh_tray(app); !refreshed) {
        core_logger()->warn("[tray] Failed to refresh after login: {}", debug_form(refreshed.error()));
    }
    // The page forgets the status at a sign-out, while a tunnel may have kept running: the new
    // session hears what runs now.
    emit_current_vpn_status(app);
    return login_data;
}

Result<json> get_session(App& app) {
    auto cache = TRY(load_login_cache_raw(app));
    if (auto rebuilt = normalize_cached_login(cache)) {
        return std::move(*rebuilt);
    }
    if (cache) {
        TRY(clear_login_cache(app));
        if (auto refreshed = refresh_tray(app); !refreshed) {
            core_logger()->warn("[tray] Failed to refresh after login cache change: {}",
                                debug_form(refreshed.error()));
        }
    }
    return json(nullptr);
}

Result<json> refresh_session(App& app, const HttpClient& http, const json& payload) {
    const std::uint64_t seen_sign_outs = sign_out_count();
    auto call = TRY(signed_in_call(app, k_action_login));
    if (!call) {
        return fail(reauth_required());
    }
    auto reply = TRY(api_request(http, app.settings, *call));
    auto login_data = TRY(to_login_data(reply));
    TRY(persist_unless_signed_out(app, seen_sign_outs, *call->password, login_data));
    // The tray's node names come from the login cache just replaced; a menu drawn from the old
    // one would offer nodes the account no longer has.
    if (auto refreshed = refresh_tray(app); !refreshed) {
        core_logger()->warn("[tray] Failed to refresh after session refresh: {}",
                            debug_form(refreshed.error()));
    }
    bool changed = false;
    const json* check = json_member(payload, "checkRuntimeConfigChange");
    if (check != nullptr && check->is_boolean() && check->get<bool>() && app.state.runtime_active.load()) {
        changed = TRY(running_config_differs(app, login_data));
    }
    json result = std::move(login_data);
    result["runtimeConfigChanged"] = changed;
    return result;
}

Result<json> get_auto_auth(App& app, const HttpClient& http, const json& payload) {
    auto call = TRY(signed_in_call(app, k_action_get_auto_auth));
    if (!call) {
        return fail(reauth_required());
    }
    if (const json* redirect = json_member(payload, "redirectPath");
        redirect != nullptr && redirect->is_string()) {
        call->redirect_path = redirect->get<std::string>();
    }
    auto reply = TRY(api_request(http, app.settings, *call));
    const json* client_id_value = json_member(reply, "client_id");
    const auto client_id = client_id_value != nullptr ? json_as_int64(*client_id_value) : std::nullopt;
    if (!client_id) {
        return fail(invalid_auto_auth("Invalid autoauth client id"));
    }
    const auto access_token = trimmed_string(json_member(reply, "access_token"));
    if (!access_token) {
        return fail(invalid_auto_auth("Invalid autoauth access token"));
    }
    const auto url = trimmed_string(json_member(reply, "autoauth_url"));
    if (!url) {
        return fail(invalid_auto_auth("Invalid autoauth URL"));
    }
    const auto redirect_path = trimmed_string(json_member(reply, "redirect_path"));
    const json* open = json_member(payload, "openExternal");
    if (open == nullptr || !open->is_boolean() || open->get<bool>()) {
        // Only http and https open; the provider's website need not be the service's host.
        TRY(open_external_url(*url));
    }
    return json{{"accessToken", *access_token},
                {"autoauthUrl", *url},
                {"clientId", *client_id},
                {"redirectPath", redirect_path ? json(*redirect_path) : json(nullptr)}};
}

Result<json> upload_node_latency(App& app, const HttpClient& http, const json& payload) {
    auto call = TRY(signed_in_call(app, k_action_upload_node_latency));
    if (call) {
        call->body = payload;
        // The results are a courtesy to the provider: whatever it answers changes nothing for
        // the page, but a failure is worth a line in the log.
        if (auto sent = api_request(http, app.settings, *call); !sent) {
            core_logger()->warn("[vpn] Failed to upload node latency: {}", debug_form(sent.error()));
        }
    }
    return json{{"ok", true}};
}

Result<json> logout(App& app) {
    {
        std::lock_guard lock(g_session_mutex);
        ++g_sign_out_count;
        TRY(clear_login_password(app));
        TRY(clear_login_cache(app));
        // Cut-off writes and damaged stores moved aside still hold the login cache.
        if (auto store = app_data_file(app, k_secure_store_file)) {
            remove_store_leftovers(*store);
        }
    }
    // A running sing-box keeps running after a sign-out, so the status keeps saying so: the tray
    // and the page offer the stop of a tunnel that is up. Only a failed start's "error", behind
    // which nothing runs, becomes "disconnected".
    if (current_vpn_state(app.state) == VpnState::error) {
        set_vpn_status_with_connected_at_ms(app, VpnState::disconnected, std::nullopt, std::nullopt);
    }
    if (auto refreshed = refresh_tray(app); !refreshed) {
        core_logger()->warn("[tray] Failed to refresh after logout: {}", debug_form(refreshed.error()));
    }
    return json{{"ok", true}};
}

void register_auth_channels(ChannelTable& table) {
    table.add("auth:login", login_channel);
    table.add("auth:getSession", [](CallContext& call) { return get_session(call.app); });
    table.add("auth:refreshSession", refresh_channel);
    table.add("auth:getAutoAuth", auto_auth_channel);
    table.add("auth:logout", [](CallContext& call) { return logout(call.app); });
    table.add("nodeLatency:uploadResults", upload_channel);
}

} // namespace tamri
