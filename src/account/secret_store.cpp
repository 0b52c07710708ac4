// The one place that speaks to libsecret.
#include "account/secret_store.h"

// The D-Bus path calls (the session's path, to close it) are marked as open to change; they
// have been unchanged since libsecret 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <vector>

#include "common/gobject_ptr.h"
#include "common/text.h"

namespace tamri {

namespace {

constexpr const char* k_item_label = "Tamri account password";
constexpr const char* k_locked_reason = "The keyring is locked";

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using MakeError = AppError (*)(std::string);

const SecretSchema* password_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.tamri.desktop.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

std::unique_ptr<GHashTable, HashTableUnref> password_attributes() {
    std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("application"),
                        const_cast<char*>(k_password_item_application));
    g_hash_table_insert(table.get(), const_cast<char*>("key"), const_cast<char*>(k_password_item_key));
    return table;
}

std::string error_text(const GError* error) {
    return error != nullptr && error->message != nullptr ? utf8_lossy(error->message) : "unknown error";
}

// Ends the service's session before letting it go: the library itself leaves a session open
// on the daemon until the bus connection closes, and in the application the tray and the
// window keep the session bus open for the whole run.
class ServicePtr {
public:
    explicit ServicePtr(GObjectPtr<SecretService> service) : m_service(std::move(service)) {}
    ServicePtr(ServicePtr&&) = default;
    ServicePtr& operator=(ServicePtr&&) = delete;
    ~ServicePtr() {
        if (!m_service) {
            return;
        }
        SecretService* service = m_service.get();
        if (const gchar* session = secret_service_get_session_dbus_path(service); session != nullptr) {
            g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
                g_dbus_proxy_get_connection(G_DBUS_PROXY(service)),
                g_dbus_proxy_get_name(G_DBUS_PROXY(service)), session, "org.freedesktop.Secret.Session",
                "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        }
    }

    SecretService* get() const { return m_service.get(); }

private:
    GObjectPtr<SecretService> m_service;
};

// A conversation of its own with the service: a cached connection would outlive a keyring
// daemon that was restarted, and its cached properties (Locked among them) go stale.
Result<ServicePtr> open_service(MakeError make_error) {
    g_autoptr(GError) error = nullptr;
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
        return fail(make_error(error_text(error)));
    }
    return ServicePtr(GObjectPtr<SecretService>::adopt(service));
}

using Items = std::vector<GObjectPtr<SecretItem>>;

Result<Items> search_items(SecretService* service, SecretSearchFlags flags, MakeError make_error) {
    g_autoptr(GError) error = nullptr;
    auto attributes = password_attributes();
    GList* found =
        secret_service_search_sync(service, password_schema(), attributes.get(), flags, nullptr, &error);
    Items items;
    for (GList* node = found; node != nullptr; node = node->next) {
        items.push_back(GObjectPtr<SecretItem>::adopt(static_cast<SecretItem*>(node->data)));
    }
    g_list_free(found);
    if (error != nullptr) {
        return fail(make_error(error_text(error)));
    }
    return items;
}

// Whether the default collection is locked; false when there is none (nothing can be stored
// in it then, and nothing was).
Result<bool> default_collection_locked(SecretService* service, GObjectPtr<SecretCollection>& collection,
                                       MakeError make_error) {
    g_autoptr(GError) error = nullptr;
    collection = GObjectPtr<SecretCollection>::adopt(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error != nullptr) {
        return fail(make_error(error_text(error)));
    }
    return collection && secret_collection_get_locked(collection.get());
}

// Asks the service to unlock the collection; on a desktop the keyring shows its own prompt.
// A dismissed prompt unlocks nothing and is an error.
VoidResult unlock_collection(SecretService* service, SecretCollection* collection, MakeError make_error) {
    g_autoptr(GError) error = nullptr;
    GList* objects = g_list_append(nullptr, collection);
    GList* unlocked = nullptr;
    const gint count = secret_service_unlock_sync(service, objects, nullptr, &unlocked, &error);
    g_list_free(objects);
    g_list_free_full(unlocked, g_object_unref);
    if (error != nullptr) {
        return fail(make_error(error_text(error)));
    }
    if (count <= 0) {
        return fail(make_error(k_locked_reason));
    }
    return {};
}

// The application's items, every one of them unlocked. A keyring that stays locked is an
// error: some implementations hide the items of a locked collection, so "nothing found"
// there cannot be told from "nothing stored".
Result<Items> unlocked_items(SecretService* service, SecretSearchFlags extra_flags, MakeError make_error) {
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                      static_cast<int>(extra_flags));
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto items = TRY(search_items(service, flags, make_error));
        for (const auto& item : items) {
            if (secret_item_get_locked(item.get())) {
                return fail(make_error(k_locked_reason));
            }
        }
        if (!items.empty()) {
            return items;
        }
        GObjectPtr<SecretCollection> collection;
        auto locked = TRY(default_collection_locked(service, collection, make_error));
        if (!locked) {
            return items;
        }
        if (attempt > 0) {
            break;
        }
        TRY(unlock_collection(service, collection.get(), make_error));
    }
    return fail(make_error(k_locked_reason));
}

} // namespace

