#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"

// The handlers behind the page's account channels: sign-in, session restore, session
// refresh, the signed-in link to the provider's website, the latency upload and sign-out.
// "Signed in" means a stored password and a login cache (login_state.h); every call for the
// signed-in user sends the cached e-mail and the stored password again, and one that finds
// either missing answers "AUTH_REAUTH_REQUIRED".
//
// Each runs on its own bridge task and blocks it for the account call; handlers may run side
// by side. A sign-in or refresh that was under way when the user signed out stores nothing
// afterwards and answers "AUTH_REAUTH_REQUIRED".
namespace tamri {

// Signs in with the e-mail (trimmed) and the password as typed, both already validated;
// stores the password and the new `LoginData` and gives the data.
Result<json> login(App& app, const HttpClient& http, const std::string& email, const std::string& password);

// The cached `LoginData` rebuilt in canonical form, or null; an unusable cache is deleted
// (the password stays), and then `after_cache_cleared` runs.
Result<json> get_session(App& app, const std::function<void()>& after_cache_cleared = {});

// Signs in again with the stored credentials, stores the new data and gives it.
Result<json> refresh_session(App& app, const HttpClient& http);

// The one-time signed-in website link {"accessToken","autoauthUrl","clientId","redirectPath"};
// opens it unless the payload's "openExternal" is false.
Result<json> get_auto_auth(App& app, const HttpClient& http, const json& payload);

// Sends the latency results for the signed-in user; the service's answer is ignored.
// {"ok": true}, also when signed out (nothing is sent then).
Result<json> upload_node_latency(App& app, const HttpClient& http, const json& payload);

// Deletes the password and the login cache. {"ok": true}
Result<json> logout(App& app);

} // namespace tamri
