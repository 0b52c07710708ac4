/*
 * Tests the account service client in two layers. The first layer is the pure steps: the time
 * limit chosen for an action, the HTTP request built from a call, the mapping of service messages
 * to error codes, reading a reply, and turning a transfer failure into an application error. The
 * second layer drives api_request against a local stub service over TLS, using a client that
 * trusts the test certificate authority. Those tests check the headers the service sees, refusals,
 * time-outs, unreachable or untrusted endpoints, and values or endpoints refused before anything
 * is sent.
 */
#include "account/account_api.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixtures/account_service_stub.h"
#include "fixtures/log_capture.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;
using test::AccountServiceStub;
using test::StubFault;

// Only the endpoint is set; every other build setting keeps its default.
BuildSettings settings_for(const std::string& endpoint) {
    BuildSettings settings;
    settings.account_api_endpoint = endpoint;
    return settings;
}

// An absent email or password sends no credential header, as the getproducts checks below rely on.
ApiCall call_of(std::string action, std::optional<std::string> email = std::nullopt,
                std::optional<std::string> password = std::nullopt) {
    ApiCall call;
    call.action = std::move(action);
    call.email = std::move(email);
    call.password = std::move(password);
    return call;
}

// The kind names a stub behaviour such as "delay", "stall_body" or "deep"; the delay is how long
// that behaviour waits.
StubFault fault(std::string kind, std::chrono::milliseconds delay) {
    StubFault f;
    f.kind = std::move(kind);
    f.delay = delay;
    return f;
}

// A loopback port with nothing listening on it.
int closed_port() {
    // Binding port 0 on loopback lets the kernel pick a free port. The port is read back before
    // the socket closes, so afterwards nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Matching is exact and case-sensitive: "Login" and the empty action both get the 10-second
// default, while "login" gets 12 seconds.
TEST(AccountApi, TimeLimitsFollowTheExactActionText) {
    const std::vector<std::pair<std::string, std::chrono::milliseconds>> cases{
        {"login", 12s},       {"getautoauth", 12s}, {"uploadnodelatency", 8s},
        {"getproducts", 10s}, {"Login", 10s},       {"", 10s},
    };
    for (const auto& [action, limit] : cases) {
        EXPECT_EQ(limit, api_time_limit(action)) << action;
    }
}

TEST(AccountApi, RequestCarriesHeadersInOrderUntrimmedAndOnlyWhenNotBlank) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The email and password carry spaces, to show that headers keep values untrimmed.
    ApiCall login = call_of("login", " a@b.test ", "  pass word ");
    HttpRequest request = build_api_http_request("https://h/?from=desktop", login);
    EXPECT_EQ("POST", request.method);
    EXPECT_EQ(12s, request.timeout);
    EXPECT_FALSE(request.follow_redirects);
    EXPECT_FALSE(request.read_error_body);
    // Checks a reply-body limit of 16 MiB.
    EXPECT_EQ(16u * 1024 * 1024, request.max_body_bytes);
    EXPECT_FALSE(request.body.has_value());
    EXPECT_EQ((Headers{{"User-Agent", "v2ezuzezev-client"},
                       {"X-User-Act", "login"},
                       {"X-User-Email", " a@b.test "},
                       {"X-User-Password", "  pass word "}}),
              request.headers);

    // Whitespace-only values count as blank, so the email, the password and the redirect path all
    // drop their headers.
    ApiCall blank = call_of("getautoauth", "   ", "\t");
    blank.redirect_path = " ";
    EXPECT_EQ((Headers{{"User-Agent", "v2ezuzezev-client"}, {"X-User-Act", "getautoauth"}}),
              build_api_http_request("e", blank).headers);

    ApiCall upload = call_of("uploadnodelatency", "a@b.test", "pw");
    upload.redirect_path = "supporttickets.php";
    // The body serializes with its keys sorted, so "latencies" comes before "tested_at" in the
    // expected text. Content-Type appears only when a body is present.
    upload.body = json{{"tested_at", 5}, {"latencies", {{"n1", 20}}}};
    // A call's own time limit replaces the one chosen by action, here 250 ms instead of 8 seconds.
    upload.time_limit = 250ms;
    request = build_api_http_request("e", upload);
    EXPECT_EQ(250ms, request.timeout);
    EXPECT_EQ((Headers{{"User-Agent", "v2ezuzezev-client"},
                       {"X-User-Act", "uploadnodelatency"},
                       {"X-User-Email", "a@b.test"},
                       {"X-User-Password", "pw"},
                       {"X-Redirect-Path", "supporttickets.php"},
                       {"Content-Type", "application/json"}}),
              request.headers);
    EXPECT_EQ(R"({"latencies":{"n1":20},"tested_at":5})", request.body.value_or(""));
}

