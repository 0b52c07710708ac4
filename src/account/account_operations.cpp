#include "account/account_operations.h"

#include <cstdint>
#include <functional>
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
#include "lib/kernel/external_url.h"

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
    return login_data;
}

Result<json> get_session(App& app, const std::function<void()>& after_cache_cleared) {
    auto cache = TRY(load_login_cache_raw(app));
    if (auto rebuilt = normalize_cached_login(cache)) {
        return std::move(*rebuilt);
    }
    if (cache) {
        TRY(clear_login_cache(app));
        if (after_cache_cleared) {
            after_cache_cleared();
        }
    }
    return json(nullptr);
}

Result<json> refresh_session(App& app, const HttpClient& http) {
    const std::uint64_t seen_sign_outs = sign_out_count();
    auto call = TRY(signed_in_call(app, k_action_login));
    if (!call) {
        return fail(reauth_required());
    }
    auto reply = TRY(api_request(http, app.settings, *call));
    auto login_data = TRY(to_login_data(reply));
    TRY(persist_unless_signed_out(app, seen_sign_outs, *call->password, login_data));
    return login_data;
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
    return json{{"ok", true}};
}

} // namespace tamri
