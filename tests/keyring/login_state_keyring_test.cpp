// Sign-in, session restore and sign-out against a real keyring daemon on a private bus and
// the account-service stand-in. Each suite runs under with-keyring.sh in the mode its fixture
// names (see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include "account/account_operations.h"
#include "account/login_state.h"
#include "account/secret_store.h"
#include "account/store_file.h"
#include "fixtures/account_service_stub.h"
#include "fixtures/keyring.h"
#include "fixtures/sandbox.h"
#include "fixtures/test_app.h"
#include "lib/channels/dispatch.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;

// The sign-ins below succeed for this address against the stub's default data.
constexpr const char* k_alice = "alice@example.test";

// Runs in the keyring modes passed to KeyringTest and starts the account-service stub. Before any
// test body, it points the app at the stub's endpoint with a client that trusts the test
// certificate authority. It also gives the app the Secret Service store as its password store.
class SignInTest : public test::KeyringTest {
protected:
    explicit SignInTest(std::initializer_list<const char*> modes)
        : KeyringTest(modes), stub(test::AccountServiceStub::default_data()) {
        stub.start();
        t.app.settings.account_api_endpoint = stub.endpoint();
        t.state.http_client = test::client_trusting_test_ca();
        t.app.passwords = &keyring;
    }

    // Calls a channel through handle_invoke from the source named "main", with null as the default
    // payload.
    Result<json> invoke(const std::string& channel, const json& payload = nullptr) {
        return handle_invoke(t.app, "main", channel, payload);
    }

    fs::path secure_store() const { return t.app.paths.data_dir / k_secure_store_file; }
    fs::path credential_store() const { return t.app.paths.data_dir / k_credential_store_file; }

    // Gives the login cache as the secure store holds it, or nullopt when there is none.
    std::optional<json> stored_cache() { return *get_store_json(secure_store(), k_login_cache_store_key); }

    test::TestApp t;
    test::AccountServiceStub stub;
    SecretServicePasswordStore keyring;
};

class LoginUnlockedKeyring : public SignInTest {
protected:
    LoginUnlockedKeyring() : SignInTest({"unlocked"}) {}
};

// Sign-in keeps the password in the keyring exactly as typed, spaces included. It caches the
// returned data in the secure store and creates no credential store file, and getSession then
// returns that same data.
TEST_F(LoginUnlockedKeyring, SignInRestoreAndSignOut) {
    auto data = invoke("auth:login", json{{"email", k_alice}, {"password", " alice-password "}});
    ASSERT_TRUE(data) << debug_form(data.error());
    // A second store object (as a restarted process has) finds the password as typed.
    SecretServicePasswordStore other;
    EXPECT_EQ(std::optional<std::string>(" alice-password "), *other.load_password());
    EXPECT_EQ(std::optional<json>(*data), stored_cache());
    EXPECT_FALSE(fs::exists(credential_store()));

    auto session = invoke("auth:getSession");
    ASSERT_TRUE(session) << debug_form(session.error());
    EXPECT_EQ(*data, *session);

    auto refreshed = invoke("auth:refreshSession", json{{"checkRuntimeConfigChange", true}});
    ASSERT_TRUE(refreshed) << debug_form(refreshed.error());
    EXPECT_EQ(false, (*refreshed)["runtimeConfigChanged"]) << "the runtime is not running";

    // Logout removes both the keyring password and the cache; getSession afterwards succeeds with
    // null rather than failing.
    ASSERT_TRUE(invoke("auth:logout"));
    EXPECT_EQ(std::nullopt, *other.load_password());
    EXPECT_EQ(std::nullopt, stored_cache());
    auto gone = invoke("auth:getSession");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->is_null());
}

