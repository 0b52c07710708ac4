/*
 * Locale-free UTF-8 helpers built on one decoder, decode_at. It reads one sequence and, on an
 * error, gives how many bytes its maximal invalid subpart spans. Trimming, validation, lossy
 * repair, counting and full_lower step through text by the length it returns; only full_lower
 * calls GLib, for non-ASCII case mapping.
 */
#include "common/text.h"

#include <array>
#include <cstdint>

#include <glib.h>

namespace tamri {

namespace {

// length and invalid_length are never both zero, so a caller that steps by one or the other always
// advances.
struct Decoded {
    char32_t code_point;
    std::size_t length; // 0 means invalid; then `invalid_length` bytes form the maximal subpart
    std::size_t invalid_length;
};

// Decodes one UTF-8 sequence at `pos`, following the "maximal subpart" rule for errors.
Decoded decode_at(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(s[i]);
    };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        return {b0, 1, 0};
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // lo and hi bound only the first continuation byte: they exclude overlong forms (E0 80..9F, F0
    // 80..8F), surrogates (ED A0..BF) and code points above U+10FFFF (F4 90 and up).
    unsigned char lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 1;
        cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 2;
        cp = b0 & 0x0f;
        if (b0 == 0xe0) {
            lo = 0xa0;
        } else if (b0 == 0xed) {
            hi = 0x9f;
        }
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xf0) {
            lo = 0x90;
        } else if (b0 == 0xf4) {
            hi = 0x8f;
        }
    } else {
        // C0, C1, F5..FF and a lone continuation byte 80..BF start no sequence, so that one byte
        // alone is invalid.
        return {0, 0, 1};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        // A sequence cut off by the end of the text is invalid over the i bytes present; E2 82 at
        // the very end gives invalid_length 2.
        if (pos + i >= s.size()) {
            return {0, 0, i};
        }
        const unsigned char b = byte(pos + i);
        const unsigned char low = (i == 1) ? lo : 0x80;
        const unsigned char high = (i == 1) ? hi : 0xbf;
        if (b < low || b > high) {
            // The bad byte at position i is not part of the subpart: for E2 41, invalid_length is
            // 1 and 41 is decoded next as its own character.
            return {0, 0, i};
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    return {cp, need + 1, 0};
}

} // namespace

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

std::string trim_ws(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const Decoded d = decode_at(text, start);
        // Stops at the first invalid sequence, so leading invalid bytes are kept.
        if (d.length == 0 || !is_unicode_white_space(d.code_point)) {
            break;
        }
        start += d.length;
    }
    // Walk forward once, remembering where the last non-white-space sequence ended.
    std::size_t end = start;
    std::size_t pos = start;
    while (pos < text.size()) {
        const Decoded d = decode_at(text, pos);
        if (d.length == 0) {
            // Invalid bytes count as content, so trailing invalid bytes are kept too.
            pos += d.invalid_length;
            end = pos;
            continue;
        }
        pos += d.length;
        if (!is_unicode_white_space(d.code_point)) {
            end = pos;
        }
    }
    return std::string(text.substr(start, end - start));
}

bool is_blank(std::string_view text) {
    return trim_ws(text).empty();
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Decoded d = decode_at(bytes, pos);
        if (d.length == 0) {
            // Each maximal subpart becomes one U+FFFD: E2 82 41 gives U+FFFD followed by "A".
            out += "\xEF\xBF\xBD";
            pos += d.invalid_length;
        } else {
            out.append(bytes.substr(pos, d.length));
            pos += d.length;
        }
    }
    return out;
}

bool utf8_valid(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Decoded d = decode_at(bytes, pos);
        if (d.length == 0) {
            return false;
        }
        pos += d.length;
    }
    return true;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = decode_at(text, pos);
        // An invalid subpart counts as one code point, matching the single U+FFFD that utf8_lossy
        // would put in its place.
        pos += d.length == 0 ? d.invalid_length : d.length;
        ++count;
    }
    return count;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string full_lower(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    std::size_t pos = 0;
    while (pos < valid.size()) {
        const Decoded d = decode_at(valid, pos);
        // After utf8_lossy the text holds only valid UTF-8, so d.length is never zero here.
        pos += d.length;
        if (d.code_point < 0x80) {
            const char c = static_cast<char>(d.code_point);
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            continue;
        }
        if (d.code_point == 0x130) {
            // The one code point whose full lower-case form is two code points.
            out += "i\u0307";
            continue;
        }
        // g_unichar_to_utf8 writes at most 6 bytes, which fits in this buffer.
        char buffer[8];
        const gint length = g_unichar_to_utf8(g_unichar_tolower(d.code_point), buffer);
        out.append(buffer, static_cast<std::size_t>(length));
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string single_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The input is repaired first, so bytes 0x80 and above belong to valid UTF-8 and pass through
    // unchanged. C0 controls and DEL become \x escapes: 0x1b gives \x1b.
    for (unsigned char c : utf8_lossy(text)) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            static constexpr std::array<char, 16> hex{'0', '1', '2', '3', '4', '5', '6', '7',
                                                      '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace tamri
