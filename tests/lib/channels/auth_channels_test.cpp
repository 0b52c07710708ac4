/*
 * Tests the auth channel handlers against a local account-service stub reached over HTTPS. Each
 * fixture builds a test app, points its account endpoint at the stub and installs a recording
 * renderer. Results are observed through the password store, the login cache in secure-store.json,
 * the requests the stub recorded, emitted events and captured log warnings. The refresh's
 * runtime-config check is driven through the renderer, whose text is the first plan's node ids, so
 * dropping a node changes what is compared. Further tests cover sign-out racing an in-flight
 * request, auto-auth link checks and channel payload validation.
 */
#include "lib/channels/auth_channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "account/account_operations.h"
#include "account/login_state.h"
#include "account/store_file.h"
#include "common/clock.h"
#include "common/json_util.h"
#include "fixtures/account_service_stub.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "fixtures/test_app.h"
#include "lib/channels/dispatch.h"
#include "runtime/vpn_status.h"
#include "singbox/config_renderer.h"
#include "singbox/runtime_layout.h"
#include "singbox/templates.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stub's default account; sign_in uses these credentials unless told otherwise.
constexpr const char* k_alice = "alice@example.test";
constexpr const char* k_alice_password = "alice-password";

// Sets only the kind of fault. Callers fill in the body, message or delay that the kind uses.
test::StubFault fault(const char* kind) {
    test::StubFault f;
    f.kind = kind;
    return f;
}

// Stands in for the configuration writer: the "configuration" of a login is the list of its
// first plan's node ids, so that a changed node list changes the text. Counts its calls.
struct RecordingRenderer {
    RecordingRenderer() {
        // Counts each read. A set read_failure is returned as the error; otherwise the result is
        // the file at the runtime config path if one exists.
        renderer.read_current_runtime_config = [this](const App& app) -> Result<std::optional<std::string>> {
            ++reads;
            if (read_failure) {
                return fail(*read_failure);
            }
            return read_if_exists(*runtime_config_path(app));
        };
        // Counts each render. The output depends only on the login data, so settings and selection
        // have no effect.
        renderer.render_config_from_state =
            [this](const App&, const json& login, const Settings&,
                   const UserSelection&) -> Result<std::optional<std::string>> {
            ++renders;
            return text_for(login);
        };
    }

    // Gives nullopt when packages is absent, not an array or empty. Otherwise it gives the compact
    // JSON array of the first plan's node ids, with "" for a node without an id; nodes a and b
    // give ["a","b"].
    static std::optional<std::string> text_for(const json& login) {
        const json* packages = json_member(login, "packages");
        if (packages == nullptr || !packages->is_array() || packages->empty()) {
            return std::nullopt;
        }
        json ids = json::array();
        for (const auto& node : (*packages)[0].value("node", json::array())) {
            ids.push_back(node.value("id", ""));
        }
        return dump_compact(ids);
    }

    ConfigRenderer renderer;
    // The tests reset both counters before each case and compare them with 0 or 1.
    std::atomic<int> reads{0};
    std::atomic<int> renders{0};
    // When set, every read fails with this error until the test clears it.
    std::optional<AppError> read_failure;
};

class AccountOperationsTest : public ::testing::Test {
protected:
    // Members are initialized in declaration order before this body runs, so http already exists
    // here. The stub must be started before its endpoint is read.
    AccountOperationsTest() : stub(test::AccountServiceStub::default_data()) {
        stub.start();
        t.app.settings.account_api_endpoint = stub.endpoint();
        t.app.renderer = &renderer.renderer;
        t.state.http_client = http;
    }

    Result<json> sign_in(const std::string& email = k_alice, const std::string& password = k_alice_password) {
        return login_from_page(t.app, *http, email, password);
    }

    Result<json> invoke(const std::string& channel, const json& payload = nullptr) {
        return handle_invoke(t.app, "main", channel, payload);
    }

    // The dereference assumes the store file itself reads without error; nullopt means no cache is
    // stored.
    std::optional<json> stored_cache() {
        return *get_store_json(t.app.paths.data_dir / "secure-store.json", k_login_cache_store_key);
    }

    // A fresh sandbox may lack the runtime directory, so it is created first.
    void write_running_config(const std::string& text) {
        const fs::path path = *runtime_config_path(t.app);
        fs::create_directories(path.parent_path());
        test::write_file(path, text);
    }

