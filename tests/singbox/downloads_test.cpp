/*
 * Tests fetching sing-box region templates and the sing-box executable: building download
 * addresses, each kind's error codes and size cap, the rule on plain http, and download_to_file
 * against a local DownloadServer whose answers can fail, stall, trickle or be cut off. The fixture
 * fetches through a client that trusts the test CA with a one-second pause bound. Later tests run
 * download_all_templates on the app's template directory and check the fetch order, that a failure
 * leaves later templates untouched, that only a usable template is installed, and that concurrent
 * runs are serialised by a lock.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "common/json_util.h"
#include "fixtures/download_server.h"
#include "fixtures/test_app.h"
#include "fixtures/url_cases.h"
#include "singbox/downloads.h"
#include "singbox/templates.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;
using test::DownloadServer;
using Answer = DownloadServer::Answer;

// The first member bounds a pause; one second keeps the stall cases quick.
constexpr DownloadLimits k_short_limits{std::chrono::milliseconds(1000), 0};

// The template files and any temporary or backup sibling left in the template directory.
std::vector<std::string> template_dir_listing(const App& app) {
    // A missing directory yields an empty list through the error code instead of an exception;
    // names are sorted so directory order does not matter.
    std::vector<std::string> names;
    // The template directory is taken as the parent of other.json's path.
    const fs::path dir = template_path(app, "other.json")->parent_path();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string> k_four_templates = {"iran.json", "mainland-china.json", "other.json",
                                                   "russia.json"};

TEST(DownloadAddressTest, PrefixesAndAddresses) {
    struct Case {
        const char* name;
        const char* prefix;
        const char* normalized;
    };
    const Case cases[] = {
        {"bare", "https://h.test/RuroZuv-AdorOde", "https://h.test/RuroZuv-AdorOde"},
        {"blanks and slashes", " \thttps://h.test/RuroZuv-AdorOde// \n", "https://h.test/RuroZuv-AdorOde"},
        {"only slashes", "///", ""},
        {"empty", "", ""},
    };
    // normalize_prefix trims surrounding blanks and trailing slashes, so a prefix of slashes alone
    // becomes empty.
    for (const auto& c : cases) {
        EXPECT_EQ(c.normalized, normalize_prefix(c.prefix)) << c.name;
    }
    // A template address is the normalized prefix, the resource version directory, templatejsons
    // and the file name; a binary's is the prefix, the version, binaries, the platform and the
    // file name.
    EXPECT_EQ("https://h.test/RuroZuv-AdorOde/2026-05-06/templatejsons/mainland-china.json",
              *build_template_download_url(" https://h.test/RuroZuv-AdorOde// ", "mainland-china.json"));
    EXPECT_EQ("https://h.test/p/2026-05-06/binaries/linux-x64/sing-box",
              *build_binary_download_url("https://h.test/p/", "linux-x64", "sing-box"));
    // An empty prefix leaves an address with no scheme, which download_to_file later refuses
    // without sending a request.
    EXPECT_EQ("/2026-05-06/templatejsons/iran.json", *build_template_download_url("", "iran.json"));
    // A version given explicitly but blank is refused with its own code instead of producing an
    // address.
    EXPECT_EQ("SINGBOX_RESOURCE_VERSION_MISSING",
              build_template_download_url("https://h.test", "x", " ").error().code);
    EXPECT_EQ("SINGBOX_RESOURCE_VERSION_MISSING",
              build_binary_download_url("https://h.test", "linux-x64", "sing-box", "").error().code);
}

// Each kind names its own failures; a template's codes never come from the executable's.
TEST(DownloadKindTest, EachKindHasItsOwnCodesMessagesAndCap) {
    // Six texts per kind in a fixed order, so a kind's whole set compares in one equality.
    const auto texts = [](const DownloadKindRules& rules) {
        return std::vector<std::string>{rules.url_invalid_code, rules.url_invalid_message,
                                        rules.http_error_code,  rules.http_error_message,
                                        rules.timeout_code,     rules.failure_code};
    };
    EXPECT_EQ((std::vector<std::string>{
                  "SINGBOX_TEMPLATE_DOWNLOAD_URL_INVALID", "Invalid sing-box template download URL",
                  "SINGBOX_TEMPLATE_DOWNLOAD_HTTP_ERROR", "Failed to download sing-box template file",
                  "SINGBOX_TEMPLATE_DOWNLOAD_TIMEOUT", "SINGBOX_TEMPLATE_DOWNLOAD_FAILED"}),
              texts(download_kind_rules(DownloadKind::region_template)));
    // 4 MiB is 4194304 bytes, the number that later appears in the over-the-cap reason.
    EXPECT_EQ(4u * 1024 * 1024, download_kind_rules(DownloadKind::region_template).max_body_bytes);
    EXPECT_EQ(
        (std::vector<std::string>{"SINGBOX_BINARY_DOWNLOAD_URL_INVALID", "Invalid sing-box download URL",
                                  "SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR", "Failed to download sing-box binary",
                                  "SINGBOX_BINARY_DOWNLOAD_TIMEOUT", "SINGBOX_BINARY_DOWNLOAD_FAILED"}),
        texts(download_kind_rules(DownloadKind::runtime_binary)));
    EXPECT_EQ(256u * 1024 * 1024, download_kind_rules(DownloadKind::runtime_binary).max_body_bytes);
}

TEST(DownloadAddressTest, OnlyHttpsOrLoopbackHttp) {
    const auto parse = [](std::string_view url) {
        return parse_http_url(url, "CODE", "Bad address");
    };
    // The shared parser table: every address it refuses is refused here too, and plain http
    // passes only to a loopback host.
    for (const auto& c : test::k_url_cases) {
        const auto parsed = parse(c.input);
        const std::string expected = c.serialization;
        if (expected.empty()) {
            EXPECT_FALSE(parsed.has_value()) << c.name;
        } else if (expected.starts_with("http://") && !expected.starts_with("http://127.")) {
            ASSERT_FALSE(parsed.has_value()) << c.name;
            EXPECT_EQ("sing-box download URL must use HTTPS", parsed.error().message) << c.name;
        } else {
            ASSERT_TRUE(parsed.has_value()) << c.name;
            EXPECT_EQ(expected, parsed->serialization) << c.name;
        }
    }
    struct Case {
        const char* name;
        const char* url;
        const char* message; // null: accepted
    };
    const Case cases[] = {
        {"https anywhere", " https://downloads.example.test/p ", nullptr},
        {"http to 127.0.0.1", "http://127.0.0.1:8080/p", nullptr},
        {"http to another loopback address", "http://127.3.2.1/p", nullptr},
        {"http to localhost", "http://localhost:1/p", nullptr},
        {"http to ::1", "http://[::1]:1/p", nullptr},
        {"http elsewhere", "http://downloads.example.test/p", "sing-box download URL must use HTTPS"},
        {"http to a look-alike host", "http://127.0.0.1.example.test/p",
         "sing-box download URL must use HTTPS"},
        {"http to 128.0.0.1", "http://128.0.0.1/p", "sing-box download URL must use HTTPS"},
        {"ftp", "ftp://downloads.example.test/p", "sing-box download URL must use HTTP(S)"},
        {"no scheme", "/2026-05-06/templatejsons/iran.json", "Bad address"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.url);
        if (c.message == nullptr) {
            EXPECT_TRUE(parsed.has_value()) << c.name;
            continue;
        }
        ASSERT_FALSE(parsed.has_value()) << c.name;
        EXPECT_EQ("CODE", parsed.error().code) << c.name;
        EXPECT_EQ(c.message, parsed.error().message) << c.name;
        // Every refusal carries the caller's code and the address as given.
        EXPECT_EQ(c.url, parsed.error().details->at("url")) << c.name;
    }
    // A refused scheme is also named in the details.
    EXPECT_EQ("ftp", parse("ftp://h.test/p").error().details->at("protocol"));
}

// Each test gets a fresh app and sandbox, a local download server started in SetUp, and an HTTP
// client that trusts the test CA.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    // The path decides the kind, binary under binaries/ and template otherwise, and with it the
    // codes and cap used.
    VoidResult fetch(const std::string& path_below_version, const fs::path& destination,
                     const DownloadLimits& limits = k_short_limits) {
        const std::string url = server.prefix() + "/2026-05-06/" + path_below_version;
        const bool binary = path_below_version.starts_with("binaries/");
        return download_to_file(*client, url, destination,
                                binary ? DownloadKind::runtime_binary : DownloadKind::region_template,
                                limits);
    }

    test::TestApp t;
    DownloadServer server;
    std::shared_ptr<HttpClient> client = test::trusting_http_client();
};

TEST_F(DownloadTest, OneFileAndItsFailures) {
    // The destination's parent directories do not exist yet, so the download must create them.
    const fs::path destination = t.sandbox / "new" / "dir" / "iran.download";
    ASSERT_TRUE(fetch("templatejsons/iran.json", destination));
    EXPECT_EQ(test::fixture_template_text("iran.json"), test::read_file(destination));
    ASSERT_EQ(1u, server.hits().size());
    // Exactly one request, sent with the client's user agent.
    EXPECT_EQ("TamriDesktop/1.0", server.hits()[0].user_agent);

    server.set_file("templatejsons/russia.json", "gone", 404);
    // A redirect status is reported as an HTTP error with its code rather than followed.
    server.set_file("templatejsons/moved.json", "", 302);
    server.set_file("templatejsons/stall-status.json", "");
    server.set_answer("templatejsons/stall-status.json", Answer::stall_before_status);
    server.set_file("templatejsons/stall-body.json", std::string(4096, ' ') + "{}");
    server.set_answer("templatejsons/stall-body.json", Answer::stall_in_body);
    server.set_file("binaries/linux-x64/sing-box", std::string(100'000, 'x'));
    server.set_answer("binaries/linux-x64/sing-box", Answer::cut_in_body);
    // One byte over the template cap.
    server.set_file("templatejsons/big.json", std::string(k_template_max_bytes + 1, ' '));
    // An error reply is answered by its status alone: its body is never waited for or read.
    server.set_file("templatejsons/gone-slowly.json", std::string(4096, ' '), 404);
    server.set_answer("templatejsons/gone-slowly.json", Answer::stall_in_body);
    server.set_file("templatejsons/huge-error.json", std::string(k_template_max_bytes + 1, ' '), 500);
    // Used by the last case: the status arrives and the body never starts.
    server.set_file("binaries/linux-x64/silent", std::string(4096, 'x'));
    server.set_answer("binaries/linux-x64/silent", Answer::stall_after_head);

    struct Case {
        const char* name;
        const char* path;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"not found", "templatejsons/russia.json", "SINGBOX_TEMPLATE_DOWNLOAD_HTTP_ERROR",
         "Failed to download sing-box template file (HTTP 404)"},
        {"a redirect is not followed", "templatejsons/moved.json", "SINGBOX_TEMPLATE_DOWNLOAD_HTTP_ERROR",
         "Failed to download sing-box template file (HTTP 302)"},
        {"no status within the limit", "templatejsons/stall-status.json", "SINGBOX_TEMPLATE_DOWNLOAD_TIMEOUT",
         "Failed to download sing-box template file"},
        {"body stalled past the limit", "templatejsons/stall-body.json", "SINGBOX_TEMPLATE_DOWNLOAD_FAILED",
         "Failed to download sing-box template file"},
        {"connection closed midway", "binaries/linux-x64/sing-box", "SINGBOX_BINARY_DOWNLOAD_FAILED",
         "Failed to download sing-box binary"},
        {"body over the cap", "templatejsons/big.json", "SINGBOX_TEMPLATE_DOWNLOAD_FAILED",
         "Failed to download sing-box template file"},
        {"error status, body stalled", "templatejsons/gone-slowly.json",
         "SINGBOX_TEMPLATE_DOWNLOAD_HTTP_ERROR", "Failed to download sing-box template file (HTTP 404)"},
        {"error status, body over the cap", "templatejsons/huge-error.json",
         "SINGBOX_TEMPLATE_DOWNLOAD_HTTP_ERROR", "Failed to download sing-box template file (HTTP 500)"},
        // Once the status is in, running out of time is a failed transfer, not a time-out.
        {"status, then no body byte within the limit", "binaries/linux-x64/silent",
         "SINGBOX_BINARY_DOWNLOAD_FAILED", "Failed to download sing-box binary"},
    };
    // Each failure must delete whatever it wrote to the destination.
    for (const auto& c : cases) {
        const fs::path partial = t.sandbox / "partial.download";
        const auto result = fetch(c.path, partial);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(c.code, result.error().code) << c.name;
        EXPECT_EQ(c.message, result.error().message) << c.name;
        // The details hold the full address that was requested.
        EXPECT_EQ(server.prefix() + "/2026-05-06/" + c.path, result.error().details->at("url")) << c.name;
        EXPECT_FALSE(fs::exists(partial)) << c.name << ": no partial file is left";
    }
    // An HTTP error also carries its status as a number, and the cap failure names the limit in
    // its reason.
    EXPECT_EQ(404, fetch("templatejsons/russia.json", t.sandbox / "x").error().details->at("statusCode"));
    EXPECT_EQ("response body exceeds 4194304 bytes",
              fetch("templatejsons/big.json", t.sandbox / "x").error().details->at("reason"));
}

TEST_F(DownloadTest, RefusedBeforeAnythingIsSent) {
    // The empty prefix gives an address with no scheme; it is refused with the template kind's URL
    // code, the address in the details, and the server sees no request.
    const auto empty_prefix =
        download_to_file(*client, *build_template_download_url("", "iran.json"), t.sandbox / "iran.download",
                         DownloadKind::region_template, k_short_limits);
    ASSERT_FALSE(empty_prefix.has_value());
    EXPECT_EQ(app_error(k_template_url_invalid_code, k_template_url_invalid_message,
                        json{{"url", "/2026-05-06/templatejsons/iran.json"}}),
              empty_prefix.error());
    EXPECT_TRUE(server.hits().empty());

    // A server that the test CA did not sign is refused: TLS is verified.
    DownloadServer untrusted(test::Transport::tls_untrusted);
    // A second server presenting a certificate the client does not trust; the failed handshake
    // gets the kind's generic failure code, not a URL or HTTP one.
    untrusted.start();
    const auto result = download_to_file(*client, untrusted.prefix() + "/2026-05-06/templatejsons/iran.json",
                                         t.sandbox / "x", DownloadKind::region_template, k_short_limits);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ("SINGBOX_TEMPLATE_DOWNLOAD_FAILED", result.error().code);
}

TEST_F(DownloadTest, FourTemplatesFromAnEmptyDataDirectory) {
    // From an empty data directory one run fetches all four templates.
    ASSERT_TRUE(download_all_templates(t.app, *client, server.prefix(), k_short_limits));
    EXPECT_EQ(k_four_templates, template_dir_listing(t.app));
    std::vector<std::string> order;
    // Hit paths are recorded below the version directory.
    for (const auto& hit : server.hits()) {
        order.push_back(hit.path);
    }
    // Templates are fetched in this fixed order, not alphabetically, one request each; the failure
    // test below relies on mainland-china coming before russia.
    EXPECT_EQ((std::vector<std::string>{"templatejsons/mainland-china.json", "templatejsons/russia.json",
                                        "templatejsons/iran.json", "templatejsons/other.json"}),
              order);
    for (const auto file : k_template_file_names) {
        EXPECT_EQ(test::fixture_template_text(file), test::read_file(*template_path(t.app, file))) << file;
    }
    EXPECT_TRUE(*has_all_templates(t.app));
    // A region name finds its file by stem, russia to russia.json.
    EXPECT_EQ("russia", read_template_for_region(t.app, "russia")->path.stem());
}

TEST_F(DownloadTest, FailureMidwayKeepsLaterTemplatesAsTheyWere) {
    for (const auto file : k_template_file_names) {
        test::write_file(*template_path(t.app, file), R"({"old":true})");
    }
    // Leftovers of an interrupted run are cleared first.
    test::write_file(template_path(t.app, "iran.json")->replace_extension(".download"), "stale");
    test::write_file(template_path(t.app, "iran.json")->replace_extension(".backup"), "stale");
    // russia, second in the fetch order, now answers 404.
    server.set_file("templatejsons/russia.json", "gone", 404);

    const auto result = download_all_templates(t.app, *client, server.prefix(), k_short_limits);
    ASSERT_FALSE(result.has_value());
    // The run stops at the first failure and returns that template's error unchanged.
    EXPECT_EQ(app_error("SINGBOX_TEMPLATE_DOWNLOAD_HTTP_ERROR",
                        "Failed to download sing-box template file (HTTP 404)",
                        json{{"statusCode", 404},
                             {"url", server.prefix() + "/2026-05-06/templatejsons/russia.json"}}),
              result.error());
    // mainland-china, fetched before the failure, has already been replaced; the three checked
    // next keep their old content.
    EXPECT_EQ(test::fixture_template_text("mainland-china.json"),
              test::read_file(*template_path(t.app, "mainland-china.json")));
    for (const char* file : {"russia.json", "iran.json", "other.json"}) {
        EXPECT_EQ(R"({"old":true})", test::read_file(*template_path(t.app, file))) << file;
    }
    // Only the later ones were left alone, the leftovers of iran included; the failing
    // template leaves nothing of its own.
    EXPECT_EQ((std::vector<std::string>{"iran.backup", "iran.download", "iran.json", "mainland-china.json",
                                        "other.json", "russia.json"}),
              template_dir_listing(t.app));

    // With russia served again, the next run replaces all four.
    server.set_file("templatejsons/russia.json", test::fixture_template_text("russia.json"));
    ASSERT_TRUE(download_all_templates(t.app, *client, server.prefix(), k_short_limits));
    EXPECT_EQ(k_four_templates, template_dir_listing(t.app)) << "leftovers are removed before the fetch";
}

TEST_F(DownloadTest, OnlyAJsonObjectReplacesATemplate) {
    for (const auto file : k_template_file_names) {
        test::write_file(*template_path(t.app, file), R"({"old":true})");
    }
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    // Each body comes with a success status yet is not a JSON object, so each is refused as
    // invalid.
    const Case cases[] = {
        {"empty body of a 204", "", 204},
        {"an array", "[1, 2]", 200},
        {"an HTML page", "<html>maintenance</html>", 200},
        {"a truncated object", R"({"outbounds": [)", 200},
    };
    for (const auto& c : cases) {
        server.set_file("templatejsons/mainland-china.json", c.body, c.status);
        const auto result = download_all_templates(t.app, *client, server.prefix(), k_short_limits);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ("SINGBOX_TEMPLATE_DOWNLOAD_FAILED", result.error().code) << c.name;
        EXPECT_EQ("Downloaded sing-box template is invalid", result.error().message) << c.name;
        // The old file stays and no temporary or backup copy is left beside it.
        EXPECT_EQ(R"({"old":true})", test::read_file(*template_path(t.app, "mainland-china.json"))) << c.name;
        EXPECT_EQ(k_four_templates, template_dir_listing(t.app)) << c.name;
    }
}

// A template from which no start could succeed never replaces the previous one: the selectors
// name "auto", "direct" and "block", and only an outbound of type selector can be switched.
TEST_F(DownloadTest, ATemplateWithoutTheOutboundsEveryStartNeedsIsRefused) {
    for (const auto file : k_template_file_names) {
        test::write_file(*template_path(t.app, file), R"({"old":true})");
    }
    // sound passes every check; each case breaks one thing in a copy of it.
    const json sound = *parse_json(test::fixture_template_text("other.json"));
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* reason;
    };
    // Returns a change that drops every outbound carrying tag, so the check finds it missing.
    const auto drop_tag = [](const char* tag) {
        return [tag](json& t) {
            json kept = json::array();
            for (const auto& outbound : t["outbounds"]) {
                if (outbound["tag"] != tag) {
                    kept.push_back(outbound);
                }
            }
            t["outbounds"] = kept;
        };
    };
    // With no outbounds at all the reason names auto, the first tag checked.
    const Case cases[] = {
        {"no auto", drop_tag("auto"), "no outbound tagged auto"},
        {"no block", drop_tag("block"), "no outbound tagged block"},
        {"no direct", drop_tag("direct"), "no outbound tagged direct"},
        {"no outbounds", [](json& t) { t.erase("outbounds"); }, "no outbound tagged auto"},
        {"selectorMain as a test group",
         [](json& t) {
             t["outbounds"].push_back(
                 {{"type", "urltest"}, {"tag", "selectorMain"}, {"outbounds", {"direct"}}});
         },
         "outbound selectorMain is not of type selector"},
        {"selectorPrivacy without a type",
         [](json& t) {
             // The tag is matched after trimming blanks, and an outbound with no type fails the
             // selector check.
             t["outbounds"].push_back({{"tag", " selectorPrivacy "}});
         },
         "outbound selectorPrivacy is not of type selector"},
    };
    for (const auto& c : cases) {
        json changed = sound;
        c.change(changed);
        server.set_file("templatejsons/mainland-china.json", changed.dump());
        const auto result = download_all_templates(t.app, *client, server.prefix(), k_short_limits);
        ASSERT_FALSE(result.has_value()) << c.name;
        // Unlike the unparsable bodies of the previous test, these fail with a code of their own
        // under the same message; the reason tells which rule failed.
        EXPECT_EQ("SINGBOX_TEMPLATE_INVALID", result.error().code) << c.name;
        EXPECT_EQ("Downloaded sing-box template is invalid", result.error().message) << c.name;
        EXPECT_EQ(c.reason, result.error().details->at("reason")) << c.name;
        EXPECT_EQ(R"({"old":true})", test::read_file(*template_path(t.app, "mainland-china.json"))) << c.name;
        EXPECT_EQ(k_four_templates, template_dir_listing(t.app)) << c.name;
    }
    // A template that already holds the selectors, as selectors, is installed.
    json with_selector = sound;
    with_selector["outbounds"].push_back(
        {{"type", "selector"}, {"tag", "selectorMain"}, {"outbounds", {"auto", "direct"}}});
    server.set_file("templatejsons/mainland-china.json", with_selector.dump());
    ASSERT_TRUE(download_all_templates(t.app, *client, server.prefix(), k_short_limits));
    // The installed file holds the served bytes unchanged.
    EXPECT_EQ(with_selector.dump(), test::read_file(*template_path(t.app, "mainland-china.json")));
}

TEST_F(DownloadTest, OverlappingRunsNeverShareFiles) {
    // Every answer takes a while, so that the two runs would interleave without the lock.
    server.set_delay(std::chrono::milliseconds(150));
    auto first = std::async(std::launch::async, [&] {
        return download_all_templates(t.app, *client, server.prefix(), k_short_limits);
    });
    auto second = std::async(std::launch::async, [&] {
        return download_all_templates(t.app, *client, server.prefix(), k_short_limits);
    });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Eight requests: the lock makes the second run wait, not skip, so each run fetches all four.
    EXPECT_EQ(8u, server.hits().size());
    // No path was being served to both runs at once.
    EXPECT_FALSE(server.same_path_overlapped());
    EXPECT_EQ(k_four_templates, template_dir_listing(t.app));
    for (const auto file : k_template_file_names) {
        // Every region still reads back after both runs.
        EXPECT_TRUE(read_template_for_region(t.app, fs::path(std::string(file)).stem().string())) << file;
    }
}

TEST_F(DownloadTest, SecondCallerFindsTheTemplatesFetched) {
    // The start-up refresh and a VPN start at once: the one that waits for the lock checks
    // again and fetches nothing.
    server.set_delay(std::chrono::milliseconds(100));
    // Whichever call gets the lock second finds the four files present and, for either need,
    // fetches nothing.
    const auto run = [&](TemplateNeed need) {
        return download_templates_if_needed(t.app, *client, server.prefix(), need, k_short_limits);
    };
    auto refresh = std::async(std::launch::async, run, TemplateNeed::missing_or_stale);
    auto start = std::async(std::launch::async, run, TemplateNeed::missing);
    const auto refreshed = refresh.get();
    const auto started = start.get();
    ASSERT_TRUE(refreshed && started);
    // Each result tells whether that call downloaded.
    EXPECT_NE(*refreshed, *started) << "exactly one of them downloads";
    // Four requests in all, one per template.
    EXPECT_EQ(4u, server.hits().size());
    EXPECT_EQ(k_four_templates, template_dir_listing(t.app));
}

// The bound is on a pause, not on the transfer: a slow body that keeps coming finishes however
// long it takes in all, one that stops fails; the whole transfer has its own, longer bound.
TEST_F(DownloadTest, ASlowBodyFinishesAndAStalledOneFails) {
    using std::chrono::milliseconds;
    const std::string body(100'000, 'x');
    server.set_file("binaries/linux-x64/slow", body);
    server.set_answer("binaries/linux-x64/slow", Answer::trickle);
    server.set_trickle_pause(milliseconds(700)); // ten pieces: 3.5 times the stall bound
    server.set_file("binaries/linux-x64/stalled", body);
    server.set_answer("binaries/linux-x64/stalled", Answer::stall_in_body);
    server.set_file("templatejsons/unanswered.json", "");
    server.set_answer("templatejsons/unanswered.json", Answer::stall_before_status);
    // A two-second pause bound; the trickled body pauses 700 ms between pieces, so it never trips
    // it.
    const DownloadLimits stall_bound{milliseconds(2000)};

    // Succeeds although the whole body takes about seven seconds.
    const fs::path slow = t.sandbox / "slow.download";
    ASSERT_TRUE(fetch("binaries/linux-x64/slow", slow, stall_bound));
    EXPECT_EQ(body, test::read_file(slow));

    struct Case {
        const char* name;
        const char* path;
        DownloadLimits limits;
        const char* code;
    };
    const Case cases[] = {
        {"body stops", "binaries/linux-x64/stalled", stall_bound, "SINGBOX_BINARY_DOWNLOAD_FAILED"},
        {"no status line", "templatejsons/unanswered.json", stall_bound, "SINGBOX_TEMPLATE_DOWNLOAD_TIMEOUT"},
        {"whole transfer past its bound", "binaries/linux-x64/slow",
         DownloadLimits{milliseconds(20'000), 0, milliseconds(1000)}, "SINGBOX_BINARY_DOWNLOAD_FAILED"},
    };
    for (const auto& c : cases) {
        const fs::path partial = t.sandbox / "partial.download";
        const auto result = fetch(c.path, partial, c.limits);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(c.code, result.error().code) << c.name;
        EXPECT_FALSE(fs::exists(partial)) << c.name;
    }
}

// With default limits a request that gets no status fails as a time-out only after at least 44
// seconds, a second of slack under the 45 the name gives, so this test takes that long.
TEST_F(DownloadTest, TheRealTimeLimitIsFortyFiveSeconds) {
    server.set_file("templatejsons/never.json", "");
    server.set_answer("templatejsons/never.json", Answer::stall_before_status);
    const auto begin = std::chrono::steady_clock::now();
    const auto result = fetch("templatejsons/never.json", t.sandbox / "never.download", DownloadLimits{});
    const auto waited = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ("SINGBOX_TEMPLATE_DOWNLOAD_TIMEOUT", result.error().code);
    EXPECT_GE(waited, std::chrono::seconds(44)) << "the default limit is the client's real one";
}

} // namespace
} // namespace tamri
