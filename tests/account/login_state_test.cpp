/*
 * Tests for keeping login state. persist_login_state prunes legacy keys from the secure-store
 * file, keeps the typed password in the app's password store, drops the password key left in the
 * credential file, and writes the login record as the cache. get_login_password reads the password
 * store and can take a password left in the credential file into it once. load_login_cache_raw
 * returns the cache only while a password exists, deleting it otherwise. A password store that
 * fails gives an error, never a sign-out. The last tests cover normalize_cached_login,
 * login_cache_email and the checks on a typed e-mail and password.
 */
#include "account/login_state.h"

#include <gtest/gtest.h>

#include "account/store_file.h"
#include "common/json_util.h"
#include "fixtures/file_facts.h"
#include "fixtures/sandbox.h"
#include "fixtures/test_app.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

// The login record cached by most tests; its e-mail is not blank, so it passes the cache's e-mail
// check.
const json k_login = json{{"packages", json::array()}, {"user", {{"email", "user@example.test"}}}};

// Both stores are JSON files in the app's data directory, so the tests read and write them
// directly.
fs::path secure_store(const test::TestApp& t) {
    return t.app.paths.data_dir / "secure-store.json";
}

fs::path credential_store(const test::TestApp& t) {
    return t.app.paths.data_dir / "credential-store.json";
}

// Reads the cache key straight from the secure-store file, without the password check that
// load_login_cache_raw makes. A read error fails the test and yields nullopt.
std::optional<json> stored_cache(const test::TestApp& t) {
    auto cache = get_store_json(secure_store(t), k_login_cache_store_key);
    EXPECT_TRUE(cache.has_value()) << debug_form(cache.error());
    return cache ? *cache : std::nullopt;
}

TEST(LoginStateTest, SignInKeepsThePasswordAsTypedAndTheCacheBesideIt) {
    test::TestApp t;
    // Seeds a legacy session key and a legacy password, so the test can see the sign-in remove
    // them. Credential-file values are JSON text held inside strings.
    ASSERT_TRUE(set_store_json(secure_store(t), "auth.session", "old"));
    write_file(credential_store(t), R"({"auth.login.password":"\"older\"","other":"1"})");

    // A password with spaces inside and around it goes only to the password store. The checks
    // below show it is stored unchanged and never reaches the secure-store file.
    ASSERT_TRUE(persist_login_state(t.app, "  pass word  ", k_login));
    EXPECT_EQ(std::optional<std::string>("  pass word  "), t.passwords.stored());
    EXPECT_EQ(std::optional<json>(k_login), stored_cache(t));
    EXPECT_EQ(R"({"other":"1"})", read_file(credential_store(t))) << "only the password key goes";
    EXPECT_EQ(std::string::npos, read_file(secure_store(t)).find("auth.session"));
    EXPECT_EQ(std::string::npos, read_file(secure_store(t)).find("pass word"));

    // Given back exactly as typed: the account service knows it with its spaces.
    auto password = get_login_password(t.app);
    ASSERT_TRUE(password);
    EXPECT_EQ(std::optional<std::string>("  pass word  "), *password);

    // A second sign-in replaces both.
    const json other = json{{"user", {{"email", "other@example.test"}}}};
    ASSERT_TRUE(persist_login_state(t.app, "second-password", other));
    EXPECT_EQ(std::optional<std::string>("second-password"), t.passwords.stored());
    EXPECT_EQ(std::optional<json>(other), stored_cache(t));

    // Signing out removes both; doing it twice is fine.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(clear_login_password(t.app));
        ASSERT_TRUE(clear_login_cache(t.app));
    }
    EXPECT_EQ(std::nullopt, t.passwords.stored());
    EXPECT_EQ(std::nullopt, stored_cache(t));
}