    // The shipped login reply of alice with the first plan's last node removed.
    static std::string alice_reply_with_one_node_less() {
        // The raw reply names the plans "package" and carries a result field, while the stored
        // login data exposes "packages".
        json reply = test::AccountServiceStub::default_data()["accounts"][0]["login"];
        reply["package"][0]["node"].erase(reply["package"][0]["node"].size() - 1);
        reply["result"] = "success";
        return reply.dump();
    }

    // Signed out means both no password and no cached login.
    void expect_signed_out(const std::string& what) {
        EXPECT_EQ(std::nullopt, t.passwords.stored()) << what;
        EXPECT_EQ(std::nullopt, stored_cache()) << what;
    }

    test::TestApp t;
    test::AccountServiceStub stub;
    RecordingRenderer renderer;
    std::shared_ptr<HttpClient> http = test::client_trusting_test_ca();
};

TEST_F(AccountOperationsTest, SignInStoresThePasswordAndTheLoginData) {
    // No tray exists in tests, so the refresh after login only logs a warning and the sign-in
    // still succeeds.
    test::LogCapture log;
    // The spaces cannot cross HTTP (the server drops them), but they are kept in the store.
    auto data = sign_in(k_alice, "  alice-password  ");
    ASSERT_TRUE(data) << debug_form(data.error());
    EXPECT_EQ("alice@example.test", (*data)["user"]["email"]) << "the e-mail the service returned, trimmed";
    EXPECT_EQ(2u, (*data)["packages"].size());
    EXPECT_EQ(std::optional<std::string>("  alice-password  "), t.passwords.stored());
    EXPECT_EQ(std::optional<json>(*data), stored_cache());
    EXPECT_EQ(1u, log.count_warnings_starting_with(
                      "[tray] Failed to refresh after login: AppError { code: \"TRAY_NOT_INITIALIZED\""));

    // Exactly one login request is sent, identified by its act and e-mail headers.
    const auto seen = stub.requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_TRUE(seen[0].violations.empty()) << seen[0].to_json().dump();
    EXPECT_EQ("login", seen[0].header("X-User-Act"));
    EXPECT_EQ(k_alice, seen[0].header("X-User-Email"));
    // The file text is kept so that the later session read can be shown to leave the file byte for
    // byte the same.
    const std::string store_text = test::read_file(t.app.paths.data_dir / "secure-store.json");
    EXPECT_EQ(std::string::npos, store_text.find("alice-password")) << "the password stays out of files";

    // The restored session is the same record, rebuilt, and reading it writes nothing.
    auto session = get_session_for_page(t.app);
    ASSERT_TRUE(session);
    EXPECT_EQ(*data, *session);
    EXPECT_EQ(store_text, test::read_file(t.app.paths.data_dir / "secure-store.json"));
}

TEST_F(AccountOperationsTest, FailedSignInStoresNothing) {
    struct Case {
        const char* name;
        std::optional<test::StubFault> fault;
        std::string password;
        const char* code;
        const char* message;
    };
    // A success reply that has no user e-mail.
    test::StubFault no_email = fault("body");
    no_email.body = R"({"result":"success","name":"x"})";
    const Case cases[] = {
        {"wrong password", std::nullopt, "wrong-password", "AUTH_INVALID_CREDENTIALS",
         "Email or Password Invalid!"},
        {"reply without e-mail", no_email, k_alice_password, "API_INVALID_RESPONSE",
         "Login response is missing email"},
    };
    for (const auto& c : cases) {
        stub.clear_faults();
        if (c.fault) {
            stub.set_fault("login", *c.fault);
        }
        auto data = sign_in(k_alice, c.password);
        ASSERT_FALSE(data) << c.name;
        EXPECT_EQ(c.code, data.error().code) << c.name;
        EXPECT_EQ(c.message, data.error().message) << c.name;
        // Each refused sign-in leaves neither the password nor a cache behind.
        expect_signed_out(c.name);
    }
    // No secret store at all: the sign-in fails and nothing is cached.
    stub.clear_faults();
    // The password store refuses the write, so the sign-in fails with a write error and no cache
    // is written.
    t.passwords.set_failure("Cannot autolaunch D-Bus without X11 $DISPLAY");
    auto data = sign_in();
    ASSERT_FALSE(data);
    EXPECT_EQ("CREDENTIAL_STORE_WRITE_FAILED", data.error().code);
    EXPECT_EQ(std::nullopt, stored_cache());
}

