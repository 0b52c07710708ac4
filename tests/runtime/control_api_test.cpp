/*
 * Tests the control API client: how control_endpoint builds its base URL from two environment
 * variables, the order of control_headers, and which secret each request carries (environment,
 * stored file, or the running configuration held in memory). It also checks how transport
 * failures, timeouts and oversized replies become error codes, and how wait_for_control_api_ready
 * retries. Most tests start a ControlApiStub, point the environment at it through
 * client_environment, and then inspect the requests the stub recorded. SilentPort supplies a port
 * that accepts connections but never replies, for the timeout case.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "account/store_file.h"
#include "common/json_util.h"
#include "fixtures/control_api_stub.h"
#include "fixtures/sandbox.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_app.h"
#include "runtime/control_api.h"

namespace tamri {
namespace {

using test::ControlApiStub;
using test::ScopedEnv;

// A loopback port that accepts connections (the kernel's backlog) and never answers.
class SilentPort {
public:
    // With sin_port left at zero the kernel picks a free port at bind; getsockname then writes the
    // chosen address back, which is why length is passed by pointer. The return values of these
    // calls are not checked.
    SilentPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_fd, 16);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        // sin_port is in network byte order, so ntohs turns it back into the plain port number
        // used in address().
        m_port = ntohs(address.sin_port);
    }
    // Closing the listener also drops any connections still waiting in its backlog.
    ~SilentPort() { ::close(m_fd); }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    // Stays -1 until the constructor's socket call.
    int m_fd = -1;
    int m_port = 0;
};

TEST(ControlEndpointTest, AddressFromTheEnvironment) {
    struct Case {
        const char* name;
        const char* url;
        const char* address;
        const char* expected;
    };
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, "http://127.0.0.1:16756"},
        {"full URL, blanks and two slashes", "  https://127.0.0.1:9090//  ", "127.0.0.1:1",
         "https://127.0.0.1:9090"},
        {"blank URL, controller address", " \t", "127.0.0.1:1234", "http://127.0.0.1:1234"},
        {"controller address with slash", nullptr, "127.0.0.1:1234/", "http://127.0.0.1:1234"},
        {"no scheme is added", "127.0.0.1:9", nullptr, "127.0.0.1:9"},
        {"only slashes", "///", nullptr, ""},
    };
    // The ScopedEnv objects live only for one loop pass, so each case's variables are gone before
    // the next case sets its own.
    for (const auto& c : cases) {
        ScopedEnv url(k_control_api_url_env, c.url);
        ScopedEnv address("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", c.address);
        EXPECT_EQ(c.expected, control_endpoint()) << c.name;
    }
}

// The bool adds the JSON content type and the optional secret becomes a Bearer header; when both
// are present, Content-Type comes first.
TEST(ControlEndpointTest, HeaderListOrder) {
    using Headers = ControlHeaders;
    EXPECT_EQ(Headers{}, control_headers(false, std::nullopt));
    EXPECT_EQ((Headers{{"Content-Type", "application/json"}}), control_headers(true, std::nullopt));
    EXPECT_EQ((Headers{{"Authorization", "Bearer s3"}}), control_headers(false, std::string("s3")));
    EXPECT_EQ((Headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer s3"}}),
              control_headers(true, std::string("s3")));
}

// The reachability probe is itself a recorded request (GET /version), so together with the PUT,
// the bodiless POST and the absolute URL the stub sees four.
TEST(ControlApiClientTest, RequestsCarryTheSecretAndOnlyTheirHeaders) {
    test::TestApp t;
    ControlApiStub stub;
    // env must stay alive for the whole test; the secret given here is expected in the
    // Authorization header of every request below.
    const auto env = stub.client_environment("env-secret");
    const auto client = t.state.http_client;

    ASSERT_TRUE(is_control_api_reachable(t.app, client));
    auto put = fetch_control_endpoint(t.app, client, "PUT", "/proxies/selectorMain", ControlTarget::path,
                                      json{{"name", "n1"}}, 2500);
    ASSERT_TRUE(put.has_value());
    auto post = fetch_control_endpoint(t.app, client, "POST", "/x", ControlTarget::path, std::nullopt, 1500);
    ASSERT_TRUE(post.has_value());
    // An absolute URL is used as it is, with the same headers.
    auto absolute =
        fetch_control_endpoint(t.app, client, "GET", "http://" + stub.address() + "/proxies/n1/delay?a=1",
                               ControlTarget::absolute_url, std::nullopt, 1500);
    ASSERT_TRUE(absolute.has_value());

    const auto requests = stub.requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    EXPECT_EQ("/version", requests[0].path);
    EXPECT_EQ("<absent>", requests[0].header("Content-Type"));
    EXPECT_EQ("PUT", requests[1].method);
    EXPECT_EQ("application/json", requests[1].header("Content-Type"));
    EXPECT_EQ(R"({"name":"n1"})", requests[1].body);
    EXPECT_EQ("POST", requests[2].method);
    // A POST without a body still sends Content-Length 0, but no Content-Type.
    EXPECT_EQ("0", requests[2].header("Content-Length"));
    EXPECT_EQ("<absent>", requests[2].header("Content-Type"));
    // The recorded path leaves out the "?a=1" query string.
    EXPECT_EQ("/proxies/n1/delay", requests[3].path);
    for (const auto& request : requests) {
        EXPECT_EQ("Bearer env-secret", request.header("Authorization")) << request.path;
    }
}

// Without a secret in the environment the first probe carries no Authorization header; once the
// secret is written into secure-store.json, the next probe sends it.
TEST(ControlApiClientTest, StoredSecretWhenNoneIsSet) {
    test::TestApp t;
    ControlApiStub stub;
    const auto env = stub.client_environment();
    ASSERT_TRUE(is_control_api_reachable(t.app, t.state.http_client));
    EXPECT_EQ("<absent>", stub.requests().back().header("Authorization"));

    const auto store = app_data_file(t.app, "secure-store.json");
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(set_store_json(*store, "singbox.clashApi.secret", json("stored-secret")).has_value());
    ASSERT_TRUE(is_control_api_reachable(t.app, t.state.http_client));
    EXPECT_EQ("Bearer stored-secret", stub.requests().back().header("Authorization"));
}

// While the running configuration's generation equals runtime_generation, its control_secret is
// used instead of the store.
TEST(ControlApiClientTest, TheRunningRuntimesSecretIsHeldInMemory) {
    test::TestApp t;
    ControlApiStub stub;
    const auto env = stub.client_environment();
    const auto store = app_data_file(t.app, "secure-store.json");
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(set_store_json(*store, "singbox.clashApi.secret", json("stored-secret")).has_value());
    const auto sent_secret = [&] {
        EXPECT_TRUE(is_control_api_reachable(t.app, t.state.http_client));
        return stub.requests().back().header("Authorization");
    };

    RunningConfiguration running;
    running.control_secret = "held-secret";
    // fetch_add returns the old value, so adding 1 makes running.generation equal to the counter's
    // new value, e.g. 0 becomes 1 on both sides.
    running.generation = t.state.runtime_generation.fetch_add(1) + 1;
    *t.state.running_config.lock() = running;
    // A store that cannot be read any more goes unnoticed: the requests do not read it.
    std::filesystem::remove(*store);
    // Replacing the file with a directory of the same name makes every read of the store fail, so
    // a passing request proves the store was not read.
    std::filesystem::create_directory(*store);
    EXPECT_EQ("Bearer held-secret", sent_secret());

    // A later start whose configuration is not known yet reads the store again.
    t.state.runtime_generation.fetch_add(1);
    EXPECT_FALSE(is_control_api_reachable(t.app, t.state.http_client)) << "the store is unreadable";
    // The directory is removed before the file is written again, so the store becomes readable.
    std::filesystem::remove(*store);
    ASSERT_TRUE(set_store_json(*store, "singbox.clashApi.secret", json("stored-secret")).has_value());
    EXPECT_EQ("Bearer stored-secret", sent_secret());
}

// The endpoint here either has no scheme, has a scheme other than http, is only slashes, or comes
// from a controller variable that carries its own scheme; none of these may be sent.
TEST(ControlApiClientTest, AddressesThatAreNotHttpAreUnreachable) {
    test::TestApp t;
    ControlApiStub stub;
    const std::string port = std::to_string(stub.port());
    struct Case {
        const char* name;
        std::string url;
        std::string address;
    };
    const Case cases[] = {
        {"URL without a scheme", "127.0.0.1:" + port, ""},
        {"host name without a scheme", "localhost:" + port, ""},
        {"another scheme", "ftp://127.0.0.1:" + port, ""},
        {"only slashes", "//", ""},
        {"controller with a scheme of its own", "", "http://127.0.0.1:" + port},
    };
    for (const auto& c : cases) {
        ScopedEnv url(k_control_api_url_env, c.url.empty() ? nullptr : c.url.c_str());
        ScopedEnv address("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER",
                          c.address.empty() ? nullptr : c.address.c_str());
        auto reply = fetch_control_endpoint(t.app, t.state.http_client, "GET", "/version",
                                            ControlTarget::path, std::nullopt, 1500);
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_EQ("SINGBOX_CONTROL_UNREACHABLE", reply.error().code) << c.name;
        EXPECT_EQ("Cannot reach sing-box control API", reply.error().message) << c.name;
        const json& details = *reply.error().details;
        EXPECT_EQ("GET", details["method"]) << c.name;
        EXPECT_EQ(control_endpoint() + "/version", details["url"]) << c.name;
        EXPECT_TRUE(details["reason"].is_string()) << c.name;
        EXPECT_FALSE(is_control_api_reachable(t.app, t.state.http_client)) << c.name;
    }
    // No address was guessed into one that reaches the stand-in.
    EXPECT_TRUE(stub.requests().empty());
}

TEST(ControlApiClientTest, ProbeStatusesAndTransportFailures) {
    test::TestApp t;
    ControlApiStub stub;
    const auto env = stub.client_environment("s");
    // status is captured by reference, so the loop changes the handler's answer without installing
    // a new handler.
    int status = 204;
    stub.set_handler(
        [&status](const httplib::Request&, httplib::Response& response) { response.status = status; });
    EXPECT_TRUE(is_control_api_reachable(t.app, t.state.http_client));
    // The probe accepts 204 but rejects 401, 404 and 500, while fetch_control_endpoint returns
    // each of them as an ordinary reply.
    for (int refused : {401, 404, 500}) {
        status = refused;
        EXPECT_FALSE(is_control_api_reachable(t.app, t.state.http_client)) << refused;
        // Any status is a reply to the caller.
        auto reply = fetch_control_endpoint(t.app, t.state.http_client, "GET", "/version",
                                            ControlTarget::path, std::nullopt, 1500);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(refused, reply->status);
    }

    // Nothing listens on this port, so connecting fails at the transport level instead of
    // producing an HTTP status.
    const int closed = test::free_loopback_port();
    ScopedEnv refused_env("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER",
                          ("127.0.0.1:" + std::to_string(closed)).c_str());
    auto refused = fetch_control_endpoint(t.app, t.state.http_client, "GET", "/connections",
                                          ControlTarget::path, std::nullopt, 1500);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ("SINGBOX_CONTROL_UNREACHABLE", refused.error().code);
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(closed) + "/connections",
              (*refused.error().details)["url"]);
    EXPECT_FALSE((*refused.error().details)["reason"].get<std::string>().empty());
}

// A 300 ms limit against a port that accepts but never answers yields SINGBOX_CONTROL_TIMEOUT,
// with method, timeoutMs and url as details.
TEST(ControlApiClientTest, SilentApiTimesOut) {
    test::TestApp t;
    SilentPort silent;
    test::TrustedStandIn trusted;
    // Clearing the URL variable leaves the controller address to decide the endpoint.
    ScopedEnv url(k_control_api_url_env, nullptr);
    ScopedEnv address("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", silent.address().c_str());
    auto reply = fetch_control_endpoint(t.app, t.state.http_client, "GET", "/version", ControlTarget::path,
                                        std::nullopt, 300);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ("SINGBOX_CONTROL_TIMEOUT", reply.error().code);
    EXPECT_EQ("Timed out while talking to sing-box control API", reply.error().message);
    EXPECT_EQ(
        *parse_json(R"({"method":"GET","timeoutMs":300,"url":"http://)" + silent.address() + R"(/version"})"),
        *reply.error().details);
    // The probe's own limit is 1500 ms.
    EXPECT_FALSE(is_control_api_reachable(t.app, t.state.http_client));
}

// A body one byte over k_control_reply_cap_bytes makes the whole request fail as unreachable
// instead of returning a cut-off reply.
TEST(ControlApiClientTest, ReplyOverTheCapIsAFailedRequest) {
    test::TestApp t;
    ControlApiStub stub;
    const auto env = stub.client_environment();
    stub.set_handler([](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(k_control_reply_cap_bytes + 1, 'x'), "text/plain");
    });
    auto reply = fetch_control_endpoint(t.app, t.state.http_client, "GET", "/connections",
                                        ControlTarget::path, std::nullopt, 5000);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ("SINGBOX_CONTROL_UNREACHABLE", reply.error().code);
}

// Probes 1 to 4 get 503 and probe 5 gets 200; the four failures take at least 4 × 300 ms, so
// failed probes are at least 300 ms apart and the loop stops at the first success.
TEST(ControlApiReadinessTest, ReturnsAtTheFirstGoodProbe) {
    test::TestApp t;
    ControlApiStub stub;
    const auto env = stub.client_environment();
    // Atomic because the handler runs on the stub's server threads rather than the test's thread.
    std::atomic<int> probes{0};
    stub.set_handler([&probes](const httplib::Request&, httplib::Response& response) {
        response.status = ++probes < 5 ? 503 : 200;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_control_api_ready(t.app, t.state.http_client).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4 * 300));
    EXPECT_EQ(5u, stub.requests().size());
}

// Ten 401 replies with at least 300 ms between them (nine pauses) end in an error whose details
// count 10 attempts, and no eleventh probe is sent.
TEST(ControlApiReadinessTest, TenFailedProbesGiveUp) {
    test::TestApp t;
    ControlApiStub stub;
    const auto env = stub.client_environment();
    stub.set_handler([](const httplib::Request&, httplib::Response& response) { response.status = 401; });
    const auto started = std::chrono::steady_clock::now();
    const auto ready = wait_for_control_api_ready(t.app, t.state.http_client);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9 * 300));
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(app_error("SINGBOX_CONTROL_UNREACHABLE",
                        "Cannot reach sing-box control API after process start", json{{"attempts", 10}}),
              ready.error());
    EXPECT_EQ(10u, stub.requests().size());
}

} // namespace
} // namespace tamri