TEST(LoginStateTest, PasswordLeftInTheCredentialFileMovesIntoThePasswordStoreOnce) {
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> password; // what get_login_password gives
        bool moved;                          // the password store holds it afterwards
        std::string file_after;              // empty: unchanged
    };
    // Only a non-blank JSON string is moved, keeping its spaces, and its key is removed. Text that
    // is not JSON is removed from the file but not moved. A blank string, a number, an object, a
    // missing key or a damaged file leave the file as it was and give no password.
    const Case cases[] = {
        {"a JSON string with spaces", R"({"auth.login.password":"\"  legacy pw \"","keep":"1"})",
         "  legacy pw ", true, R"({"keep":"1"})"},
        {"text that is not JSON", R"({"auth.login.password":"legacy pw","keep":"1"})", std::nullopt, false,
         R"({"keep":"1"})"},
        {"a blank JSON string", R"({"auth.login.password":"\"  \""})", std::nullopt, false, ""},
        {"a number", R"({"auth.login.password":"5"})", std::nullopt, false, ""},
        {"an object", R"({"auth.login.password":"{\"p\":\"x\"}"})", std::nullopt, false, ""},
        {"no key", R"({"keep":"1"})", std::nullopt, false, ""},
        {"a damaged file", R"({"auth.login.password":"\"pw)", std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        test::TestApp t;
        write_file(credential_store(t), c.file);
        auto password = get_login_password(t.app);
        ASSERT_TRUE(password) << c.name << ": " << debug_form(password.error());
        EXPECT_EQ(c.password, *password) << c.name;
        EXPECT_EQ(c.moved ? c.password : std::nullopt, t.passwords.stored()) << c.name;
        EXPECT_EQ(c.file_after.empty() ? c.file : c.file_after, read_file(credential_store(t))) << c.name;

        // The second read is served by the password store alone and changes no file.
        const std::string file_now = read_file(credential_store(t));
        // Comparing the inode as well as the contents also catches the file being rewritten with
        // the same text.
        const auto inode = test::inode_of(credential_store(t));
        auto again = get_login_password(t.app);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(c.password, *again) << c.name;
        EXPECT_EQ(file_now, read_file(credential_store(t))) << c.name;
        EXPECT_EQ(inode, test::inode_of(credential_store(t))) << c.name;
    }
}

TEST(LoginStateTest, DamagedCredentialFileNeverBlocksSignIn) {
    test::TestApp t;
    // An empty file is not valid JSON, yet the sign-in succeeds, leaves the file untouched, and
    // the cache can be read.
    write_file(credential_store(t), "");
    ASSERT_TRUE(persist_login_state(t.app, "secret-1", k_login));
    EXPECT_EQ("", read_file(credential_store(t)));
    auto cache = load_login_cache_raw(t.app);
    ASSERT_TRUE(cache);
    EXPECT_EQ(std::optional<json>(k_login), *cache);
}

TEST(LoginStateTest, ACacheNeverOutlivesThePassword) {
    struct Case {
        const char* name;
        std::optional<std::string> password;
        std::string credential_file;
        bool cache_survives;
    };
    // With no usable password, the cache is deleted from the file as well as withheld. That covers
    // no password at all, whitespace only (ideographic space included), and a legacy value that is
    // not JSON. A stored password, or a legacy JSON-string password, keeps the cache.
    const Case cases[] = {
        {"no password", std::nullopt, "", false},
        {"a password of spaces", " \t\u3000 ", "", false},
        {"a legacy value that is not JSON", std::nullopt, R"({"auth.login.password":"x"})", false},
        {"a stored password", "secret-1", "", true},
        {"a legacy password", std::nullopt, R"({"auth.login.password":"\"legacy-1\""})", true},
    };
    for (const auto& c : cases) {
        test::TestApp t;
        // The cache is written straight to the file, so only the password state decides whether it
        // survives.
        ASSERT_TRUE(set_store_json(secure_store(t), k_login_cache_store_key, k_login));
        t.passwords.put(c.password);
        if (!c.credential_file.empty()) {
            write_file(credential_store(t), c.credential_file);
        }
        auto cache = load_login_cache_raw(t.app);
        ASSERT_TRUE(cache) << c.name << ": " << debug_form(cache.error());
        EXPECT_EQ(c.cache_survives ? std::optional<json>(k_login) : std::nullopt, *cache) << c.name;
        EXPECT_EQ(c.cache_survives ? std::optional<json>(k_login) : std::nullopt, stored_cache(t)) << c.name;
    }
}