// A login reply within the reply's cap whose data would not fit the store once written (each
// invalid byte of a node's text becomes U+FFFD, three bytes) fails the sign-in with the store's
// write error and locks nothing: the next sign-in works.
TEST_F(AccountOperationsTest, ASignInThatWouldPassTheStoresCapFailsAndTheNextOneWorks) {
    // The note field is 6,000,000 bytes, each 0xFF. Written as U+FFFD, three bytes apiece, it
    // comes to 18,000,000 bytes.
    test::StubFault oversized = fault("body");
    json reply = test::AccountServiceStub::default_data()["accounts"][0]["login"];
    reply["result"] = "success";
    std::string body = reply.dump();
    const std::string note = "\"note\":\"" + std::string(6'000'000, '\xff') + "\",";
    const std::string first_node = "\"node\":[{";
    // Guards the insert below, whose offset would be meaningless if the marker were missing.
    ASSERT_NE(std::string::npos, body.find(first_node));
    // The note goes just inside the first node object, so it becomes part of that node's text.
    body.insert(body.find(first_node) + first_node.size(), note);
    oversized.body = body;
    stub.set_fault("login", oversized);
    auto data = sign_in();
    ASSERT_FALSE(data);
    EXPECT_EQ("APP_STORE_WRITE_FAILED", data.error().code) << debug_form(data.error());
    EXPECT_EQ(std::nullopt, stored_cache());

    // With the faults cleared, the same sign-in succeeds and its data is cached.
    stub.clear_faults();
    auto again = sign_in();
    ASSERT_TRUE(again) << debug_form(again.error());
    EXPECT_EQ(std::optional<json>(*again), stored_cache());
}

TEST_F(AccountOperationsTest, SessionRestoreDropsAnUnusableCacheButKeepsThePassword) {
    // No password and no cache give a null session, not an error.
    auto none = get_session_for_page(t.app);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_null());

    // An e-mail of blanks makes the cache unusable. Restoring drops the cache but leaves the
    // password in place.
    ASSERT_TRUE(persist_login_state(t.app, k_alice_password, json{{"user", {{"email", "  "}}}}));
    auto blank = get_session_for_page(t.app);
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->is_null());
    EXPECT_EQ(std::nullopt, stored_cache());
    EXPECT_EQ(std::optional<std::string>(k_alice_password), t.passwords.stored());

    // A locked keyring is an error, and the session stays for later.
    ASSERT_TRUE(sign_in());
    t.passwords.set_failure("The keyring is locked");
    auto locked = get_session_for_page(t.app);
    ASSERT_FALSE(locked);
    EXPECT_EQ("CREDENTIAL_STORE_READ_FAILED", locked.error().code);
    t.passwords.set_failure(std::nullopt);
    EXPECT_TRUE(stored_cache().has_value());
}