TEST(AccountApi, ServiceMessagesMapToCodesInTableOrder) {
    // A phrase matches regardless of case and anywhere in the message, as the upper-case row and
    // the prefixed missing-fields row show. A newline inside a phrase breaks the match. Any
    // message that matches no row, the empty one included, gives AUTH_API_ERROR.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Email or Password Invalid!", "AUTH_INVALID_CREDENTIALS"},
        {"EMAIL ADDRESS ALREADY EXISTS", "AUTH_EMAIL_ALREADY_EXISTS"},
        {"Invalid email format", "AUTH_INVALID_EMAIL"},
        {"error: missing required fields (email)", "AUTH_MISSING_REQUIRED_FIELDS"},
        {"Client ID Not Found", "AUTH_CLIENT_NOT_FOUND"},
        {"Failed to create auto auth token", "AUTH_AUTOAUTH_CREATE_FAILED"},
        {"Invalid Action", "AUTH_INVALID_ACTION"},
        // Two phrases: the earlier row of the table wins.
        {"invalid action: invalid email format", "AUTH_INVALID_EMAIL"},
        // Full Unicode lower-casing: the Kelvin sign lowers to "k"; a capital dotted I lowers
        // to "i" with a combining dot, which no longer spells the phrase.
        {"Failed to create auto auth to\u212Aen", "AUTH_AUTOAUTH_CREATE_FAILED"},
        {"\u0130nvalid action", "AUTH_API_ERROR"},
        {"Unknown API error", "AUTH_API_ERROR"},
        {"", "AUTH_API_ERROR"},
        {"email or password\ninvalid", "AUTH_API_ERROR"},
    };
    for (const auto& [message, code] : cases) {
        EXPECT_EQ(code, map_api_error_code(message)) << message;
    }
}

