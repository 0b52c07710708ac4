#pragma once

#include <string>
#include <string_view>

namespace viewhost {

// Where the page script sends bridge requests, under the page's own origin.
inline constexpr const char* k_bridge_path = "/__bridge/";
// The header that carries the bridge token.
inline constexpr const char* k_bridge_token_header = "X-Viewhost-Token";

// The page-side object `__VIEWHOST_INTERNALS__`, its bridge to the host and the window
// dragging of drag regions, for pages of `page_origin`; `bridge_token` is a value of letters
// and digits that only the host and this script know.
std::string page_script(std::string_view page_origin, std::string_view bridge_token);

} // namespace viewhost
