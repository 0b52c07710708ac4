#pragma once

#include <string>
#include <string_view>

// Unicode case mapping that never depends on the user's locale. Safe from any thread.
namespace tamri {

// Full Unicode lower-casing with the root rules (one code point may become several, a final
// capital sigma becomes the final small sigma). Invalid UTF-8 sequences become U+FFFD.
std::string unicode_lower(std::string_view text);

// Full Unicode upper-casing with the root rules ("ß" becomes "SS"). Invalid UTF-8 sequences
// become U+FFFD.
std::string unicode_upper(std::string_view text);

} // namespace tamri
