#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "lib/kernel/app.h"

// Staying signed in across restarts: the account password in the application's password
// store (the desktop's Secret Service) and the login cache, the last `LoginData`, under
// "auth.login.cache" of "secure-store.json". A login cache never outlives the password: a
// cache read that finds no password deletes the cache. A password store that cannot be read
// (locked, unreachable) is an error, never "no password", so it never ends the session.
//
// The functions keep no state and may be called from any task thread, never from the GUI
// thread (the password store's calls block). Each file update is serialised by the store's
// per-file lock; storing the password and then the cache are two updates, not one.
namespace tamri {

inline constexpr const char* k_login_cache_store_key = "auth.login.cache";

// Stores the password exactly as given, removes a password left in "credential-store.json",
// then stores the login data as the cache. The first failing step ends the call; a password
// stored before it stays stored.
VoidResult persist_login_state(const App& app, std::string_view password, const json& login);

// The stored password exactly as it was stored, or none when none is stored or it is blank.
// With nothing in the password store, a password found in "credential-store.json" is moved
// into the password store once and its key removed from the file.
Result<std::optional<std::string>> get_login_password(const App& app);

// Deletes the stored password (nothing stored is fine) and any password key in
// "credential-store.json".
VoidResult delete_credential_key(const App& app);

// Removes the legacy session keys, then delete_credential_key.
VoidResult clear_login_password(const App& app);

// How many changes of the stored password (stores and clears, whatever their outcome) this
// process has made so far; with store_change_count, what a reader that keeps the login cache
// keys it on. Any thread.
std::uint64_t password_change_count();

// The login cache's stored text (not parsed), or none, by the rule of load_login_cache_raw: for a
// reader that keeps the parsed login while the text is the same.
Result<std::optional<std::string>> load_login_cache_text(const App& app);

// The login cache as stored (not checked or rebuilt), or none. Without a stored password the
// cache is deleted and none is given.
Result<std::optional<json>> load_login_cache_raw(const App& app);

// Deletes the login cache; writes nothing when there is none.
VoidResult clear_login_cache(const App& app);

// "user"."email" of the login data, trimmed; empty when missing or not a string. Pure.
std::string login_cache_email(const json& login);

// Rebuilds a stored login cache in the canonical `LoginData` form (exactly its keys, numbers
// normalised); none when the value has no usable "user"."email". Pure.
std::optional<json> normalize_cached_login(const std::optional<json>& value);

// Not blank and holding "@"; no CR, LF or NUL (it is sent in a header). Otherwise
// "VALIDATION_ERROR" "Invalid email format".
VoidResult validate_email(std::string_view email);

// At least six code points after trimming ("Password must be at least 6 characters"), and no
// CR, LF or NUL anywhere ("Password contains invalid characters"): the password is sent, as
// typed, in a header.
VoidResult validate_password(std::string_view password);

} // namespace tamri
