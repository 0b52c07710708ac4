/*
 * Quotes text for a POSIX shell and builds the error reported when an outside program cannot
 * start.
 */
#include "runtime/commands.h"

namespace tamri {

std::string quote_for_shell(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quote, adds an escaped quote, then reopens it: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

AppError command_spawn_error(const std::string& code, const std::string& message, const std::string& program,
                             const std::vector<std::string>& args, const std::string& reason) {
    return app_error(code, message, json{{"command", program}, {"args", args}, {"reason", reason}});
}

} // namespace tamri