TEST_F(AccountOperationsTest, RefreshNeedsTheStoredCredentials) {
    // With neither password nor cache, the refresh fails before any request is made.
    auto signed_out = refresh_session_from_page(t.app, *http, nullptr);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ((AppError{"AUTH_REAUTH_REQUIRED", "Please login again to continue", std::nullopt}),
              signed_out.error());
    // A password without a cache has no e-mail to send.
    t.passwords.put(k_alice_password);
    // With a password but no cache, there is still no e-mail to send, so re-authentication is
    // required.
    auto no_cache = refresh_session_from_page(t.app, *http, nullptr);
    ASSERT_FALSE(no_cache);
    EXPECT_EQ("AUTH_REAUTH_REQUIRED", no_cache.error().code);
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(AccountOperationsTest, RefreshRefusedByTheServiceLeavesTheSessionStored) {
    ASSERT_TRUE(sign_in());
    const auto cache = stored_cache();
    // A service error carrying this message is reported as invalid credentials.
    test::StubFault refused = fault("service_error");
    refused.message = "Email or Password Invalid!";
    stub.set_fault("login", refused);
    auto refreshed = refresh_session_from_page(t.app, *http, json{{"checkRuntimeConfigChange", true}});
    ASSERT_FALSE(refreshed);
    EXPECT_EQ("AUTH_INVALID_CREDENTIALS", refreshed.error().code);
    // Signing out is the page's answer to that code, not the core's.
    EXPECT_EQ(std::optional<std::string>(k_alice_password), t.passwords.stored());
    EXPECT_EQ(cache, stored_cache());
}

TEST_F(AccountOperationsTest, RefreshComparesTheRunningConfigurationOnlyWhenAskedAndRunning) {
    // The spaces around the password let each case check that the refresh keeps the stored
    // password unchanged.
    ASSERT_TRUE(sign_in(k_alice, " alice-password "));
    // The text the renderer produces for the unchanged node list, used as a running file that
    // matches.
    const auto current = RecordingRenderer::text_for(*stored_cache());
    ASSERT_TRUE(current);
    test::StubFault fewer_nodes = fault("body");
    fewer_nodes.body = alice_reply_with_one_node_less();

    // rendered stands for both one render and one read.
    struct Case {
        const char* name;
        json payload;
        bool runtime_active;
        std::optional<std::string> running; // "config.json"; none: missing
        bool fewer_nodes;                   // the service returns a changed node list
        bool changed;
        bool rendered;
    };
    // Used where the runtime is down, so the file is never read and its content cannot matter.
    const std::string invalid_utf8 = "\xff\xfe not a configuration";
    // Only an asked check with the runtime active reads and renders. A missing running file counts
    // as unchanged, the same list as unchanged and a shorter list as changed.
    const Case cases[] = {
        {"no payload", nullptr, true, "old", true, false, false},
        {"empty payload", json::object(), true, "old", true, false, false},
        {"check not asked", json{{"checkRuntimeConfigChange", false}}, true, "old", true, false, false},
        {"runtime down", json{{"checkRuntimeConfigChange", true}}, false, invalid_utf8, true, false, false},
        {"no running configuration", json{{"checkRuntimeConfigChange", true}}, true, std::nullopt, true,
         false, true},
        {"same node list", json{{"checkRuntimeConfigChange", true}}, true, current, false, false, true},
        {"different node list", json{{"checkRuntimeConfigChange", true}}, true, current, true, true, true},
    };
    for (const auto& c : cases) {
        stub.clear_faults();
        if (c.fewer_nodes) {
            stub.set_fault("login", fewer_nodes);
        }
        // Every case starts with no running file; removing a missing file is not an error.
        fs::remove(*runtime_config_path(t.app));
        if (c.running) {
            write_running_config(*c.running);
        }
        t.state.runtime_active.store(c.runtime_active);
        renderer.renders = 0;
        renderer.reads = 0;
        auto refreshed = refresh_session_from_page(t.app, *http, c.payload);
        ASSERT_TRUE(refreshed) << c.name << ": " << debug_form(refreshed.error());
        EXPECT_EQ(json(c.changed), (*refreshed)["runtimeConfigChanged"]) << c.name;
        EXPECT_EQ(c.rendered ? 1 : 0, renderer.renders.load()) << c.name;
        EXPECT_EQ(c.rendered ? 1 : 0, renderer.reads.load()) << c.name;
        // The stored cache is the new data without the extra key, and the password is the
        // stored one, spaces and all.
        json without_flag = *refreshed;
        without_flag.erase("runtimeConfigChanged");
        EXPECT_EQ(std::optional<json>(without_flag), stored_cache()) << c.name;
        EXPECT_EQ(std::optional<std::string>(" alice-password "), t.passwords.stored()) << c.name;
    }
}

TEST_F(AccountOperationsTest, RefreshWithoutPlansOrWithAFailingCheck) {
    // Nothing to render: no change.
    ASSERT_TRUE(sign_in("bob@example.test", "bob-password"));
    t.state.runtime_active.store(true);
    write_running_config("{}");
    auto bob = refresh_session_from_page(t.app, *http, json{{"checkRuntimeConfigChange", true}});
    ASSERT_TRUE(bob) << debug_form(bob.error());
    EXPECT_EQ(false, (*bob)["runtimeConfigChanged"]);

    // A check that fails fails the refresh, after the new data was stored.
    ASSERT_TRUE(sign_in());
    // The cache is replaced with a user-only record, so the refresh must fetch and store the full
    // data before its check fails.
    ASSERT_TRUE(clear_login_cache(t.app));
    ASSERT_TRUE(persist_login_state(t.app, k_alice_password, json{{"user", {{"email", k_alice}}}}));
    // The read fails after the new data is stored; the session read afterwards shows both plans.
    renderer.read_failure = app_error("SINGBOX_CONFIG_READ_FAILED", "Failed to read sing-box config");
    auto failed = refresh_session_from_page(t.app, *http, json{{"checkRuntimeConfigChange", true}});
    ASSERT_FALSE(failed);
    EXPECT_EQ("SINGBOX_CONFIG_READ_FAILED", failed.error().code);
    auto session = get_session_for_page(t.app);
    ASSERT_TRUE(session);
    EXPECT_EQ(2u, (*session)["packages"].size()) << "the refreshed data is what the next start sees";
}

// Sign-out arrives while the account service is still answering: the answer is dropped.
TEST_F(AccountOperationsTest, SignOutWinsOverASignInOrRefreshUnderWay) {
    test::StubFault slow = fault("delay");
    // The delay holds the reply open long enough for the sign-out to land mid-request.
    slow.delay = 1500ms;
    for (const bool refresh : {true, false}) {
        const std::string what = refresh ? "refresh" : "sign-in";
        stub.clear_faults();
        ASSERT_TRUE(sign_in()) << what;
        // Clearing the requests lets the wait below see only the delayed request.
        stub.clear_requests();
        stub.set_fault("login", slow);
        auto pending = std::async(std::launch::async, [&] {
            return refresh ? refresh_session_from_page(t.app, *http, nullptr) : sign_in();
        });
        // Sign out once the request has reached the service (bounded wait).
        for (int i = 0; i < 300 && stub.requests().empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(stub.requests().empty()) << what;
        auto signed_out = logout_from_page(t.app);
        ASSERT_TRUE(signed_out) << what;
        // The late reply is discarded: the call fails with re-authentication required, and the
        // check below shows nothing was stored.
        auto outcome = pending.get();
        ASSERT_FALSE(outcome) << what;
        EXPECT_EQ("AUTH_REAUTH_REQUIRED", outcome.error().code) << what;
        expect_signed_out(what);
    }
    // A sign-in that starts after the sign-out is not affected.
    stub.clear_faults();
    EXPECT_TRUE(sign_in());
    EXPECT_TRUE(stored_cache().has_value());
}

// A running sing-box outlives the sign-out, so the status keeps saying so; the next sign-in
// tells the page (which forgot it at the sign-out) what runs, with a new stamp.
TEST_F(AccountOperationsTest, SignOutKeepsTheStatusOfARunningTunnel) {
    ASSERT_TRUE(sign_in());
    // connectedAtMs is set to 1234, and the events are then cleared so that only the sign-out's
    // events are counted.
    set_vpn_status_with_connected_at_ms(t.app, VpnState::connected, std::nullopt, 1234);
    t.events.clear();
    ASSERT_TRUE(invoke("auth:logout", nullptr));
    expect_signed_out("logout");
    // The tunnel keeps running, so the sign-out emits no VPN event and leaves the status
    // connected.
    EXPECT_TRUE(t.events.named("vpn:onStatus").empty());
    EXPECT_EQ("connected", current_vpn_status_value(t.state)["state"]);
    EXPECT_TRUE(t.state.runtime_active.load());

    // The stamp is taken before the sign-in, so the event's ts must be at least this value, which
    // makes it fresh.
    const std::uint64_t before = now_ms();
    ASSERT_TRUE(sign_in());
    const auto events = t.events.named("vpn:onStatus");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("connected", events[0].payload["state"]);
    EXPECT_EQ(1234, events[0].payload["connectedAtMs"]);
    EXPECT_GE(events[0].payload["ts"].get<std::uint64_t>(), before);
}

// Behind a failed start's "error" nothing runs: the sign-out records "disconnected".
TEST_F(AccountOperationsTest, SignOutClearsTheSessionAndRecordsDisconnected) {
    ASSERT_TRUE(sign_in());
    // An error status means nothing runs, so the sign-out records disconnected and emits exactly
    // one event.
    set_vpn_status_with_connected_at_ms(t.app, VpnState::error, "Failed to download sing-box binary",
                                        std::nullopt);
    t.events.clear();
    // Copies of the store that a crash or a damaged read left behind hold the login cache too.
    const fs::path data = t.app.paths.data_dir;
    // Three copies of the store file under other names, each holding the login cache.
    for (const char* leftover : {"secure-store.json.Ab12Cd", "secure-store.1796000000000.tmp",
                                 "secure-store.corrupt-1796000000000.json"}) {
        test::write_file(data / leftover, test::read_file(data / "secure-store.json"));
    }
    test::LogCapture log;
    auto result = invoke("auth:logout", json{{"ignored", true}});
    ASSERT_TRUE(result) << debug_form(result.error());
    EXPECT_EQ(json({{"ok", true}}), *result);
    expect_signed_out("logout");
    for (const auto& entry : fs::directory_iterator(data)) {
        const std::string name = entry.path().filename().string();
        // Every name starting with "secure-store." must be the live file or its lock; all the
        // copies are gone.
        EXPECT_TRUE(!name.starts_with("secure-store.") || name == "secure-store.json" ||
                    name == "secure-store.json.lock")
            << name << " is left after sign-out";
    }
    const auto events = t.events.named("vpn:onStatus");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("disconnected", events[0].payload["state"]);
    // As with sign-in, the missing tray only causes a logged warning.
    EXPECT_EQ(1u, log.count_warnings_starting_with("[tray] Failed to refresh after logout: "));

    // A keyring that refuses the deletion fails the sign-out before anything changes.
    ASSERT_TRUE(sign_in());
    // The keyring refuses the deletion, so the sign-out fails and the cache is still there.
    t.passwords.set_failure("The keyring is locked");
    auto refused = logout_from_page(t.app);
    ASSERT_FALSE(refused);
    EXPECT_EQ("CREDENTIAL_STORE_WRITE_FAILED", refused.error().code);
    t.passwords.set_failure(std::nullopt);
    EXPECT_TRUE(stored_cache().has_value());
}

// A stand-in opener first on PATH records each URL it was started with.
class AutoAuthTest : public AccountOperationsTest {
protected:
    AutoAuthTest() {
        const fs::path opener = t.sandbox / "bin" / "xdg-open";
        // The script appends its first argument, one line per call, to the opened file.
        test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened_file().string() + "\"\n");
        // Owner permissions include execute, so the script can be started by name.
        fs::permissions(opener, fs::perms::owner_all);
        // The sandbox bin directory comes first on PATH, ahead of /usr/bin and /bin.
        path = std::make_unique<test::ScopedEnv>("PATH",
                                                 ((t.sandbox / "bin").string() + ":/usr/bin:/bin").c_str());
    }

    fs::path opened_file() const { return t.sandbox / "opened"; }

    // Waits (at most 5 s) for the opener to have written a line.
    std::string opened() {
        // Polls for up to 500 × 10 ms, that is 5 s.
        for (int i = 0; i < 500 && !fs::exists(opened_file()); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // An empty string means the opener never ran.
        return fs::exists(opened_file()) ? test::read_file(opened_file()) : "";
    }

    std::unique_ptr<test::ScopedEnv> path;
};

TEST_F(AutoAuthTest, LinkIsReturnedAndOpenedUnlessTheCallerOpensItItself) {
    // Signed out, the link request fails before anything is sent.
    auto signed_out = get_auto_auth(t.app, *http, json::object());
    ASSERT_FALSE(signed_out);
    EXPECT_EQ("AUTH_REAUTH_REQUIRED", signed_out.error().code);

    ASSERT_TRUE(sign_in());
    // openExternal false returns the link without running the opener.
    auto kept =
        invoke("auth:getAutoAuth", json{{"redirectPath", "supporttickets.php"}, {"openExternal", false}});
    ASSERT_TRUE(kept) << debug_form(kept.error());
    EXPECT_EQ(101, (*kept)["clientId"]);
    EXPECT_EQ("supporttickets.php", (*kept)["redirectPath"]);
    EXPECT_TRUE((*kept)["accessToken"].is_string());
    const std::string url = (*kept)["autoauthUrl"];
    // The URL points at the local stub.
    EXPECT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
    const auto seen = stub.requests();
    ASSERT_FALSE(seen.empty());
    // The request carries the redirect path and the stored password as headers.
    EXPECT_EQ("supporttickets.php", seen.back().header("X-Redirect-Path"));
    EXPECT_EQ(k_alice_password, seen.back().header("X-User-Password"));

    // Without openExternal the link is opened, and the opener records the URL followed by a
    // newline.
    auto opened_link = invoke("auth:getAutoAuth", json{{"redirectPath", "cart.php?a=add&pid=1"}});
    ASSERT_TRUE(opened_link) << debug_form(opened_link.error());
    EXPECT_EQ((*opened_link)["autoauthUrl"].get<std::string>() + "\n", opened());
}

TEST_F(AutoAuthTest, ReplyIsCheckedInOrder) {
    ASSERT_TRUE(sign_in());
    struct Case {
        const char* name;
        json reply;
        const char* message; // empty: success
        json redirect_path;
    };
    // A negative client id is accepted, and the padded token and URL are expected back trimmed.
    const json good = {{"result", "success"},
                       {"client_id", -5},
                       {"access_token", " token "},
                       {"autoauth_url", " https://site.example.test/x "}};
    // A discarded value removes the key; any other value replaces it.
    const auto with = [&](const char* key, json value) {
        json reply = good;
        if (value.is_discarded()) {
            reply.erase(key);
        } else {
            reply[key] = std::move(value);
        }
        return reply;
    };
    // A client id must be an integer that fits in signed 64 bits: 9223372036854775808 is 2^63, one
    // past the largest value, and is rejected. A blank or non-text redirect path becomes null, and
    // a padded one is trimmed.
    const Case cases[] = {
        {"negative client id", good, "", nullptr},
        {"client id as text", with("client_id", "12"), "Invalid autoauth client id", nullptr},
        {"fractional client id", with("client_id", 1.5), "Invalid autoauth client id", nullptr},
        {"client id past 64 bits", with("client_id", 9223372036854775808ull), "Invalid autoauth client id",
         nullptr},
        {"no client id", with("client_id", json(json::value_t::discarded)), "Invalid autoauth client id",
         nullptr},
        {"blank token", with("access_token", "  "), "Invalid autoauth access token", nullptr},
        {"token not text", with("access_token", 5), "Invalid autoauth access token", nullptr},
        {"no URL", with("autoauth_url", json(json::value_t::discarded)), "Invalid autoauth URL", nullptr},
        {"blank redirect path", with("redirect_path", " "), "", nullptr},
        {"redirect path not text", with("redirect_path", 3), "", nullptr},
        {"redirect path trimmed", with("redirect_path", " affiliates.php "), "", "affiliates.php"},
    };
    for (const auto& c : cases) {
        test::StubFault body = fault("body");
        body.body = c.reply.dump();
        stub.set_fault("getautoauth", body);
        // openExternal false keeps the opener from running for the accepted cases.
        auto link = get_auto_auth(t.app, *http, json{{"openExternal", false}});
        if (std::string(c.message).empty()) {
            ASSERT_TRUE(link) << c.name << ": " << debug_form(link.error());
            EXPECT_EQ((json{{"accessToken", "token"},
                            {"autoauthUrl", "https://site.example.test/x"},
                            {"clientId", -5},
                            {"redirectPath", c.redirect_path}}),
                      *link)
                << c.name;
        } else {
            ASSERT_FALSE(link) << c.name;
            EXPECT_EQ((AppError{"API_INVALID_RESPONSE", c.message, std::nullopt}), link.error()) << c.name;
        }
    }
    // A link of another scheme is never opened, even though the service answered.
    test::StubFault ftp = fault("body");
    ftp.body = with("autoauth_url", "ftp://site.example.test/x").dump();
    stub.set_fault("getautoauth", ftp);
    auto refused = get_auto_auth(t.app, *http, json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ((AppError{"VALIDATION_ERROR", "Only HTTP(S) URLs are allowed", std::nullopt}), refused.error());
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(opened_file()));
}

TEST_F(AccountOperationsTest, LatencyResultsAreUploadedOnlyForTheSignedInUser) {
    // The extra key and the null latency show that the payload is forwarded unchanged.
    const json payload = {
        {"tested_at", 1700000000000}, {"latencies", {{"n-1", 35}, {"n-2", nullptr}}}, {"x", 1}};
    // Signed out, the upload reports success and sends no request.
    auto signed_out = invoke("nodeLatency:uploadResults", payload);
    ASSERT_TRUE(signed_out) << debug_form(signed_out.error());
    EXPECT_EQ(json({{"ok", true}}), *signed_out);
    EXPECT_TRUE(stub.requests().empty()) << "nothing is sent while signed out";

    ASSERT_TRUE(sign_in());
    stub.clear_requests();
    ASSERT_TRUE(invoke("nodeLatency:uploadResults", payload));
    auto seen = stub.requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_TRUE(seen[0].violations.empty()) << seen[0].to_json().dump();
    EXPECT_EQ(payload, *parse_json(seen[0].body)) << "the payload goes unchanged";

    // The service's failure changes nothing for the page; it is logged.
    test::StubFault broken = fault("status");
    stub.set_fault("uploadnodelatency", broken);
    // Held in an optional so the call runs while the log is captured and its result can be checked
    // afterwards.
    std::optional<Result<json>> ignored;
    {
        test::LogCapture log;
        ignored = upload_node_latency(t.app, *http, payload);
        EXPECT_EQ(1u, log.count_warnings_starting_with(
                          "[vpn] Failed to upload node latency: AppError { code: \"API_HTTP_ERROR\""))
            << testing::PrintToString(log.warnings());
    }
    ASSERT_TRUE(*ignored);
    EXPECT_EQ(json({{"ok", true}}), **ignored);

    // A store that cannot be read still fails the call.
    t.passwords.set_failure("The keyring is locked");
    auto unreadable = upload_node_latency(t.app, *http, payload);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ("CREDENTIAL_STORE_READ_FAILED", unreadable.error().code);
}

TEST_F(AccountOperationsTest, ChannelPayloadChecks) {
    struct Case {
        const char* name;
        const char* channel;
        const char* payload;
        // No one is signed in yet, so a payload that passes validation fails in the handler with
        // re-authentication required.
        const char* message; // the VALIDATION_ERROR; empty: the handler runs ("AUTH_REAUTH_REQUIRED")
    };
    // The password " abcde " is 7 characters as typed but 5 once trimmed, which is below the
    // minimum of 6. A CR LF in redirectPath is rejected.
    const Case cases[] = {
        {"login without payload", "auth:login", "null", "payload is required"},
        {"login with an array", "auth:login", R"([{"email":"a@b","password":"secret"}])",
         "payload is required"},
        {"login with a blank e-mail", "auth:login", R"({"email":"  ","password":"secret"})",
         "email must be a string"},
        {"login with a number as e-mail", "auth:login", R"({"email":5,"password":"secret"})",
         "email must be a string"},
        {"login without password", "auth:login", R"({"email":"a@b"})", "password must be a string"},
        {"login with a bad e-mail", "auth:login", R"({"email":"ab","password":"secret"})",
         "Invalid email format"},
        {"login with a short password", "auth:login", R"({"email":"a@b","password":" abcde "})",
         "Password must be at least 6 characters"},
        {"refresh with text", "auth:refreshSession", R"("x")", "payload must be an object"},
        {"refresh with a flag as text", "auth:refreshSession", R"({"checkRuntimeConfigChange":"yes"})",
         "checkRuntimeConfigChange must be a boolean value"},
        {"refresh without payload", "auth:refreshSession", "null", ""},
        {"link without payload", "auth:getAutoAuth", "null", "payload is required"},
        {"link with a null path", "auth:getAutoAuth", R"({"redirectPath":null})",
         "redirectPath cannot be empty"},
        {"link with a blank path", "auth:getAutoAuth", R"({"redirectPath":" "})",
         "redirectPath cannot be empty"},
        {"link with a header in the path", "auth:getAutoAuth", R"({"redirectPath":"a.php\r\nX-Other: 1"})",
         "redirectPath contains invalid characters"},
        {"link with a text flag", "auth:getAutoAuth", R"({"openExternal":"no"})",
         "openExternal must be a boolean value"},
        {"link with nothing", "auth:getAutoAuth", "{}", ""},
        {"upload without results", "nodeLatency:uploadResults", R"({"tested_at":1})",
         "latencies must be an object"},
    };
    for (const auto& c : cases) {
        // Each raw payload is parsed first, so null, arrays and text reach the handlers as they
        // would from the page.
        auto result = invoke(c.channel, *parse_json(c.payload));
        ASSERT_FALSE(result) << c.name;
        if (std::string(c.message).empty()) {
            EXPECT_EQ("AUTH_REAUTH_REQUIRED", result.error().code) << c.name;
        } else {
            EXPECT_EQ((AppError{"VALIDATION_ERROR", c.message, std::nullopt}), result.error()) << c.name;
        }
    }
    EXPECT_TRUE(stub.requests().empty()) << "a refused payload sends nothing";

    // A sign-in through the channel: the e-mail trimmed, the password as typed.
    auto data =
        invoke("auth:login", json{{"email", "  alice@example.test "}, {"password", " alice-password"}});
    ASSERT_TRUE(data) << debug_form(data.error());
    EXPECT_EQ(std::optional<std::string>(" alice-password"), t.passwords.stored());
    EXPECT_EQ(k_alice, stub.requests().back().header("X-User-Email"));
}

} // namespace
} // namespace tamri
