#include "common/unicode_case.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tamri {

namespace {

icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& wide) {
    std::string out;
    wide.toUTF8String(out);
    return out;
}

} // namespace

// The root locale, not the process's: under a Turkish locale "I" would lose its dot.
std::string unicode_lower(std::string_view text) {
    icu::UnicodeString wide = from_utf8(text);
    wide.toLower(icu::Locale::getRoot());
    return to_utf8(wide);
}

std::string unicode_upper(std::string_view text) {
    icu::UnicodeString wide = from_utf8(text);
    wide.toUpper(icu::Locale::getRoot());
    return to_utf8(wide);
}

} // namespace tamri
