#pragma once

#include <filesystem>

// The framework's log facility: every level, to standard output and to a rotating file in
// the application's log directory, through the core's two log targets. Call once, early, on
// the GUI thread.
namespace viewhost {

void install_log_facility(const std::filesystem::path& log_dir);

} // namespace viewhost
