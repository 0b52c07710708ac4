/*
 * Shell-quotes text and builds the error details for a program that could not be started; the
 * error_code overload turns its code into a message and leaves the rest to the string overload.
 */
#include "runtime/shell_command.h"

#include "common/text.h"

namespace tamri {

// Each quote ends the quoted run, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string quote_for_shell(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

AppError command_spawn_error(std::string code, std::string message, const std::string& program,
                             const std::vector<std::string>& args, const std::error_code& error) {
    return command_spawn_error(std::move(code), std::move(message), program, args, error.message());
}

AppError command_spawn_error(std::string code, std::string message, const std::string& program,
                             const std::vector<std::string>& args, const std::string& reason) {
    json arg_list = json::array();
    for (const auto& arg : args) {
        // The arguments, the program and the reason all pass through utf8_lossy before they go
        // into the JSON details.
        arg_list.push_back(utf8_lossy(arg));
    }
    return app_error(std::move(code), std::move(message),
                     json{{"args", std::move(arg_list)},
                          {"command", utf8_lossy(program)},
                          {"reason", utf8_lossy(reason)}});
}

} // namespace tamri
