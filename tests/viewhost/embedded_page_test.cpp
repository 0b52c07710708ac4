/*
 * Checks the page assets built into the program against the built page folders: each file is in a
 * sorted lookup table, decompresses to the same bytes and carries the MIME type its path gives. A
 * corrupt entry must decode to an error code, not to data. The content security policy must admit
 * the test page's inline style only by its sha256 hash. Raw request paths either map to table keys
 * or are refused.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "fixtures/sandbox.h"
#include "viewhost/embedded_assets.h"
#include "viewhost/manifest.h"

namespace viewhost {
// Declared here with no header; a second generated context, built from the test page folder.
const GeneratedContext& test_page_context();
}

namespace {

namespace fs = std::filesystem;
using tamri::test::read_file;

// Every file of a built page folder is in the table, and decodes to its bytes exactly.
void expect_folder_embedded(const fs::path& dist, const viewhost::GeneratedContext& generated) {
    viewhost::AssetTable table(generated.assets);
    ASSERT_TRUE(table.is_sorted());
    // Counts regular files only; comparing the count with assets.size() at the end shows the table
    // has no extra entries.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ++files;
        // Table keys are "/" plus the path relative to dist with forward slashes, so
        // dist/assets/a.js is looked up as "/assets/a.js".
        const std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
        const viewhost::EmbeddedAsset* asset = table.find(path);
        ASSERT_NE(nullptr, asset) << path;
        const auto bytes = viewhost::decompress_asset(*asset);
        ASSERT_TRUE(bytes) << path;
        EXPECT_TRUE(*bytes == read_file(entry.path())) << path << " differs from the built file";
        EXPECT_STREQ(viewhost::mime_type_for_path(path), asset->mime_type) << path;
    }
    EXPECT_EQ(files, generated.assets.size());
    EXPECT_NE(nullptr, table.find("/index.html"));
}

// Base64 of the 32-byte digest is 44 characters plus the NUL that EVP_EncodeBlock writes, which
// fits in 64 bytes; the result is quoted with the sha256- prefix, as a policy hash source is
// written.
std::string sha256_source(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

TEST(EmbeddedPage, EveryBuiltFileIsServedByteForByte) {
    expect_folder_embedded(TAMRI_PAGE_DIST, viewhost::generated_context());
    expect_folder_embedded(TAMRI_TEST_PAGE_DIST, viewhost::test_page_context());
}

TEST(EmbeddedPage, ACorruptEntryIsAnErrorNotGarbage) {
    // Data that does not decompress must give VIEWHOST_ASSET_DECODE_FAILED.
    const viewhost::EmbeddedAsset broken{"/x.js", "text/javascript", "not brotli", 10, 64};
    const auto bytes = viewhost::decompress_asset(broken);
    ASSERT_FALSE(bytes);
    EXPECT_EQ("VIEWHOST_ASSET_DECODE_FAILED", bytes.error().code);
}

TEST(EmbeddedPage, PolicyAdmitsTheInlineStyleByItsHash) {
    const std::string html = read_file(fs::path(TAMRI_TEST_PAGE_DIST) / "index.html");
    // Captures the text of the first style element only, and only if it contains no '<'.
    const std::regex style("<style>([^<]*)</style>");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(html, match, style));
    const std::string hash = sha256_source(match[1].str());
    const viewhost::GeneratedContext& generated = viewhost::test_page_context();
    ASSERT_EQ(1u, generated.index_inline_style_hashes.size());
    EXPECT_EQ(hash, generated.index_inline_style_hashes[0]);
    const std::string policy(generated.content_security_policy);
    EXPECT_NE(std::string::npos, policy.find("style-src 'self' " + hash + ";")) << policy;
    for (const char* directive :
         {"default-src 'none'", "script-src 'self';", "connect-src 'none'", "object-src 'none'",
          "frame-src 'none'", "base-uri 'none'", "img-src 'self' data:"}) {
        EXPECT_NE(std::string::npos, policy.find(directive)) << directive << " in " << policy;
    }
    // No directive may contain "unsafe", so keywords such as 'unsafe-inline' stay out.
    EXPECT_EQ(std::string::npos, policy.find("unsafe")) << policy;
}

TEST(RequestPath, MapsToTablePathsOrRefuses) {
    struct Case {
        const char* raw;
        std::optional<std::string> expected;
    };
    // "/" maps to the index; query and fragment are dropped and escapes decoded. Dot segments,
    // even encoded, empty segments, backslashes, an encoded NUL, bad or cut-off escapes, no
    // leading slash and the empty string are all refused.
    const std::vector<Case> cases = {
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/index-1.js?v=1", "/assets/index-1.js"},
        {"/assets/a.css#top", "/assets/a.css"},
        {"/assets/a%20b.svg", "/assets/a b.svg"},
        {"/../x", std::nullopt},
        {"/assets/../index.html", std::nullopt},
        {"/%2e%2e/x", std::nullopt},
        {"/a/./b", std::nullopt},
        {"/a//b", std::nullopt},
        {"/a\\b", std::nullopt},
        {"/a%00b", std::nullopt},
        {"/a%zzb", std::nullopt},
        {"/a%2", std::nullopt},
        {"index.html", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, viewhost::resolve_request_path(c.raw)) << c.raw;
    }
    viewhost::AssetTable table(viewhost::generated_context().assets);
    EXPECT_EQ(nullptr, table.find("/missing.js"));
    // Lookup is case-sensitive, so differently cased paths find nothing.
    EXPECT_EQ(nullptr, table.find("/INDEX.HTML")) << "lookup is exact";
}

TEST(RequestPath, ContentTypesByFileKind) {
    // The type comes from the extension, matched regardless of case as "/logo.PNG" shows; no
    // extension or an unknown one gives octet-stream, and a dot in a directory name does not
    // count.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-1.js", "text/javascript; charset=utf-8"},
        {"/assets/index-1.css", "text/css; charset=utf-8"},
        {"/assets/fa-solid-900.woff2", "font/woff2"},
        {"/assets/fa.ttf", "font/ttf"},
        {"/assets/de-1.svg", "image/svg+xml"},
        {"/logo.PNG", "image/png"},
        {"/favicon.ico", "image/x-icon"},
        {"/data.json", "application/json"},
        {"/LICENSE", "application/octet-stream"},
        {"/assets.d/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_STREQ(type, viewhost::mime_type_for_path(path)) << path;
    }
}

} // namespace
