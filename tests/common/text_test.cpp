/*
 * Checks the text helpers. trim_ws strips Unicode white space from both ends, and utf8_lossy puts
 * one U+FFFD for each maximal invalid subpart. unicode_lower applies full, locale-free
 * lowercasing, and single_line escapes control characters.
 */
#include <gtest/gtest.h>

#include "common/text.h"
#include "common/unicode_case.h"

namespace tamri {
namespace {

TEST(TextTest, TrimsEveryUnicodeWhiteSpace) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Zero width space and the byte order mark are not white space, so they must survive trimming.
    // Invalid bytes also stay, because only white space is removed.
    const Case cases[] = {
        {"ascii blanks", "  a b \t\n", "a b"},
        {"no-break space", "\u00a0x\u00a0", "x"},
        {"next line", "\u0085x\u0085", "x"},
        {"ogham", "\u1680x", "x"},
        {"en quad to hair space", "\u2000\u200ax\u2005", "x"},
        {"line and paragraph separators", "\u2028x\u2029", "x"},
        {"narrow no-break and math space", "\u202fx\u205f", "x"},
        {"ideographic space", "\u3000x\u3000", "x"},
        {"vertical tab and form feed", "\v\fx\r", "x"},
        {"zero width space is not white space", "\u200bx", "\u200bx"},
        {"byte order mark is not white space", "\ufeffx", "\ufeffx"},
        {"only blanks", " \u3000 ", ""},
        {"invalid bytes stay", " \xff ", "\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, trim_ws(c.input)) << c.name;
    }
    EXPECT_TRUE(is_blank("\u2028 \t"));
    EXPECT_FALSE(is_blank(" a "));
}

TEST(TextTest, LossyDecodingReplacesMaximalSubparts) {
    // The input is the bytes a, 0xFF, b, and the lone invalid byte becomes one U+FFFD.
    EXPECT_EQ("a\uFFFDb", utf8_lossy("a\xffz"[0] == 'a' ? std::string("a\xff") + "b" : ""));
    // A truncated three-byte sequence is one replacement; a surrogate encoding is three.
    EXPECT_EQ("\uFFFDx", utf8_lossy("\xe2\x82x"));
    // After 0xED only 0x80–0x9F may follow, so 0xA0 ends the subpart at one byte and each of the
    // three bytes gets its own replacement.
    EXPECT_EQ("\uFFFD\uFFFD\uFFFD", utf8_lossy("\xed\xa0\x80"));
    // 0xC0 can never begin a valid sequence, so 0xC0 and 0xAF are replaced separately.
    EXPECT_EQ("\uFFFD\uFFFD", utf8_lossy("\xc0\xaf"));
    EXPECT_EQ("é€😀", utf8_lossy("é€😀"));
    EXPECT_TRUE(utf8_valid("é€😀"));
    // No valid sequence starts with 0xF5 or above.
    EXPECT_FALSE(utf8_valid("\xf5\x80\x80\x80"));
    // Counts code points, not bytes: é, € and 😀 take 2, 3 and 4 bytes, giving 3 code points.
    EXPECT_EQ(3u, code_point_count("é€😀"));
}

TEST(TextTest, FullLowerIsUnicodeAndLocaleFree) {
    EXPECT_EQ("hysteria2", unicode_lower("HYSTERIA2"));
    EXPECT_EQ("\u00e9\u03c3k", unicode_lower("\u00c9\u03a3\u212a")); // Kelvin sign lowers to k
    // U+0130 lowers to i plus U+0307, so full mapping can make the text longer.
    EXPECT_EQ("i\u0307x", unicode_lower("\u0130X"));
    // Lowercasing also decodes lossily.
    EXPECT_EQ("a\uFFFD", unicode_lower("A\xff"));
}

TEST(TextTest, SingleLineEscapesControlCharacters) {
    // Newline and carriage return get short escapes; other controls are written as \x with two hex
    // digits.
    EXPECT_EQ("a\\nb\\rc\\x01", single_line("a\nb\rc\x01"));
}

} // namespace
} // namespace tamri
