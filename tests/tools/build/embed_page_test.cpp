// The build step as a program: the policy's image sources follow the build constants, and a
// constant that could break out of the policy stops the build.
#include <cstdlib>

#include <gtest/gtest.h>

#include "fixtures/sandbox.h"

namespace {

using tamri::test::read_file;
using tamri::test::Sandbox;
using tamri::test::write_file;

// The result of one run of the tool: `status` is what `std::system` returned, and `source` is left
// empty unless that status is zero.
struct EmbedRun {
    int status;
    std::string source;
};

// Writes a page with two inline style elements, one in lower case and one in upper case with an
// attribute, and the given constants, then runs the tool on them; the tool's output and errors go
// to the sandbox's log file.
EmbedRun embed(const Sandbox& sandbox, const std::string& constants) {
    write_file(sandbox / "dist" / "index.html",
               "<!doctype html><style>b{}</style><STYLE media=x>i{}</STYLE>");
    write_file(sandbox / "constants.json", constants);
    const std::string command = std::string(TAMRI_EMBED_PAGE) + " --dist " + (sandbox / "dist").string() +
                                " --manifest " + TAMRI_MANIFEST_PATH + " --constants " +
                                (sandbox / "constants.json").string() + " --out " +
                                (sandbox / "out.cpp").string() + " > " + (sandbox / "log").string() + " 2>&1";
    const int status = std::system(command.c_str());
    std::string source;
    if (status == 0) {
        // Long literals are split over lines; join them again.
        source = read_file(sandbox / "out.cpp");
        // The seven characters are a quote, a newline, four spaces and a quote, so `"ab"` followed
        // on the next line by `"cd"` becomes `"abcd"`; each search starts again from the front
        // until none is left.
        for (std::size_t at; (at = source.find("\"\n    \"")) != std::string::npos;) {
            source.erase(at, 7);
        }
    }
    return EmbedRun{status, source};
}

TEST(EmbedPage, ImageSourcesFollowTheBuildConstants) {
    struct Case {
        const char* name;
        const char* constants;
        const char* img_src;
    };
    // An empty host and base give only `'self' data:`; a configured value keeps its scheme, host
    // and port, drops its path and query, and keeps its letter case.
    const std::vector<Case> cases = {
        {"none configured", R"({"tagPictureHost":"","avatarBaseUrl":""})", "img-src 'self' data:;"},
        {"both configured",
         R"({"tagPictureHost":"https://Pictures.example.com:8443/tag/?img=","avatarBaseUrl":"https://avatar.example.org/avatar"})",
         "img-src 'self' data: https://Pictures.example.com:8443 https://avatar.example.org;"},
    };
    for (const Case& c : cases) {
        Sandbox sandbox;
        const EmbedRun run = embed(sandbox, c.constants);
        ASSERT_EQ(0, run.status) << c.name << ": " << read_file(sandbox / "log");
        EXPECT_NE(std::string::npos, run.source.find(c.img_src)) << c.name;
    }
}

TEST(EmbedPage, EveryInlineStyleGetsAHash) {
    Sandbox sandbox;
    const EmbedRun run = embed(sandbox, "{}");
    ASSERT_EQ(0, run.status) << read_file(sandbox / "log");
    // Both style elements count, the upper-case one with a media attribute included, so the hash
    // span has two entries.
    EXPECT_NE(std::string::npos, run.source.find("std::span<const char* const>(k_style_hashes, 2)"));
}

TEST(EmbedPage, RefusesConstantsThatWouldBreakThePolicy) {
    // A semicolon that would start another directive, a scheme other than https, an empty host,
    // and a quote character.
    const std::vector<std::string> cases = {
        "{\"tagPictureHost\":\"https://x.example.com; script-src *\"}",
        "{\"tagPictureHost\":\"javascript:alert(1)\"}",
        "{\"avatarBaseUrl\":\"https://\"}",
        "{\"avatarBaseUrl\":\"https://a.example.com'/\"}",
    };
    for (const std::string& constants : cases) {
        Sandbox sandbox;
        // Only the exit status is checked here; the log is not read.
        EXPECT_NE(0, embed(sandbox, constants).status) << constants;
    }
}

} // namespace