TEST(LoginStateTest, AStoreThatCannotBeReadIsAnErrorAndKeepsTheSession) {
    test::TestApp t;
    ASSERT_TRUE(persist_login_state(t.app, "secret-1", k_login));
    // From here on, password-store operations fail with this reason.
    t.passwords.set_failure("The keyring is locked");

    // The reason is carried in the error's details, both for the password read and for the cache
    // load.
    const AppError locked{"CREDENTIAL_STORE_READ_FAILED", "Failed to read store",
                          json{{"reason", "The keyring is locked"}}};
    auto password = get_login_password(t.app);
    ASSERT_FALSE(password.has_value());
    EXPECT_EQ(locked, password.error());
    auto cache = load_login_cache_raw(t.app);
    ASSERT_FALSE(cache.has_value());
    EXPECT_EQ(locked, cache.error());
    EXPECT_EQ(std::optional<json>(k_login), stored_cache(t)) << "a locked keyring is not a sign-out";

    // Neither a new sign-in nor a sign-out gets past it; a failed sign-in caches nothing new.
    auto stored = persist_login_state(t.app, "secret-2", json{{"user", {{"email", "x@y"}}}});
    ASSERT_FALSE(stored);
    EXPECT_EQ("CREDENTIAL_STORE_WRITE_FAILED", stored.error().code);
    EXPECT_EQ(std::optional<json>(k_login), stored_cache(t));
    auto cleared = clear_login_password(t.app);
    ASSERT_FALSE(cleared);
    EXPECT_EQ("CREDENTIAL_STORE_WRITE_FAILED", cleared.error().code);

    // Once the failure is lifted, the old password is still there, so the failed sign-in and
    // sign-out changed nothing.
    t.passwords.set_failure(std::nullopt);
    EXPECT_EQ(std::optional<std::string>("secret-1"), t.passwords.stored());

    // No password store at all fails the same way.
    t.app.passwords = nullptr;
    auto none = get_login_password(t.app);
    ASSERT_FALSE(none);
    EXPECT_EQ("CREDENTIAL_STORE_READ_FAILED", none.error().code);
    EXPECT_FALSE(persist_login_state(t.app, "secret-1", k_login));
}

TEST(LoginStateTest, FailuresStopAtTheirStep) {
    // The legacy keys cannot be pruned: nothing else happens.
    {
        test::TestApp t;
        // A directory at the secure-store path makes that file unreadable. Pruning fails before
        // the password is stored, and every call after it fails too.
        fs::create_directories(secure_store(t));
        auto stored = persist_login_state(t.app, "secret-1", k_login);
        ASSERT_FALSE(stored);
        EXPECT_EQ(k_store_read_failed, stored.error().code);
        EXPECT_EQ(std::nullopt, t.passwords.stored());
        EXPECT_FALSE(get_login_password(t.app));
        EXPECT_FALSE(clear_login_password(t.app));
        EXPECT_FALSE(load_login_cache_raw(t.app));
    }
    // The credential file cannot be read after the password was stored: the new password
    // stays stored, the cache is not replaced.
    {
        test::TestApp t;
        ASSERT_TRUE(persist_login_state(t.app, "secret-1", k_login));
        // A directory in place of the credential file makes reading it fail.
        fs::create_directories(credential_store(t));
        auto stored = persist_login_state(t.app, "secret-2", json{{"user", {{"email", "x@y"}}}});
        ASSERT_FALSE(stored);
        EXPECT_EQ(k_credential_store_read_failed, stored.error().code);
        EXPECT_EQ(std::optional<std::string>("secret-2"), t.passwords.stored());
        EXPECT_EQ(std::optional<json>(k_login), stored_cache(t));
    }
}

