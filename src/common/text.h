#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers that never depend on the user's locale (GTK sets it at start-up,
// which changes strtod, isspace and tolower). Safe to call from any thread.
namespace tamri {

// True for the 25 code points of Unicode's White_Space property.
bool is_unicode_white_space(char32_t code_point);

// Removes leading and trailing Unicode white space. Invalid UTF-8 is left as it is.
std::string trim_ws(std::string_view text);

// Empty after trimming.
bool is_blank(std::string_view text);

// Decodes UTF-8, replacing each invalid sequence (maximal subpart) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool utf8_valid(std::string_view bytes);

// Number of code points of a (lossily decoded) text.
std::size_t code_point_count(std::string_view text);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);

// The Unicode lower-case mapping of every code point, the same under every locale (so a
// Turkish locale never turns "I" into a dotless i); U+0130 becomes "i" and U+0307. Invalid
// UTF-8 is decoded lossily first.
std::string full_lower(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);

// Escapes CR, LF and other control characters so that an outside text stays on one log line.
std::string single_line(std::string_view text);

} // namespace tamri