// The legacy file holds the password JSON-encoded inside a string value. Reading the session moves
// it into the keyring decoded and removes only that key, leaving "other" untouched.
TEST_F(LoginUnlockedKeyring, LegacyPasswordMovesIntoTheKeyringOnceAndItsKeyGoes) {
    ASSERT_TRUE(set_store_json(secure_store(), k_login_cache_store_key,
                               json{{"packages", json::array()}, {"user", {{"email", k_alice}}}}));
    test::write_file(credential_store(),
                     R"({"auth.login.password":"\"alice-password\"","other":"\"kept\""})");

    auto session = invoke("auth:getSession");
    ASSERT_TRUE(session) << debug_form(session.error());
    EXPECT_EQ(k_alice, (*session)["user"]["email"]);
    EXPECT_EQ(std::optional<std::string>("alice-password"), *keyring.load_password());
    // The file stays but is rewritten without the moved key.
    EXPECT_EQ(R"({"other":"\"kept\""})", test::read_file(credential_store()));

    // From now on the keyring alone serves it: the service accepts the moved password.
    auto refreshed = invoke("auth:refreshSession");
    ASSERT_TRUE(refreshed) << debug_form(refreshed.error());
    // The refresh does not touch the file again.
    EXPECT_EQ(R"({"other":"\"kept\""})", test::read_file(credential_store()));
}

// A cache with no password in the keyring is deleted when read, and getSession returns null
// instead of an error.
TEST_F(LoginUnlockedKeyring, ACacheWithoutAStoredPasswordIsDeleted) {
    ASSERT_TRUE(keyring.clear_password());
    ASSERT_TRUE(
        set_store_json(secure_store(), k_login_cache_store_key, json{{"user", {{"email", k_alice}}}}));
    auto session = invoke("auth:getSession");
    ASSERT_TRUE(session) << debug_form(session.error());
    EXPECT_TRUE(session->is_null());
    EXPECT_EQ(std::nullopt, stored_cache());

    // A password of spaces counts as none.
    ASSERT_TRUE(keyring.store_password("   "));
    ASSERT_TRUE(
        set_store_json(secure_store(), k_login_cache_store_key, json{{"user", {{"email", k_alice}}}}));
    // load_login_cache_raw treats a whitespace-only password as absent: it succeeds with nullopt
    // and deletes the cache.
    auto blank = load_login_cache_raw(t.app);
    ASSERT_TRUE(blank);
    EXPECT_EQ(std::nullopt, *blank);
    EXPECT_EQ(std::nullopt, stored_cache());
    ASSERT_TRUE(keyring.clear_password());
}

class LoginLockedKeyring : public SignInTest {
protected:
    LoginLockedKeyring() : SignInTest({"locked"}) {}
};

// A locked keyring fails reads with CREDENTIAL_STORE_READ_FAILED and keeps the cache, so it is
// never taken for a missing password. Writes by login and logout fail with
// CREDENTIAL_STORE_WRITE_FAILED.
TEST_F(LoginLockedKeyring, ALockedKeyringNeverEndsTheSession) {
    const json cache = {{"packages", json::array()}, {"user", {{"email", k_alice}}}};
    ASSERT_TRUE(set_store_json(secure_store(), k_login_cache_store_key, cache));
    for (const char* channel : {"auth:getSession", "auth:refreshSession"}) {
        auto result = invoke(channel);
        ASSERT_FALSE(result) << channel;
        EXPECT_EQ("CREDENTIAL_STORE_READ_FAILED", result.error().code) << channel;
        EXPECT_EQ(std::optional<json>(cache), stored_cache()) << channel;
    }
    auto signed_in = invoke("auth:login", json{{"email", k_alice}, {"password", "alice-password"}});
    ASSERT_FALSE(signed_in);
    EXPECT_EQ("CREDENTIAL_STORE_WRITE_FAILED", signed_in.error().code);
    EXPECT_EQ(std::optional<json>(cache), stored_cache());
    auto signed_out = invoke("auth:logout");
    ASSERT_FALSE(signed_out);
    EXPECT_EQ("CREDENTIAL_STORE_WRITE_FAILED", signed_out.error().code);
}

class LoginWithoutSecretService : public SignInTest {
protected:
    // Each of these modes leaves no reachable Secret Service.
    LoginWithoutSecretService() : SignInTest({"no-service", "no-bus", "no-keyring"}) {}
};

// Sign-in fails before caching, and the password is not written to the credential store file
// instead.
TEST_F(LoginWithoutSecretService, SignInFailsAndCachesNothing) {
    auto signed_in = invoke("auth:login", json{{"email", k_alice}, {"password", "alice-password"}});
    ASSERT_FALSE(signed_in);
    EXPECT_EQ("CREDENTIAL_STORE_WRITE_FAILED", signed_in.error().code);
    EXPECT_EQ(std::nullopt, stored_cache());
    EXPECT_FALSE(fs::exists(credential_store()));
}

} // namespace
} // namespace tamri