TEST(LoginStateTest, ClearingAnAbsentCacheWritesNothing) {
    test::TestApp t;
    // With no secure-store file, clearing succeeds and creates none.
    EXPECT_TRUE(clear_login_cache(t.app));
    EXPECT_FALSE(fs::exists(secure_store(t)));
    ASSERT_TRUE(set_store_json(secure_store(t), "user.settings", json::object()));
    // A file that holds no cache key is not rewritten, as the unchanged inode shows.
    const auto inode = test::inode_of(secure_store(t));
    EXPECT_TRUE(clear_login_cache(t.app));
    EXPECT_EQ(inode, test::inode_of(secure_store(t)));
}

TEST(LoginStateTest, CachedLoginIsRebuiltInItsCanonicalForm) {
    // Trimmed text, numbers given as text, wrong kinds and an unknown key, each of which must be
    // rebuilt by the reply rules.
    const json full_user = {{"email", " a@b.test "},
                            {"name", " Ann "},
                            {"clientId", " 42 "},
                            {"balance", 12.5},
                            {"currency", " USD "},
                            {"numDueInvoices", "3"},
                            {"numOverdueInvoices", 1.0},
                            {"numActiveTickets", "x"},
                            {"affiliateId", 7},
                            {"affiliateBalance", "3.25"},
                            {"affiliateVisitors", nullptr},
                            {"extra", 1}};
    const json plans =
        json::array({json{{"sid", 1}, {"dynamic_rate_case", json::array({{{"id", "p"}, {"rate", 2}}})}}});
    struct Case {
        const char* name;
        std::optional<json> value;
        std::optional<json> expected;
    };
    // A record is dropped unless user is an object holding a non-blank string e-mail. Otherwise
    // user keeps only its eleven known keys: e-mail and name are trimmed, currency is left as is,
    // and numbers are read from text, except balance, whose "12.5" becomes null. Unknown keys go.
    // The plans' rate cases join the cached top entry, non-array packages become an empty array,
    // and an object purchasableProducts becomes null.
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt},
        {"not an object", json::array(), std::nullopt},
        {"user not an object", json{{"user", "a@b"}}, std::nullopt},
        {"blank e-mail", json{{"user", {{"email", " \t "}}}}, std::nullopt},
        {"e-mail not a string", json{{"user", {{"email", 5}}}}, std::nullopt},
        {"full record",
         json{{"user", full_user},
              {"packages", plans},
              {"purchasableProducts", json::array({1})},
              {"dynamicRateCases", {{"top", {{"id", "top"}}}}},
              {"serverTimezone", " Asia/Tokyo "},
              {"unknown", true}},
         json{{"user",
               {{"email", "a@b.test"},
                {"name", "Ann"},
                {"clientId", 42},
                {"balance", 12.5},
                {"currency", " USD "},
                {"numDueInvoices", 3},
                {"numOverdueInvoices", 1},
                {"numActiveTickets", nullptr},
                {"affiliateId", 7},
                {"affiliateBalance", 3.25},
                {"affiliateVisitors", nullptr}}},
              {"packages", plans},
              {"purchasableProducts", json::array({1})},
              {"dynamicRateCases", {{"p", {{"id", "p"}, {"rate", 2}}}, {"top", {{"id", "top"}}}}},
              {"serverTimezone", "Asia/Tokyo"}}},
        {"bare record",
         json{{"user", {{"email", "a@b"}, {"balance", "12.5"}, {"name", "  "}, {"currency", 1}}},
              {"packages", "x"},
              {"purchasableProducts", json::object()},
              {"serverTimezone", "  "}},
         json{{"user",
               {{"email", "a@b"},
                {"name", nullptr},
                {"clientId", nullptr},
                {"balance", nullptr},
                {"currency", nullptr},
                {"numDueInvoices", nullptr},
                {"numOverdueInvoices", nullptr},
                {"numActiveTickets", nullptr},
                {"affiliateId", nullptr},
                {"affiliateBalance", nullptr},
                {"affiliateVisitors", nullptr}}},
              {"packages", json::array()},
              {"purchasableProducts", nullptr},
              {"dynamicRateCases", json::object()},
              {"serverTimezone", nullptr}}},
    };
    for (const auto& c : cases) {
        const auto rebuilt = normalize_cached_login(c.value);
        EXPECT_EQ(c.expected, rebuilt) << c.name;
        if (rebuilt) {
            // Whenever clientId is present, it must be a JSON integer, so 42 and not 42.0.
            EXPECT_TRUE((*rebuilt)["user"]["clientId"].is_null() ||
                        (*rebuilt)["user"]["clientId"].is_number_integer())
                << c.name;
        }
    }
    // A leading no-break space is trimmed. When user or its e-mail is the wrong kind, the result
    // is an empty string.
    EXPECT_EQ("a@b", login_cache_email(json{{"user", {{"email", "\u00a0a@b "}}}}));
    EXPECT_EQ("", login_cache_email(json{{"user", {{"email", 5}}}}));
    EXPECT_EQ("", login_cache_email(json{{"user", "a@b"}}));
    EXPECT_EQ("", login_cache_email(json(nullptr)));
}

