/*
 * Tests HttpClient against local plain and TLS servers, and the URL parser and encoders.
 * trusting_client builds a client that trusts the test CA, and each failure (timeout, refused
 * connection, untrusted certificate, oversized body, malformed request) must come back as its own
 * HttpFailureKind, while a server's error status is an ordinary response. The URL tests run the
 * shared case table through parse_absolute_url and check exact encoder output.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/http_client.h"
#include "common/url.h"
#include "fixtures/local_server.h"
#include "fixtures/test_ca.h"
#include "fixtures/url_cases.h"

namespace tamri {
namespace {

using test::LocalServer;
using test::Transport;

std::shared_ptr<HttpClient> trusting_client() {
    auto client = HttpClient::create(HttpClientOptions{test::test_certificates().ca_cert.string()});
    EXPECT_TRUE(client.has_value());
    return *client;
}

// A loopback port with nothing listening on it.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 from the zeroed address lets the kernel pick a free port, which getsockname reads
    // back; the socket is closed without listening, so a connection to that port is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(HttpClientTest, KeepsTransportFailuresApart) {
    LocalServer trusted(Transport::tls);
    trusted.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("late", "text/plain");
    });
    trusted.server().Get("/fail", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("broken", "text/plain");
    });
    trusted.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(4096, 'x'), "text/plain");
    });
    trusted.start();
    LocalServer untrusted(Transport::tls_untrusted);
    untrusted.server().Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    untrusted.start();

    const auto client = trusting_client();
    // Defaults of 5000 ms and 1 << 20 = 1048576 bytes lie well above what the other cases need, so
    // only the argument under test can fail a request.
    const auto send = [&](std::string url,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                          std::size_t cap = 1 << 20) {
        HttpRequest request;
        request.url = std::move(url);
        request.timeout = timeout;
        request.max_body_bytes = cap;
        return client->send(request);
    };

    // The handler sleeps 1500 ms against a 200 ms timeout.
    const auto timed_out = send(trusted.base_url() + "/slow", std::chrono::milliseconds(200));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(HttpFailureKind::timeout, timed_out.error().kind);

    const auto refused = send("https://127.0.0.1:" + std::to_string(closed_port()) + "/");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(HttpFailureKind::connect, refused.error().kind);

    const auto bad_certificate = send(untrusted.base_url() + "/");
    ASSERT_FALSE(bad_certificate.has_value());
    EXPECT_EQ(HttpFailureKind::tls, bad_certificate.error().kind);

    // A 500 reply is a success of send carrying status and body; only transport problems come back
    // as failures.
    const auto server_error = send(trusted.base_url() + "/fail");
    ASSERT_TRUE(server_error.has_value());
    EXPECT_EQ(500, server_error->status);
    EXPECT_EQ("broken", server_error->body);

    // The handler sends 4096 bytes against a cap of 1000.
    const auto too_large = send(trusted.base_url() + "/big", std::chrono::milliseconds(5000), 1000);
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(HttpFailureKind::too_large, too_large.error().kind);

    // Without the test CA the same server is not trusted: verification is never off.
    auto plain_client = HttpClient::create();
    HttpRequest request;
    request.url = trusted.base_url() + "/fail";
    const auto untrusted_by_default = (*plain_client)->send(request);
    ASSERT_FALSE(untrusted_by_default.has_value());
    EXPECT_EQ(HttpFailureKind::tls, untrusted_by_default.error().kind);
}

TEST(HttpClientTest, SendsMethodHeadersAndBodyAndRefusesHeaderInjection) {
    LocalServer server(Transport::plain);
    std::string seen_header, seen_body, seen_method;
    // The handler captures by reference and records what the server received, so the checks below
    // see the header and body that were sent.
    server.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        seen_header = req.get_header_value("X-Test");
        seen_body = req.body;
        seen_method = req.method;
        res.set_content("{}", "application/json");
    });
    server.server().Get(
        "/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/elsewhere"); });
    server.start();
    const auto client = trusting_client();

    HttpRequest post;
    post.method = "POST";
    post.url = server.base_url() + "/echo";
    post.headers = {{"X-Test", "value"}, {"Content-Type", "application/json"}};
    post.body = R"({"a":1})";
    const auto reply = client->send(post);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(200, reply->status);
    EXPECT_EQ("application/json", reply->content_type);
    EXPECT_EQ("value", seen_header);
    EXPECT_EQ(R"({"a":1})", seen_body);

    for (const char* bad : {"a\r\nX-Injected: 1", "a\nb", "a\0b"}) {
        HttpRequest injected = post;
        // The length keeps an embedded NUL: for the third string the second character is NUL and
        // strlen would give 1, so 3 is used; the other strings use strlen.
        injected.headers = {{"X-Test", std::string(bad, bad[1] == '\0' ? 3 : std::strlen(bad))}};
        const auto refused = client->send(injected);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(HttpFailureKind::invalid_request, refused.error().kind);
    }

    HttpRequest redirect;
    redirect.url = server.base_url() + "/moved";
    // The client does not follow redirects, so the 302 from /moved comes back as the response
    // itself.
    const auto not_followed = client->send(redirect);
    ASSERT_TRUE(not_followed.has_value());
    EXPECT_EQ(302, not_followed->status);

    HttpRequest other_scheme;
    other_scheme.url = "ftp://127.0.0.1/x";
    EXPECT_EQ(HttpFailureKind::invalid_request, client->send(other_scheme).error().kind);
}

TEST(UrlTest, SharedCaseTable) {
    for (const auto& c : test::k_url_cases) {
        UrlParseError error{};
        const auto parsed = parse_absolute_url(c.input, &error, true);
        // An empty expected serialization marks an input that must fail, and not_http picks which
        // parse error it must report.
        if (std::string(c.serialization).empty()) {
            EXPECT_FALSE(parsed.has_value()) << c.name;
            if (!parsed) {
                EXPECT_EQ(c.not_http ? UrlParseError::not_http : UrlParseError::invalid, error) << c.name;
            }
        } else {
            ASSERT_TRUE(parsed.has_value()) << c.name;
            EXPECT_EQ(c.serialization, parsed->serialization) << c.name;
        }
    }
}

TEST(UrlTest, Encoders) {
    // Form encoding turns the space into +, escapes & and = and gives é as its two UTF-8 bytes C3
    // A9; the path segment encoder escapes / ? # and turns the segment .. into %2E%2E while
    // leaving the dot in node.1.
    EXPECT_EQ("a+b%26c%3D%C3%A9", form_urlencode("a b&c=é"));
    EXPECT_EQ("a%2Fb%3F%23", percent_encode_path_segment("a/b?#"));
    EXPECT_EQ("%2E%2E", percent_encode_path_segment(".."));
    EXPECT_EQ("node.1", percent_encode_path_segment("node.1"));
}

} // namespace
} // namespace tamri
