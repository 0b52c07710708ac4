// The stored password against a real keyring daemon on a private bus. Each suite runs under
// with-keyring.sh in the mode its fixture names (see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "account/secret_store.h"
#include "fixtures/keyring.h"

namespace tamri {
namespace {

// Checks the code, the message that goes with it (read or write), and that details.reason is a
// string containing reason_part. An empty reason_part matches any reason, since find("") returns
// 0.
void expect_failure(const AppError& error, const char* code, const std::string& reason_part,
                    const std::string& what) {
    EXPECT_EQ(code, error.code) << what;
    EXPECT_EQ(code == std::string("CREDENTIAL_STORE_READ_FAILED") ? "Failed to read store"
                                                                  : "Failed to write store",
              error.message)
        << what;
    ASSERT_TRUE(error.details.has_value()) << what;
    ASSERT_TRUE((*error.details)["reason"].is_string()) << what;
    EXPECT_NE(std::string::npos, (*error.details)["reason"].get<std::string>().find(reason_part))
        << what << ": " << (*error.details)["reason"];
}

// Every operation of a store that cannot be used fails; none of them reads as "no password".
void expect_every_operation_fails(PasswordStore& store, const std::string& reason_part) {
    // A store that cannot be used must return an error here, not success holding nullopt.
    auto loaded = store.load_password();
    ASSERT_FALSE(loaded.has_value()) << "load gave a result";
    expect_failure(loaded.error(), "CREDENTIAL_STORE_READ_FAILED", reason_part, "load");
    auto stored = store.store_password("secret-1");
    ASSERT_FALSE(stored.has_value()) << "store succeeded";
    // The store call is checked only for its code and message, not for the mode's reason text.
    expect_failure(stored.error(), "CREDENTIAL_STORE_WRITE_FAILED", "", "store");
    auto cleared = store.clear_password();
    ASSERT_FALSE(cleared.has_value()) << "clear succeeded";
    expect_failure(cleared.error(), "CREDENTIAL_STORE_WRITE_FAILED", reason_part, "clear");
}

// Each fixture builds its own store after KeyringTest has set up the mode.
class UnlockedKeyring : public test::KeyringTest {
protected:
    UnlockedKeyring() : KeyringTest({"unlocked"}) {}
    SecretServicePasswordStore store;
};

// A fresh keyring has no password, which is success holding nullopt.
TEST_F(UnlockedKeyring, PasswordsAreKeptExactlyAsTyped) {
    auto empty = store.load_password();
    ASSERT_TRUE(empty.has_value()) << debug_form(empty.error());
    EXPECT_EQ(std::nullopt, *empty);

    // The passwords have blanks at both ends, tab and ideographic space, non-Latin letters,
    // JSON-like quoting and a NUL byte. The length 10 keeps the NUL from ending the string. The
    // empty string must come back as empty, not as absent.
    const std::string passwords[] = {
        "  spaced at both ends  ",
        "\tтабуляция\u3000",
        "\u043f\u0430\u0440\u043e\u043b\u044c\u5bc6\u7801",
        "\"quoted\" \\ {\"json\": 1}",
        std::string("nul\0inside", 10),
        "",
    };
    for (const auto& password : passwords) {
        // Each store replaces the one before.
        auto stored = store.store_password(password);
        ASSERT_TRUE(stored.has_value()) << debug_form(stored.error());
        auto loaded = store.load_password();
        ASSERT_TRUE(loaded.has_value()) << debug_form(loaded.error());
        EXPECT_EQ(std::optional<std::string>(password), *loaded);
    }

    // After clearing, load gives success holding nullopt.
    ASSERT_TRUE(store.clear_password().has_value());
    auto cleared = store.load_password();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(std::nullopt, *cleared);
    // Clearing when nothing is stored is fine.
    EXPECT_TRUE(store.clear_password().has_value());
}

// Two store objects share one item: what one stores, the other reads and clears.
TEST_F(UnlockedKeyring, ASecondStoreObjectSeesTheSameItem) {
    ASSERT_TRUE(store.store_password("shared secret").has_value());
    SecretServicePasswordStore other;
    auto loaded = other.load_password();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(std::optional<std::string>("shared secret"), *loaded);
    ASSERT_TRUE(other.clear_password().has_value());
    EXPECT_EQ(std::nullopt, *store.load_password());
}

// Runs in a keyring of its own: it locks the keyring for the rest of the process.
class KeyringLockedAfterUse : public test::KeyringTest {
protected:
    KeyringLockedAfterUse() : KeyringTest({"unlocked"}) {}
    SecretServicePasswordStore store;
};

// A password stored before the lock must make every operation fail with a reason mentioning
// "locked".
TEST_F(KeyringLockedAfterUse, AStoredPasswordBehindALockIsAnErrorNotAbsent) {
    ASSERT_TRUE(store.store_password("before the lock").has_value());
    test::lock_test_keyring();
    expect_every_operation_fails(store, "locked");
}

class LockedKeyring : public test::KeyringTest {
protected:
    LockedKeyring() : KeyringTest({"locked"}) {}
    SecretServicePasswordStore store;
};

// The keyring is locked from the start, with the same result.
TEST_F(LockedKeyring, ALockedKeyringIsAnErrorNotAbsent) {
    expect_every_operation_fails(store, "locked");
}

class KeyringNeverCreated : public test::KeyringTest {
protected:
    KeyringNeverCreated() : KeyringTest({"no-keyring"}) {}
    SecretServicePasswordStore store;
};

// With no keyring, load and clear succeed as if nothing were stored, but storing fails with the
// write error.
TEST_F(KeyringNeverCreated, NothingIsStoredAndNothingCanBe) {
    auto loaded = store.load_password();
    ASSERT_TRUE(loaded.has_value()) << debug_form(loaded.error());
    EXPECT_EQ(std::nullopt, *loaded);
    EXPECT_TRUE(store.clear_password().has_value());
    auto stored = store.store_password("secret-1");
    ASSERT_FALSE(stored.has_value());
    expect_failure(stored.error(), "CREDENTIAL_STORE_WRITE_FAILED", "", "store");
}

class UnreachableSecretService : public test::KeyringTest {
protected:
    UnreachableSecretService() : KeyringTest({"no-service", "no-bus"}) {}
    SecretServicePasswordStore store;
};

TEST_F(UnreachableSecretService, EveryOperationFailsAtOnce) {
    // The reason names D-Bus when there is no bus at all, and otherwise the
    // org.freedesktop.secrets service.
    expect_every_operation_fails(store,
                                 test::keyring_mode() == "no-bus" ? "D-Bus" : "org.freedesktop.secrets");
}

} // namespace
} // namespace tamri