TEST(LoginStateTest, TypedEmailAndPasswordAreChecked) {
    struct Case {
        const char* name;
        std::string email;
        std::string password;
        const char* message; // empty: both pass
    };
    // An e-mail passes once it contains an @ and no CR, LF or NUL, so " @ " passes. The length
    // check ignores padding of plain and no-break spaces. "secret\n" would be six letters after
    // trimming, yet it is refused, so the check for invalid characters also sees the ends.
    const Case cases[] = {
        {"plain", "a@b.test", "secret", ""},
        {"at sign alone with spaces", " @ ", "secret", ""},
        {"no at sign", "ab.test", "secret", "Invalid email format"},
        {"blank e-mail", " \u00a0 ", "secret", "Invalid email format"},
        {"line break inside the e-mail", "a@b\r\nX-Other: 1", "secret", "Invalid email format"},
        {"NUL inside the e-mail", std::string("a@b\0c", 5), "secret", "Invalid email format"},
        {"five letters with spaces around", "a@b", "  abcde  ", "Password must be at least 6 characters"},
        {"six Cyrillic letters", "a@b", "пароль", ""},
        {"six Chinese letters", "a@b", "密码密码密码", ""},
        {"padding of no-break spaces", "a@b", "\u00a0abcde\u00a0", "Password must be at least 6 characters"},
        {"line break inside the password", "a@b", "secret\nX-Other: 1",
         "Password contains invalid characters"},
        {"line break around the password", "a@b", "secret\n", "Password contains invalid characters"},
        {"NUL inside the password", "a@b", std::string("sec\0ret", 7),
         "Password contains invalid characters"},
    };
    for (const auto& c : cases) {
        auto email = validate_email(c.email);
        auto password = validate_password(c.password);
        // The e-mail error is taken first, so any case expecting a password message needs a valid
        // e-mail.
        const AppError* error = !email ? &email.error() : !password ? &password.error() : nullptr;
        if (std::string(c.message).empty()) {
            EXPECT_EQ(nullptr, error) << c.name << ": " << (error ? debug_form(*error) : "");
        } else {
            ASSERT_NE(nullptr, error) << c.name;
            EXPECT_EQ((AppError{"VALIDATION_ERROR", c.message, std::nullopt}), *error) << c.name;
        }
    }
}

} // namespace
} // namespace tamri
