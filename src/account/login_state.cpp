/*
 * Keeps the account password in the password store and the last login data as a cache in the
 * secure store file. Password reads go through `load_pruned_login_password`, which falls back to
 * migrating a password left in the credential store file. The cache loaders call it, so a missing
 * password deletes the cache. Every store or clear of the password bumps a process-wide atomic
 * counter through the `PasswordChange` guard, even when the call fails. `normalize_cached_login`
 * rebuilds a cached login by the same number rules as `to_login_data`.
 */
#include "account/login_state.h"

#include <atomic>

#include "account/login_data.h"
#include "account/secret_store.h"
#include "account/store_file.h"
#include "common/json_util.h"
#include "common/text.h"
#include "common/value_helpers.h"

namespace tamri {

namespace {

// The explicit length of 3 puts the NUL into the set; a plain literal would end at the NUL and
// leave only CR and LF.
constexpr std::string_view k_header_breaking = std::string_view("\r\n\0", 3);

std::atomic<std::uint64_t> password_changes{0};

// Counts a change of the stored password once it has been tried, whatever its outcome.
class PasswordChange {
public:
    PasswordChange() = default;
    PasswordChange(const PasswordChange&) = delete;
    PasswordChange& operator=(const PasswordChange&) = delete;
    // Counting in the destructor means an early return from a failing `TRY` inside the guarded
    // block still counts the attempt.
    ~PasswordChange() { password_changes.fetch_add(1); }
};

// `make_error` lets the same check report either a read error or a write error, depending on the
// caller.
Result<PasswordStore*> password_store(const App& app, AppError (*make_error)(std::string)) {
    if (app.passwords == nullptr) {
        return fail(make_error("no secret store is available"));
    }
    return app.passwords;
}

VoidResult remove_legacy_password_key(const App& app) {
    auto path = TRY(app_data_file(app, k_credential_store_file));
    return delete_credential_store_key(path, k_legacy_password_key);
}

// The password that an earlier installation left in "credential-store.json", moved into the
// password store when it is a usable JSON string.
Result<std::optional<std::string>> migrate_legacy_password(const App& app, PasswordStore& store) {
    auto path = TRY(app_data_file(app, k_credential_store_file));
    auto map = TRY(read_credential_store(path));
    // With no legacy key, the file is left untouched.
    const auto it = map.find(k_legacy_password_key);
    if (it == map.end()) {
        return std::optional<std::string>();
    }
    const std::optional<json> value = parse_json(it->second);
    if (!value) {
        // Unreadable: it can never become a password, so it goes.
        TRY(delete_credential_store_key(path, k_legacy_password_key));
        return std::optional<std::string>();
    }
    // Non-string or blank values are left in the file, unlike unparseable ones. Example: a stored
    // 42 stays where it is.
    if (!value->is_string() || is_blank(value->get_ref<const std::string&>())) {
        return std::optional<std::string>();
    }
    // Moved and given unchanged: the account service knows the password as it was typed.
    std::string password = value->get<std::string>();
    {
        // The guard's scope ends right after the store, so a failed store returns before the
        // legacy key is deleted, leaving it for a later attempt.
        const PasswordChange counted;
        TRY(store.store_password(password));
    }
    TRY(delete_credential_store_key(path, k_legacy_password_key));
    return std::optional<std::string>(std::move(password));
}

json trimmed_or_null(const json* value) {
    auto text = trimmed_string(value);
    return text ? json(*text) : json(nullptr);
}

} // namespace

VoidResult persist_login_state(const App& app, std::string_view password, const json& login) {
    // Legacy session keys are pruned both before the password is stored and again after the legacy
    // password key is removed.
    TRY(prune_legacy_session_keys(app));
    auto store = TRY(password_store(app, credential_write_error));
    {
        const PasswordChange counted;
        TRY(store->store_password(password));
    }
    TRY(remove_legacy_password_key(app));
    TRY(prune_legacy_session_keys(app));
    auto path = TRY(app_data_file(app, k_secure_store_file));
    // The cache is written last, so any earlier failure leaves the previous cache as it was.
    return set_store_json(path, k_login_cache_store_key, login);
}

namespace {

// The stored password, with no prune of its own: its callers prune first.
Result<std::optional<std::string>> load_pruned_login_password(const App& app) {
    auto store = TRY(password_store(app, credential_read_error));
    auto stored = TRY(store->load_password());
    if (stored) {
        // Only the blank test trims: the password is given back exactly as it was typed.
        if (is_blank(*stored)) {
            return std::optional<std::string>();
        }
        return stored;
    }
    // Migration runs only when the password store holds nothing at all.
    return migrate_legacy_password(app, *store);
}

} // namespace

Result<std::optional<std::string>> get_login_password(const App& app) {
    TRY(prune_legacy_session_keys(app));
    return load_pruned_login_password(app);
}

VoidResult delete_credential_key(const App& app) {
    // Unlike `clear_login_password`, this does not prune the legacy session keys.
    auto store = TRY(password_store(app, credential_write_error));
    {
        const PasswordChange counted;
        TRY(store->clear_password());
    }
    // The legacy key is removed only after the clear succeeded.
    return remove_legacy_password_key(app);
}

VoidResult clear_login_password(const App& app) {
    TRY(prune_legacy_session_keys(app));
    return delete_credential_key(app);
}

std::uint64_t password_change_count() {
    return password_changes.load();
}

Result<std::optional<std::string>> load_login_cache_text(const App& app) {
    TRY(prune_legacy_session_keys(app));
    auto password = TRY(load_pruned_login_password(app));
    auto path = TRY(app_data_file(app, k_secure_store_file));
    // A password store error has already returned above, leaving the cache in place; only a
    // confirmed absence of a password deletes it.
    if (!password) {
        TRY(delete_store_key(path, k_login_cache_store_key));
        return std::optional<std::string>();
    }
    return get_store_text(path, k_login_cache_store_key);
}

Result<std::optional<json>> load_login_cache_raw(const App& app) {
    auto text = TRY(load_login_cache_text(app));
    if (!text) {
        return std::optional<json>();
    }
    // A stored text that `parse_store_value` rejects is returned as an error, not as an absent
    // cache.
    auto login = TRY(parse_store_value(k_login_cache_store_key, *text));
    return std::optional<json>(std::move(login));
}

VoidResult clear_login_cache(const App& app) {
    auto path = TRY(app_data_file(app, k_secure_store_file));
    return delete_store_key(path, k_login_cache_store_key);
}

std::string login_cache_email(const json& login) {
    const json* user = json_member(login, "user");
    const json* email = user != nullptr ? json_member(*user, "email") : nullptr;
    return email != nullptr && email->is_string() ? trim_ws(email->get_ref<const std::string&>()) : "";
}

std::optional<json> normalize_cached_login(const std::optional<json>& value) {
    if (!value) {
        return std::nullopt;
    }
    const json* user = json_member(*value, "user");
    if (user == nullptr || !user->is_object()) {
        return std::nullopt;
    }
    auto email = trimmed_string(json_member(*user, "email"));
    if (!email) {
        return std::nullopt;
    }
    const auto number = [&](const char* key, NumericText text) {
        return number_or_null(json_member(*user, key), text);
    };
    const json* currency = json_member(*user, "currency");
    json rebuilt_user = {
        {"affiliateBalance", number("affiliateBalance", NumericText::accepted)},
        {"affiliateId", number("affiliateId", NumericText::accepted)},
        {"affiliateVisitors", number("affiliateVisitors", NumericText::accepted)},
        {"balance", number("balance", NumericText::refused)},
        {"clientId", number("clientId", NumericText::accepted)},
        {"currency", currency != nullptr && currency->is_string() ? *currency : json(nullptr)},
        {"email", std::move(*email)},
        {"name", trimmed_or_null(json_member(*user, "name"))},
        {"numActiveTickets", number("numActiveTickets", NumericText::accepted)},
        {"numDueInvoices", number("numDueInvoices", NumericText::accepted)},
        {"numOverdueInvoices", number("numOverdueInvoices", NumericText::accepted)},
    };
    const json* packages = json_member(*value, "packages");
    const json* purchasable = json_member(*value, "purchasableProducts");
    json login = json::object();
    // "packages" must be set first, because the next statement reads `login["packages"]`. The
    // cached "dynamicRateCases" is an object keyed by id, which the case walk turns back into the
    // same cases.
    login["packages"] = packages != nullptr && packages->is_array() ? *packages : json::array();
    login["dynamicRateCases"] =
        normalize_dynamic_rate_cases(json_member(*value, "dynamicRateCases"), login["packages"]);
    login["purchasableProducts"] =
        purchasable != nullptr && purchasable->is_array() ? *purchasable : json(nullptr);
    login["serverTimezone"] = trimmed_or_null(json_member(*value, "serverTimezone"));
    login["user"] = std::move(rebuilt_user);
    return login;
}

VoidResult validate_email(std::string_view email) {
    const std::string trimmed = trim_ws(email);
    if (trimmed.empty() || email.find('@') == std::string_view::npos ||
        trimmed.find_first_of(k_header_breaking) != std::string::npos) {
        return fail(app_error("VALIDATION_ERROR", "Invalid email format"));
    }
    return {};
}

VoidResult validate_password(std::string_view password) {
    // Length is counted in code points after trimming. Example: "  abc  " counts 3 and fails,
    // while "pässwd" counts 6 and passes despite being 7 bytes in UTF-8.
    if (code_point_count(trim_ws(password)) < 6) {
        return fail(app_error("VALIDATION_ERROR", "Password must be at least 6 characters"));
    }
    // This search covers the untrimmed password, so a trailing CR or LF is rejected.
    if (password.find_first_of(k_header_breaking) != std::string_view::npos) {
        return fail(app_error("VALIDATION_ERROR", "Password contains invalid characters"));
    }
    return {};
}

} // namespace tamri
