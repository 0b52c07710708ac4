#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

// The account password in the platform's secret store: one item of the application, holding
// the password exactly as it was typed.
namespace tamri {

inline constexpr const char* k_password_item_application = "com.tamri.desktop";
inline constexpr const char* k_password_item_key = "auth.login.password";

// "CREDENTIAL_STORE_READ_FAILED", "Failed to read store", {"reason"}
AppError credential_read_error(std::string reason);
// "CREDENTIAL_STORE_WRITE_FAILED", "Failed to write store", {"reason"}
AppError credential_write_error(std::string reason);

// Where the password is kept. A store that cannot be reached or is locked is an error,
// never "no password": the caller must not take it as a sign-out. Implementations are
// thread-safe; their calls may block (on a desktop, for the keyring's unlock prompt), so
// they are never made on the GUI thread.
class PasswordStore {
public:
    virtual ~PasswordStore() = default;

    // The stored password byte for byte, or none when no password is stored.
    // Fails with credential_read_error.
    virtual Result<std::optional<std::string>> load_password() = 0;

    // Stores the password, replacing any stored one. Fails with credential_write_error.
    virtual VoidResult store_password(std::string_view password) = 0;

    // Removes the stored password; nothing stored is fine. Fails with credential_write_error.
    virtual VoidResult clear_password() = 0;
};

// The desktop's Secret Service on the session bus. The item lives in the default collection
// and is found by its attributes "application" (k_password_item_application) and "key"
// (k_password_item_key). A locked item or collection is unlocked through the keyring's own
// prompt when the desktop offers one; a dismissed prompt is an error.
class SecretServicePasswordStore final : public PasswordStore {
public:
    Result<std::optional<std::string>> load_password() override;
    VoidResult store_password(std::string_view password) override;
    VoidResult clear_password() override;

private:
    // One Secret Service conversation at a time: a store racing a clear must not interleave
    // its search and its write.
    std::mutex m_mutex;
};

} // namespace tamri
