/*
 * Tests the avatar feature: e-mail and size normalisation, data URLs typed from a header or the
 * first bytes, invoke payload validation, and fetching from a local service with an on-disk cache.
 * AvatarStandIn answers every picture request from one configurable Reply and records the hit
 * count and the last target. AvatarApp points a TestApp at a chosen base address, calls get_avatar
 * directly and lists the cache folder. Each test builds its own service and app. Hit counts
 * checked after each call show whether the network or the cache answered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "account/avatar.h"
#include "common/json_util.h"
#include "fixtures/local_server.h"
#include "fixtures/sandbox.h"
#include "fixtures/test_app.h"
#include "lib/channels/dispatch.h"
#include "lib/channels/ipc.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;

// md5("test@example.com")
constexpr const char* k_test_hash = "55502f40dc8b7c769880b10874abc9d0";

const std::string k_png_bytes("\x89PNG\r\n\x1a\nrest", 12);
const std::string k_jpeg_bytes("\xFF\xD8\xFF\xE0jpeg", 8);

// Gets plain base64 by building a data URL with a throwaway type and cutting off the
// "data:image/x;base64," prefix, so expectations share data_url's own encoding; this relies on
// data_url keeping the image/x type, or the prefix length would not match.
std::string base64(std::string_view bytes) {
    return data_url(bytes, "image/x").substr(std::string("data:image/x;base64,").size());
}

// The avatar service on 127.0.0.1: answers every picture with `reply`, counts the requests
// and keeps the last request target.
class AvatarStandIn {
public:
    // The defaults give a 200 PNG answer, so passing an empty Reply ({}) restores a normal
    // picture.
    struct Reply {
        int status = 200;
        std::string content_type = "image/png";
        std::string body = k_png_bytes;
    };

    AvatarStandIn() {
        // The pattern matches only a 32-hex-digit hash, so a request for any other path never
        // reaches the handler and is not counted as a hit.
        m_server.server().Get(R"(/avatar/([0-9a-f]{32}))",
                              [this](const httplib::Request& request, httplib::Response& response) {
                                  // The handler runs on the server's thread, so the mutex guards
                                  // the reply, the counter and the target against the test thread.
                                  std::lock_guard lock(m_mutex);
                                  ++m_hits;
                                  // The target holds the path and the query, such as
                                  // "/avatar/<hash>?s=200", which is how the tests check the size
                                  // that was sent.
                                  m_last_target = request.target;
                                  response.status = m_reply.status;
                                  response.set_content(m_reply.body, m_reply.content_type.c_str());
                              });
        m_server.start();
    }

    void set_reply(Reply reply) {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
    }
    int hits() {
        std::lock_guard lock(m_mutex);
        return m_hits;
    }
    std::string last_target() {
        std::lock_guard lock(m_mutex);
        return m_last_target;
    }
    // The service address as a build would name it.
    std::string base_url() const { return m_server.base_url() + "/avatar"; }

private:
    test::LocalServer m_server;
    std::mutex m_mutex;
    Reply m_reply;
    int m_hits = 0;
    std::string m_last_target;
};

struct AvatarApp : test::TestApp {
    // The base is stored exactly as given, so tests can pass padded or slash-ended addresses and
    // check that the fetch code trims them.
    explicit AvatarApp(const std::string& base) { app.settings.avatar_base_url = base; }

    // Going straight to get_avatar returns a Result whose error fields can be inspected; tests
    // that need the bridge's JSON text use handle_invoke instead.
    Result<json> get(const json& payload, const AvatarFetchOptions& options = {}) {
        return get_avatar(app, state.http_client.get(), payload, options);
    }
    fs::path avatars() const { return app.paths.cache_dir / "avatars"; }
    std::vector<std::string> cached_names() const {
        std::vector<std::string> names;
        // The error_code overload turns a missing avatars folder into an empty list instead of an
        // exception, which is how "nothing cached" is checked.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(avatars(), ec)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory order is unspecified, so the names are sorted before they are compared with
        // fixed vectors.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(AvatarTest, HashAddressAndNormalisedInput) {
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", avatar_hash(""));
    EXPECT_EQ(k_test_hash, avatar_hash("test@example.com"));

    struct EmailCase {
        const char* name;
        json value;
        std::optional<std::string> expected;
    };
    // Trimming removes non-ASCII blanks such as the no-break and ideographic spaces, and
    // lower-casing is full Unicode; a non-string, or a string that trims to nothing, gives
    // nullopt.
    const EmailCase emails[] = {
        {"blanks and capitals", " \u00a0Test@Example.COM\t", "test@example.com"},
        {"letters beyond ASCII", "\u00c9LODIE@\u0394\u039f\u039c\u0397.GR",
         "\u00e9lodie@\u03b4\u03bf\u03bc\u03b7.gr"},
        // Full lower-casing: one capital becomes two code points; a final sigma takes its form.
        {"dotted capital I", "\u0130", "i\u0307"},
        {"final sigma", "\u039f\u03a3 \u03a3", "\u03bf\u03c2 \u03c3"},
        {"empty", "", std::nullopt},
        {"blank", " \u3000 ", std::nullopt},
        {"null", nullptr, std::nullopt},
        {"number", 5, std::nullopt},
    };
    for (const auto& c : emails) {
        // The value is passed by pointer; the null pointer checked next stands for an absent
        // field.
        EXPECT_EQ(c.expected, normalize_avatar_email(&c.value)) << c.name;
    }
    EXPECT_EQ(std::nullopt, normalize_avatar_email(nullptr));

    struct SizeCase {
        json value;
        std::uint32_t expected;
    };
    // Sizes are clamped into 32..1024, with fractions cut toward zero (64.9 gives 64, -0.5 gives
    // 32). Huge magnitudes clamp instead of overflowing. Each non-number here (text, null,
    // boolean) yields the default 200.
    const SizeCase sizes[] = {
        {200, 200},         {10, 32},        {4096, 1024}, {64.9, 64},     {-3, 32},
        {-0.5, 32},         {32, 32},        {1024, 1024}, {1e300, 1024},  {-1e300, 32},
        {UINT64_MAX, 1024}, {INT64_MIN, 32}, {"200", 200}, {nullptr, 200}, {true, 200},
    };
    for (const auto& c : sizes) {
        EXPECT_EQ(c.expected, normalize_avatar_size(&c.value)) << c.value.dump();
    }
    EXPECT_EQ(200u, normalize_avatar_size(nullptr));

    BuildSettings settings;
    settings.avatar_base_url = " https://pictures.test/avatar/// ";
    EXPECT_EQ(std::string("https://pictures.test/avatar/") + k_test_hash + "?s=64",
              avatar_url(settings, "test@example.com", 64));
}

TEST(AvatarTest, DataUrlTypeFromHeaderOrFirstBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string_view> content_type;
        const char* media_type;
    };
    // A header type wins only if it starts with lower-case "image/" and has a plain subtype;
    // parameters after ';' and blanks are dropped. Otherwise the first bytes pick png, jpeg, gif,
    // or webp (RIFF with WEBP). "GIF8" is too short, and anything unrecognised, including svg text
    // and empty input, is labelled image/png.
    const Case cases[] = {
        {"png", k_png_bytes, std::nullopt, "image/png"},
        {"jpeg", k_jpeg_bytes, std::nullopt, "image/jpeg"},
        {"webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), std::nullopt, "image/webp"},
        {"gif", "GIF89a", std::nullopt, "image/gif"},
        {"gif cut short", "GIF8", std::nullopt, "image/png"},
        {"riff without webp", std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt, "image/png"},
        {"svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", std::nullopt, "image/png"},
        {"empty", "", std::nullopt, "image/png"},
        {"header with parameter", k_png_bytes, " image/jpeg; q=1 ", "image/jpeg"},
        {"header wins over bytes", "GIF89a", "image/webp", "image/webp"},
        {"octet stream is sniffed", k_jpeg_bytes, "application/octet-stream", "image/jpeg"},
        {"text page is sniffed", "<html></html>", "text/html; charset=utf-8", "image/png"},
        {"prefix is case-sensitive", k_jpeg_bytes, "Image/gif", "image/jpeg"},
        {"no subtype", k_jpeg_bytes, "image/", "image/jpeg"},
        {"odd subtype text", k_jpeg_bytes, "image/x\"y", "image/jpeg"},
    };
    for (const auto& c : cases) {
        const std::string url = data_url(c.bytes, c.content_type);
        // The payload part is always base64 of the same bytes, so only the media type differs
        // between cases.
        EXPECT_EQ(std::string("data:") + c.media_type + ";base64," + base64(c.bytes), url) << c.name;
    }
    EXPECT_EQ("data:image/png;base64,", data_url(""));
    // Shows base64 padding: 1 byte gives two characters plus "==", 2 bytes give three plus "=",
    // and 3 bytes give four with no padding.
    EXPECT_EQ("data:image/gif;base64,YQ==", data_url("a", "image/gif"));
    EXPECT_EQ("data:image/gif;base64,YWI=", data_url("ab", "image/gif"));
    EXPECT_EQ("data:image/gif;base64,YWJj", data_url("abc", "image/gif"));
}

TEST(AvatarTest, PayloadChecksComeFirstAndInOrder) {
    AvatarStandIn service;
    AvatarApp t(service.base_url());
    // The envelope for a call that asks for no picture: success, a null dataUrl and an empty url.
    const char* no_picture = R"({"ok":true,"data":{"dataUrl":null,"url":""},"error":null})";
    // Builds the expected VALIDATION_ERROR envelope text with its keys in serialised order.
    const auto failure = [](const char* message) {
        return std::string(R"({"ok":false,"data":null,"error":{"code":"VALIDATION_ERROR","message":")") +
               message + "\"}}";
    };
    const std::string payload_required = failure("payload is required");
    const std::string bad_email = failure("email must be a string or null");
    const std::string bad_size = failure("size must be a finite number");
    // Checks run in order: the payload must be an object, then the email type is checked (so a bad
    // email is reported before a bad size), then the size must be a number even when the email is
    // blank. Only then does a missing or blank email end with no picture. A null size is rejected
    // here, although normalize_avatar_size maps null to 200.
    const struct {
        const char* name;
        const char* payload;
        std::string reply;
    } cases[] = {
        {"no payload", "null", payload_required},
        {"array payload", R"([{"email":"a@b"}])", payload_required},
        {"text payload", R"("a@b")", payload_required},
        {"email as a number, size wrong too", R"({"email":5,"size":"x"})", bad_email},
        {"email as a boolean", R"({"email":true})", bad_email},
        {"size as numeric text", R"({"email":"a@b","size":"200"})", bad_size},
        {"size null", R"({"email":"a@b","size":null})", bad_size},
        {"blank email does not excuse the size", R"({"email":"  ","size":[200]})", bad_size},
        {"empty object", "{}", no_picture},
        {"email null", R"({"email":null,"size":64})", no_picture},
        {"email empty", R"({"email":""})", no_picture},
        {"email blank", R"({"email":" \t "})", no_picture},
    };
    for (const auto& c : cases) {
        const json payload = *parse_json(c.payload);
        EXPECT_EQ(c.reply, build_envelope(handle_invoke(t.app, "main", "app:getAvatar", payload))) << c.name;
    }
    // No case reached the service or created the cache folder, so validation and the no-email path
    // touch neither the network nor the disk.
    EXPECT_EQ(0, service.hits());
    EXPECT_FALSE(fs::exists(t.avatars()));
}

TEST(AvatarTest, FetchedOnceThenServedFromTheCache) {
    AvatarStandIn service;
    // The padded, slash-ended base must still give the clean address built below.
    AvatarApp t("  " + service.base_url() + "//  ");
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'/>";
    // SVG text is labelled "image/jpeg; q=1"; on a fresh fetch the header wins, so the data URL
    // says image/jpeg whatever the bytes are.
    service.set_reply({200, "image/jpeg; q=1", svg});
    const std::string url = service.base_url() + "/" + k_test_hash + "?s=200";

    // The e-mail is trimmed and lower-cased before hashing, so it maps to k_test_hash.
    auto first = t.get(json{{"email", " Test@Example.COM "}, {"size", 200}});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((json{{"dataUrl", "data:image/jpeg;base64," + base64(svg)}, {"url", url}}), *first);
    EXPECT_EQ(1, service.hits());
    EXPECT_EQ(std::string("/avatar/") + k_test_hash + "?s=200", service.last_target());
    // The cache file is named hash + "_" + size + ".img" and holds only the raw body; the header
    // type is not kept, which is why the cached answer below is sniffed as image/png.
    EXPECT_EQ(std::vector<std::string>{std::string(k_test_hash) + "_200.img"}, t.cached_names());
    EXPECT_EQ(svg, test::read_file(t.avatars() / (std::string(k_test_hash) + "_200.img")));

    // The same address in another spelling, without a size: the same file, no request, and
    // the type now comes from the bytes, which begin with no known signature.
    auto second = t.get(json{{"email", "test@example.com"}});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((json{{"dataUrl", "data:image/png;base64," + base64(svg)}, {"url", url}}), *second);
    EXPECT_EQ(1, service.hits());

    // Another size is another picture.
    service.set_reply({});
    // A size of 10 clamps to 32, so both the url and the new cache file use 32.
    auto small = t.get(json{{"email", "test@example.com"}, {"size", 10}});
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(service.base_url() + "/" + k_test_hash + "?s=32", (*small)["url"]);
    EXPECT_EQ(2, service.hits());
    EXPECT_EQ((std::vector<std::string>{std::string(k_test_hash) + "_200.img",
                                        std::string(k_test_hash) + "_32.img"}),
              t.cached_names());

    // Through the bridge: the reply's keys in their written order.
    EXPECT_EQ(R"({"ok":true,"data":{"dataUrl":"data:image/png;base64,)" + base64(k_png_bytes) +
                  R"(","url":")" + service.base_url() + "/" + k_test_hash + R"(?s=32"},"error":null})",
              build_envelope(handle_invoke(t.app, "main", "app:getAvatar",
                                           json{{"email", "TEST@example.com"}, {"size", 32.5}})));
    EXPECT_EQ(2, service.hits());
}

TEST(AvatarTest, RepliesWithoutAPictureAnswerTheAddressAndCacheNothing) {
    // The cap is read from the default options, so the bodies are sized around it: exactly cap
    // bytes is kept, and cap plus the PNG prefix is refused.
    const std::size_t cap = AvatarFetchOptions{}.max_picture_bytes;
    struct Case {
        const char* name;
        AvatarStandIn::Reply reply;
        bool picture;
    };
    // A non-200 status, an empty body or an oversized body gives a null dataUrl and no file. Any
    // other 200 body is kept whatever its content type, with non-image headers falling back to
    // sniffing.
    const Case cases[] = {
        {"not found", {404, "image/png", k_png_bytes}, false},
        {"server error", {500, "text/plain", "oops"}, false},
        {"empty picture", {200, "image/png", ""}, false},
        {"over the size cap", {200, "image/png", k_png_bytes + std::string(cap, 'x')}, false},
        {"at the size cap",
         {200, "image/png", k_png_bytes + std::string(cap - k_png_bytes.size(), 'x')},
         true},
        {"octet stream", {200, "application/octet-stream", k_jpeg_bytes}, true},
        {"a text page is kept like a picture", {200, "text/html", "<html></html>"}, true},
    };
    for (const auto& c : cases) {
        // A fresh service and app for each case keep hit counts and cache folders from carrying
        // over.
        AvatarStandIn service;
        AvatarApp t(service.base_url());
        service.set_reply(c.reply);
        auto reply = t.get(json{{"email", "test@example.com"}});
        ASSERT_TRUE(reply.has_value()) << c.name;
        EXPECT_EQ(service.base_url() + "/" + k_test_hash + "?s=200", (*reply)["url"]) << c.name;
        EXPECT_EQ(c.picture, (*reply)["dataUrl"].is_string()) << c.name;
        EXPECT_EQ(c.picture ? 1u : 0u, t.cached_names().size()) << c.name;
        if (c.picture) {
            // The stored answer matches data_url of the body with the reply's header, as in the
            // data URL test.
            EXPECT_EQ(data_url(c.reply.body, c.reply.content_type), (*reply)["dataUrl"]) << c.name;
        }
    }

    std::string gone_base;
    {
        AvatarStandIn gone;
        gone_base = gone.base_url();
    }
    AvatarApp t(gone_base);
    auto refused = t.get(json{{"email", "test@example.com"}});
    ASSERT_TRUE(refused.has_value());
    // A failed connection is still a success: the address is given, there is no picture, and
    // nothing is cached.
    EXPECT_EQ((json{{"dataUrl", nullptr}, {"url", gone_base + "/" + k_test_hash + "?s=200"}}), *refused);
    EXPECT_TRUE(t.cached_names().empty());
}

TEST(AvatarTest, CacheFilesThatCannotBeUsedNeverFailTheCall) {
    AvatarStandIn service;
    AvatarApp t(service.base_url());
    // A directory where the picture's file belongs: it can be neither read nor replaced.
    const fs::path blocked = t.avatars() / (std::string(k_test_hash) + "_200.img");
    fs::create_directories(blocked);
    // On each call reading the blocked path fails, so the picture is fetched again (hits equal the
    // call number), and the failed write is ignored.
    for (int call = 1; call <= 2; ++call) {
        auto reply = t.get(json{{"email", "test@example.com"}});
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(data_url(k_png_bytes, "image/png"), (*reply)["dataUrl"]);
        EXPECT_EQ(call, service.hits());
    }
    EXPECT_EQ(std::vector<std::string>{blocked.filename().string()}, t.cached_names());

    // A cache folder that cannot be made (its parent is a file): the picture is still answered.
    AvatarApp file_parent(service.base_url());
    // Making cache_dir a regular file means the avatars folder under it cannot be created.
    test::write_file(file_parent.app.paths.cache_dir, "not a folder");
    auto reply = file_parent.get(json{{"email", "test@example.com"}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE((*reply)["dataUrl"].is_string());

    // An empty cached file is still a cached picture.
    AvatarApp empty(service.base_url());
    // The zero-byte file is used as it is, with no fetch: hits stay at 3 (two from the blocked
    // loop, one from file_parent), and the data URL has an empty payload.
    test::write_file(empty.avatars() / (std::string(k_test_hash) + "_200.img"), "");
    auto empty_reply = empty.get(json{{"email", "test@example.com"}});
    ASSERT_TRUE(empty_reply.has_value());
    EXPECT_EQ("data:image/png;base64,", (*empty_reply)["dataUrl"]);
    EXPECT_EQ(3, service.hits());
}

TEST(AvatarTest, UnknownCacheDirectoryOrServiceAddress) {
    AvatarStandIn service;
    AvatarApp no_cache(service.base_url());
    // An empty cache_dir counts as unresolved and is the one case here where get_avatar returns an
    // error, with a reason in its details.
    no_cache.app.paths.cache_dir.clear();
    auto failed = no_cache.get(json{{"email", "test@example.com"}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ("APP_STORE_READ_FAILED", failed.error().code);
    EXPECT_EQ("Failed to resolve app cache directory", failed.error().message);
    ASSERT_TRUE(failed.error().details.has_value());
    EXPECT_TRUE((*failed.error().details)["reason"].is_string());
    // Without an e-mail the cache directory is not needed.
    EXPECT_TRUE(no_cache.get(json::object()).has_value());

    // A build without an avatar service fetches nothing and gives the page no address.
    for (const char* base : {"", "  ", " /// "}) {
        AvatarApp t(base);
        auto reply = t.get(json{{"email", "test@example.com"}});
        ASSERT_TRUE(reply.has_value()) << base;
        EXPECT_EQ((json{{"dataUrl", nullptr}, {"url", ""}}), *reply) << base;
        EXPECT_FALSE(fs::exists(t.avatars())) << base;
    }
    EXPECT_EQ(0, service.hits());
}

TEST(AvatarTest, AServiceThatNeverAnswersIsGivenUpAfterTenSeconds) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    test::LocalServer server;
    // The handler blocks for up to 30 seconds, far longer than the client's limit, so the fetch
    // has to give up on its own.
    server.server().Get(R"(/avatar/.*)", [&](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(mutex);
        released_cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        response.set_content(k_png_bytes, "image/png");
    });
    server.start();
    AvatarApp t(server.base_url() + "/avatar");

    // A steady clock keeps wall-clock changes out of the measured wait.
    const auto started = std::chrono::steady_clock::now();
    auto reply = t.get(json{{"email", "test@example.com"}});
    const auto waited = std::chrono::steady_clock::now() - started;
    {
        // Releasing the handler after the call lets it return at once instead of holding the
        // server's thread for up to 30 seconds.
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();

    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE((*reply)["dataUrl"].is_null());
    EXPECT_EQ(server.base_url() + "/avatar/" + k_test_hash + "?s=200", (*reply)["url"]);
    // The 9.5 s lower bound, with some margin, shows the client waited about ten seconds rather
    // than failing early; no upper bound is checked.
    EXPECT_GE(waited, std::chrono::milliseconds(9'500));
    EXPECT_TRUE(t.cached_names().empty());
}

} // namespace
} // namespace tamri
