/*
 * Checks that IndentedTextWriter, appending a JSON value to a caller's string at a given indent,
 * gives exactly the text of the library's strict two-space dump, with every line after the first
 * shifted right by that indent. A second test shows that a string or key that is not valid UTF-8
 * makes it throw the library's type_error, and that whatever it had already appended stays in the
 * string.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "singbox/config_text.h"

namespace tamri {
namespace {

// What json::dump writes for `value` at a two-space step, with every line after the first
// indented by `indent`: the text the writer must give inside the whole document.
std::string dumped_at(const json& value, unsigned indent) {
    // The strict error handler makes dump throw on invalid UTF-8 instead of replacing bytes, and
    // ensure_ascii false keeps non-ASCII text as raw UTF-8. Both must match the writer for the
    // comparison to hold.
    const std::string text = value.dump(2, ' ', false, json::error_handler_t::strict);
    std::string shifted;
    for (const char c : text) {
        shifted += c;
        // Only characters after a newline are shifted, so the first line starts where the writer
        // starts. For example, "{\n  \"a\": 1\n}" at indent 4 becomes "{\n      \"a\": 1\n    }".
        if (c == '\n') {
            shifted.append(indent, ' ');
        }
    }
    return shifted;
}

TEST(IndentedTextWriter, WritesEveryKindOfValueAsTheLibraryDoes) {
    const json cases[] = {
        json::object(),
        json::array(),
        json{{"type", "vless"},
             {"server_port", 443},
             {"tls", {{"enabled", true}, {"alpn", {"h2", "http/1.1"}}}}},
        json{{"empty", json::object()}, {"none", json::array()}, {"null", nullptr}, {"off", false}},
        json::array({json::array({1, -2}), json::object(), json::array()}),
        json{{"quote\"and\\slash", "a \"quoted\" \\ path"}},
        json{{"controls", std::string("tab\tline\nnul") + '\0' + "\x01\x1f"}, {"del", "\x7f"}},
        json{{"utf8", "caf\u00e9 \u4e2d\u6587 \U0001F600"}, {"\u952e", "key in CJK"}},
        json{{"min", std::numeric_limits<std::int64_t>::min()},
             {"max", std::numeric_limits<std::uint64_t>::max()},
             {"zero", 0}},
        json{{"fractions", {0.1, -0.0, 1.0, 1e300, -2.5e-7}}},
        json("a lone string"),
        json(42),
        json(nullptr),
    };
    for (const json& value : cases) {
        // Indent 0 compares with the plain dump. Indent 4 proves that every later line, closing
        // brackets included, is shifted.
        for (const unsigned indent : {0u, 4u}) {
            std::string written;
            IndentedTextWriter(written).append(value, indent);
            EXPECT_EQ(dumped_at(value, indent), written) << value.dump();
        }
    }
}

TEST(IndentedTextWriter, RefusesAStringThatIsNotUtf8AndKeepsWhatCameBefore) {
    const json value = json::array({"fine", std::string("bad \xff byte")});
    // The library itself refuses this value, so the writer's throw below agrees with it.
    EXPECT_THROW((void)value.dump(2, ' ', false, json::error_handler_t::strict), json::type_error);
    std::string written = "before ";
    EXPECT_THROW(IndentedTextWriter(written).append(value, 4), json::type_error);
    // The writer streams as it goes. The prefix, the opening bracket, the first element at six
    // spaces (four plus two) and the bad string's opening quote are already in place when it
    // throws.
    EXPECT_EQ("before [\n      \"fine\",\n      \"", written);

    std::string key_written;
    // A key that ends partway through a multi-byte sequence is refused just as a value is.
    EXPECT_THROW(IndentedTextWriter(key_written).append(json{{std::string("k\xc3"), 1}}, 0),
                 json::type_error);
}

} // namespace
} // namespace tamri
