#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// Helpers for outside commands run by the runtime's privilege steps.
namespace tamri {

// POSIX single quoting: each "'" becomes "'\''" and the whole is wrapped in single quotes.
std::string quote_for_shell(std::string_view text);

// {"command","args","reason"}: a command that could not be started.
AppError command_spawn_error(const std::string& code, const std::string& message, const std::string& program,
                             const std::vector<std::string>& args, const std::string& reason);

} // namespace tamri
