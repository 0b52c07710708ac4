#pragma once

namespace viewhost {

// The page-side object `__VIEWHOST_INTERNALS__` and the window dragging of drag regions.
extern const char* const k_page_script;

// The name of the script message handler the page script posts to.
inline constexpr const char* k_message_handler_name = "viewhost";

} // namespace viewhost