AppError credential_read_error(std::string reason) {
    return app_error("CREDENTIAL_STORE_READ_FAILED", "Failed to read store",
                     json{{"reason", std::move(reason)}});
}

AppError credential_write_error(std::string reason) {
    return app_error("CREDENTIAL_STORE_WRITE_FAILED", "Failed to write store",
                     json{{"reason", std::move(reason)}});
}

Result<std::optional<std::string>> SecretServicePasswordStore::load_password() {
    std::lock_guard lock(m_mutex);
    auto service = TRY(open_service(credential_read_error));
    auto items = TRY(unlocked_items(service.get(), SECRET_SEARCH_LOAD_SECRETS, credential_read_error));
    if (items.empty()) {
        return std::optional<std::string>();
    }
    // Copies in several collections: the one written last is the password of the last sign-in.
    SecretItem* newest = nullptr;
    for (const auto& item : items) {
        if (newest == nullptr || secret_item_get_modified(item.get()) > secret_item_get_modified(newest)) {
            newest = item.get();
        }
    }
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(newest));
    if (!value) {
        g_autoptr(GError) error = nullptr;
        if (!secret_item_load_secret_sync(newest, nullptr, &error)) {
            return fail(credential_read_error(error_text(error)));
        }
        value.reset(secret_item_get_secret(newest));
    }
    if (!value) {
        return fail(credential_read_error("The stored password could not be read"));
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
}

VoidResult SecretServicePasswordStore::store_password(std::string_view password) {
    std::lock_guard lock(m_mutex);
    auto service = TRY(open_service(credential_write_error));
    // Stored as bytes with their length, so that the text is kept exactly as typed.
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    auto attributes = password_attributes();
    g_autoptr(GError) error = nullptr;
    if (!secret_service_store_sync(service.get(), password_schema(), attributes.get(),
                                   SECRET_COLLECTION_DEFAULT, k_item_label, value.get(), nullptr, &error)) {
        return fail(credential_write_error(error != nullptr ? error_text(error) : k_locked_reason));
    }
    return {};
}

VoidResult SecretServicePasswordStore::clear_password() {
    std::lock_guard lock(m_mutex);
    auto service = TRY(open_service(credential_write_error));
    auto items = TRY(unlocked_items(service.get(), SECRET_SEARCH_NONE, credential_write_error));
    for (const auto& item : items) {
        g_autoptr(GError) error = nullptr;
        if (!secret_item_delete_sync(item.get(), nullptr, &error)) {
            return fail(credential_write_error(error_text(error)));
        }
    }
    return {};
}

} // namespace tamri
