#include "viewhost/page_host.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectSource, TheBridgeIsAddedWhereConnectionsAreDecided) {
    const std::string bridge = "tamri://localhost/__bridge/";
    const struct {
        const char* policy;
        const char* expected;
    } cases[] = {
        // 'none' gives way to the bridge alone.
        {"default-src 'none'; connect-src 'none'; img-src 'self'",
         "default-src 'none'; connect-src tamri://localhost/__bridge/; img-src 'self'"},
        // Sources already allowed stay; the name's case does not matter.
        {"CONNECT-SRC https://api.example  'self' ;script-src 'self'",
         "CONNECT-SRC https://api.example 'self' tamri://localhost/__bridge/; script-src 'self'"},
        // Without connect-src, connections follow default-src: a copy of it gains the bridge.
        {"default-src 'self' data:; img-src *",
         "default-src 'self' data:; img-src *; connect-src 'self' data: tamri://localhost/__bridge/"},
        {"default-src 'none'", "default-src 'none'; connect-src tamri://localhost/__bridge/"},
        // Only the first connect-src counts: the repeated one is left as it was.
        {"connect-src 'none'; connect-src https://x.example",
         "connect-src tamri://localhost/__bridge/; connect-src https://x.example"},
        // A policy that restricts no connection, or none at all, stays as it is.
        {"img-src 'self'", "img-src 'self'"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, viewhost::with_connect_source(c.policy, bridge)) << c.policy;
    }
}

} // namespace
