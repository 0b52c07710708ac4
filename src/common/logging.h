#pragma once

#include <filesystem>
#include <memory>

#include <spdlog/spdlog.h>

// The two log targets of the core, both writing to the console and to a rotating file in
// the log directory. Messages start with a bracketed area ("[app]", "[vpn]", ...).
// Passwords, tokens, node credentials and the control-API secret are never logged.
namespace tamri {

enum class ConsoleStream { standard_output, standard_error };

// Sets up both loggers. Without a call, they log to standard error only. Call once, early,
// from the main thread; a log directory that cannot be used leaves the console alone.
void init_logging(const std::filesystem::path& log_dir, ConsoleStream console);

// "tamri_viewhost_lib"
std::shared_ptr<spdlog::logger> core_logger();
// "tamri_viewhost_lib::singbox"
std::shared_ptr<spdlog::logger> singbox_logger();

void flush_logs();

} // namespace tamri
