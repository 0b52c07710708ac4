#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"

// What the platforms share about the programs they run (the Linux capability tools, the macOS
// bootstrap and wrappers): shell quoting and the error of a program that could not be started.
// Pure.
namespace tamri {

// POSIX single quoting: each ' becomes '\'' and the whole is wrapped in single quotes.
std::string quote_for_shell(std::string_view text);

// A command that could not be started: details {"args","command","reason"}.
AppError command_spawn_error(std::string code, std::string message, const std::string& program,
                             const std::vector<std::string>& args, const std::error_code& error);

// The same with a reason of the client's own ("timed out").
AppError command_spawn_error(std::string code, std::string message, const std::string& program,
                             const std::vector<std::string>& args, const std::string& reason);

} // namespace tamri