TEST(AccountApi, ReplyReaderGivesTheObjectOrItsFailure) {
    // Builds the failure for a reply that was read but has the wrong shape; details are optional.
    const auto reply_error = [](const std::string& message, std::optional<json> details = std::nullopt) {
        return app_error("API_INVALID_RESPONSE", message, std::move(details));
    };
    const json invalid_result = json{{"action", "login"}};
    struct Case {
        std::string name;
        long status;
        std::string body;
        Result<json> expected;
    };
    // Only a 2xx status is accepted; any other status, 302 included, is an HTTP error carrying the
    // status, whatever the body says. The document must be an object whose "result" is exactly the
    // string "success" or "error". An error whose message is not a string becomes "Unknown API
    // error", with the whole reply under apiResponse. An invalid byte in a string is replaced
    // rather than failing the read.
    const std::vector<Case> cases{
        {"201 success", 201, R"({"result":"success","x":1})", json{{"result", "success"}, {"x", 1}}},
        {"404 whatever the body", 404, R"({"result":"success"})",
         fail(app_error("API_HTTP_ERROR", "API responded with an HTTP error", json{{"status", 404}}))},
        {"302", 302, "",
         fail(app_error("API_HTTP_ERROR", "API responded with an HTTP error", json{{"status", 302}}))},
        {"non-object", 200, "[1]", fail(reply_error("API returned non-object JSON"))},
        {"string document", 200, R"("success")", fail(reply_error("API returned non-object JSON"))},
        {"result Success", 200, R"({"result":"Success"})",
         fail(reply_error("API result field is invalid", invalid_result))},
        {"result true", 200, R"({"result":true})",
         fail(reply_error("API result field is invalid", invalid_result))},
        {"result missing", 200, R"({"message":"x"})",
         fail(reply_error("API result field is invalid", invalid_result))},
        {"error without message", 200, R"({"result":"error"})",
         fail(app_error("AUTH_API_ERROR", "Unknown API error",
                        json{{"action", "login"}, {"apiResponse", {{"result", "error"}}}}))},
        {"error with a number as message", 200, R"({"result":"error","message":7})",
         fail(app_error("AUTH_API_ERROR", "Unknown API error",
                        json{{"action", "login"}, {"apiResponse", {{"result", "error"}, {"message", 7}}}}))},
        {"error message kept untrimmed", 200,
         R"({"result":"error","message":" Email or Password Invalid! "})",
         fail(app_error(
             "AUTH_INVALID_CREDENTIALS", " Email or Password Invalid! ",
             json{{"action", "login"},
                  {"apiResponse", {{"result", "error"}, {"message", " Email or Password Invalid! "}}}}))},
        {"invalid UTF-8 read leniently", 200, "{\"result\":\"success\",\"name\":\"a\xff\"}",
         json{{"result", "success"}, {"name", "a\xef\xbf\xbd"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, read_api_reply("login", c.status, c.body)) << c.name;
    }

    // Unreadable bodies carry the reader's reason.
    for (const std::string& body :
         {std::string(), std::string("<html>"), std::string("{\"result\":\"success\""),
          std::string(600, '[') + std::string(600, ']'), std::string("\xef\xbb")}) {
        const auto outcome = read_api_reply("login", 200, body);
        ASSERT_FALSE(outcome) << body.substr(0, 20);
        EXPECT_EQ("API_INVALID_RESPONSE", outcome.error().code);
        EXPECT_EQ("Failed to parse API JSON response", outcome.error().message);
        ASSERT_TRUE(outcome.error().details.has_value());
        EXPECT_TRUE((*outcome.error().details)["reason"].is_string());
    }
}

TEST(AccountApi, TransferFailuresBeforeAndAfterTheReplyHead) {
    const std::string endpoint = "https://127.0.0.1:1/?from=desktop";
    // Status 0 stands for a failure before any reply head arrived, and 200 for one after a 2xx
    // head. "why" is the reason text that should reach the details.
    const auto failure = [](HttpFailureKind kind, long status) {
        return HttpFailure{kind, "why", 0, status};
    };
    // A time-out before the head gives the action and endpoint, but no reason.
    EXPECT_EQ(app_error("API_REQUEST_TIMEOUT", "Remote API request timed out",
                        json{{"action", "login"}, {"endpoint", endpoint}}),
              api_transport_error("login", endpoint, failure(HttpFailureKind::timeout, 0)));
    for (auto kind : {HttpFailureKind::connect, HttpFailureKind::tls, HttpFailureKind::invalid_request}) {
        EXPECT_EQ(app_error("API_NETWORK_ERROR", "Failed to reach remote API",
                            json{{"action", "login"}, {"endpoint", endpoint}, {"reason", "why"}}),
                  api_transport_error("login", endpoint, failure(kind, 0)));
    }
    // Once a 2xx head is in, a time-out or an oversized body is a reply that cannot be read.
    for (auto kind : {HttpFailureKind::timeout, HttpFailureKind::too_large, HttpFailureKind::other}) {
        EXPECT_EQ(
            app_error("API_INVALID_RESPONSE", "Failed to parse API JSON response", json{{"reason", "why"}}),
            api_transport_error("login", endpoint, failure(kind, 200)));
    }
    // An error status decides, whatever happened to its body.
    EXPECT_EQ(app_error("API_HTTP_ERROR", "API responded with an HTTP error", json{{"status", 500}}),
              api_transport_error("login", endpoint, failure(HttpFailureKind::too_large, 500)));
}

// Each test gets a fresh stub with the default data, started in SetUp. send() targets that stub's
// endpoint.
class AccountApiStub : public ::testing::Test {
protected:
    void SetUp() override { stub.start(); }

    Result<json> send(const ApiCall& call) {
        return api_request(*test::client_trusting_test_ca(), settings_for(stub.endpoint()), call);
    }

    AccountServiceStub stub{AccountServiceStub::default_data()};
};

TEST_F(AccountApiStub, EachActionSendsTheHeadersTheServiceChecks) {
    ApiCall login = call_of("login", "alice@example.test", "alice-password");
    ApiCall auto_auth = call_of("getautoauth", "alice@example.test", "alice-password");
    auto_auth.redirect_path = "clientarea.php?action=invoices";
    ApiCall products = call_of("getproducts");
    ApiCall upload = call_of("uploadnodelatency", "alice@example.test", "alice-password");
    // A null latency is included to check that it reaches the service unchanged.
    upload.body = json{{"tested_at", 1700000000000}, {"latencies", {{"n-http", 42}, {"n-socks", nullptr}}}};

    const auto logged_in = send(login);
    ASSERT_TRUE(logged_in) << debug_form(logged_in.error());
    // The reply's fields pass through untouched, spaces included.
    EXPECT_EQ(" alice@example.test ", (*logged_in)["email"]);
    const auto link = send(auto_auth);
    ASSERT_TRUE(link) << debug_form(link.error());
    EXPECT_EQ("clientarea.php?action=invoices", (*link)["redirect_path"]);
    ASSERT_TRUE(send(products));
    const auto uploaded = send(upload);
    ASSERT_TRUE(uploaded) << debug_form(uploaded.error());

    // The stub records requests in the order they were sent, so the indices follow the four sends
    // above. Empty violations means the stub's own header checks passed.
    const auto seen = stub.requests();
    ASSERT_EQ(4u, seen.size());
    for (const auto& request : seen) {
        EXPECT_TRUE(request.violations.empty()) << request.to_json().dump();
        EXPECT_EQ("v2ezuzezev-client", request.header("User-Agent"));
    }
    EXPECT_EQ("clientarea.php?action=invoices", seen[1].header("X-Redirect-Path"));
    EXPECT_FALSE(seen[2].header("X-User-Email") || seen[2].header("X-User-Password"));
    EXPECT_EQ(upload.body, json::parse(seen[3].body));
}

TEST_F(AccountApiStub, ServiceRefusalsKeepTheirMessageAndTheReply) {
    struct Case {
        ApiCall call;
        std::string code;
        std::string message;
    };
    // The code comes from the message mapping, which ignores case: "Client ID not found" still
    // maps to AUTH_CLIENT_NOT_FOUND. The message itself is kept exactly as the service wrote it.
    const std::vector<Case> cases{
        {call_of("login", "alice@example.test", "wrong"), "AUTH_INVALID_CREDENTIALS",
         "Email or Password Invalid!"},
        {call_of("login", "nobody@example.test", "x"), "AUTH_CLIENT_NOT_FOUND", "Client ID not found"},
        {call_of("login", "not-an-address", "x"), "AUTH_INVALID_EMAIL", "Invalid email format"},
        {call_of("getautoauth", "carol@example.test", "carol-password"), "AUTH_AUTOAUTH_CREATE_FAILED",
         "Failed to create auto auth token"},
        {call_of("frobnicate"), "AUTH_INVALID_ACTION", "Invalid action"},
    };
    for (const auto& c : cases) {
        const auto outcome = send(c.call);
        ASSERT_FALSE(outcome) << c.message;
        EXPECT_EQ(app_error(c.code, c.message,
                            json{{"action", c.call.action},
                                 {"apiResponse", {{"result", "error"}, {"message", c.message}}}}),
                  outcome.error());
    }
}

// A 5-second delay before the head exceeds the 300 ms limit, so the result is a request time-out
// with the action and endpoint.
TEST_F(AccountApiStub, TimeOutBeforeTheReplyIsApartFromABodyThatStalls) {
    ApiCall call = call_of("getproducts");
    call.time_limit = 300ms;
    stub.set_fault("getproducts", fault("delay", 5s));
    EXPECT_EQ(app_error("API_REQUEST_TIMEOUT", "Remote API request timed out",
                        json{{"action", "getproducts"}, {"endpoint", stub.endpoint()}}),
              send(call).error());

    // The reply head must arrive within the limit, also on a loaded machine; the body then
    // stalls past it.
    call.time_limit = 2s;
    // The head arrives in time, then the body stalls past the limit, so the reply counts as
    // unreadable rather than timed out.
    stub.set_fault("getproducts", fault("stall_body", 5s));
    const auto stalled = send(call);
    ASSERT_FALSE(stalled);
    EXPECT_EQ("API_INVALID_RESPONSE", stalled.error().code);
    EXPECT_EQ("Failed to parse API JSON response", stalled.error().message);

    // A reply nested far deeper than any real one is unreadable, not a stack overflow. It is
    // large, so it gets a limit that a loaded machine cannot miss.
    call.time_limit = 10s;
    stub.set_fault("getproducts", fault("deep", 0ms));
    EXPECT_EQ("Failed to parse API JSON response", send(call).error().message);
}

TEST_F(AccountApiStub, RefusedConnectionAndUntrustedCertificateAreNetworkErrors) {
    // A failed TLS handshake happens before any HTTP request, so this stub records nothing, as
    // checked at the end.
    AccountServiceStub untrusted(AccountServiceStub::default_data(), test::Transport::tls_untrusted);
    untrusted.start();
    const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port()) + "/?from=desktop";
    for (const std::string& endpoint : {closed, untrusted.endpoint()}) {
        const auto outcome =
            api_request(*test::client_trusting_test_ca(), settings_for(endpoint), call_of("getproducts"));
        ASSERT_FALSE(outcome) << endpoint;
        EXPECT_EQ("API_NETWORK_ERROR", outcome.error().code) << endpoint;
        EXPECT_EQ("Failed to reach remote API", outcome.error().message);
        const json& details = *outcome.error().details;
        EXPECT_EQ(endpoint, details["endpoint"]);
        EXPECT_EQ("getproducts", details["action"]);
        EXPECT_FALSE(details["reason"].get<std::string>().empty());
    }
    EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(AccountApiStub, UnsafeValuesAndEndpointsAreRefusedBeforeAnythingIsSent) {
    // A CR LF in the password, an embedded NUL in the email, and a newline in the redirect path
    // must each be refused before sending. The details must not echo the value.
    const std::string secret = "pa\r\nX-Injected: 1";
    std::vector<ApiCall> calls{call_of("login", "alice@example.test", secret),
                               call_of("login", std::string("alice@example.test\0x", 20), "pw")};
    calls.push_back(call_of("getautoauth", "alice@example.test", "alice-password"));
    calls.back().redirect_path = "cart.php\n";
    for (const auto& call : calls) {
        const auto outcome = send(call);
        ASSERT_FALSE(outcome);
        EXPECT_EQ("API_NETWORK_ERROR", outcome.error().code);
        EXPECT_EQ(std::string::npos, outcome.error().details->dump().find("Injected")) << "the value leaked";
    }
    std::string plain = stub.endpoint();
    // Turns the stub's https endpoint into a plain http one by replacing its first five
    // characters.
    plain.replace(0, 5, "http");
    // The page shows only a network error: the log says why nothing was sent.
    const std::string unset = "account service endpoint is not configured";
    const std::string not_https = "account service endpoint must be an https URL";
    for (const auto& [endpoint, reason] : std::vector<std::pair<std::string, std::string>>{
             {"", unset}, {"  ", unset}, {plain, not_https}, {"not a url", not_https}}) {
        // Captures the single warning each refused endpoint must log.
        test::LogCapture log;
        const auto outcome =
            api_request(*test::client_trusting_test_ca(), settings_for(endpoint), call_of("getproducts"));
        ASSERT_FALSE(outcome) << endpoint;
        EXPECT_EQ("API_NETWORK_ERROR", outcome.error().code) << endpoint;
        EXPECT_EQ(endpoint, (*outcome.error().details)["endpoint"]) << endpoint;
        EXPECT_EQ(reason, (*outcome.error().details)["reason"]) << endpoint;
        EXPECT_EQ(std::vector<std::string>{"[app] Account call getproducts not sent: " + reason},
                  log.warnings())
            << endpoint;
    }
    // None of the refused calls reached the service.
    EXPECT_TRUE(stub.requests().empty());
}

} // namespace
} // namespace tamri
