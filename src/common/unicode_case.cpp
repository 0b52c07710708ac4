#include "common/unicode_case.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tamri {

std::string unicode_lower(std::string_view text) {
    // The root locale, not the process's: under a Turkish locale "I" would lose its dot.
    icu::UnicodeString wide =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    wide.toLower(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

} // namespace tamri
