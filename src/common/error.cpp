/*
 * Builds AppError values and a single-line text form of them. app_error is the constructor that
 * the other builders share. command_error packs an outside program's arguments and output into a
 * JSON details object. debug_form quotes the code and message with escapes, and prints details as
 * compact JSON or None.
 */
#include "common/error.h"

#include <fmt/format.h>

#include "common/json_util.h"
#include "common/text.h"

namespace tamri {

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : utf8_lossy(text)) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:x}}}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

} // namespace

AppError app_error(std::string code, std::string message, std::optional<json> details) {
    return AppError{std::move(code), std::move(message), std::move(details)};
}

std::string debug_form(const AppError& error) {
    std::string out =
        "AppError { code: " + quoted(error.code) + ", message: " + quoted(error.message) + ", details: ";
    if (error.details) {
        out += "Some(" + dump_compact(*error.details) + ")";
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

AppError command_error(std::string code, std::string message, const std::string& program,
                       const std::vector<std::string>& args, const ProcessOutput& output) {
    json arg_list = json::array();
    for (const auto& arg : args) {
        arg_list.push_back(utf8_lossy(arg));
    }
    json details = json::object();
    details["args"] = std::move(arg_list);
    details["command"] = utf8_lossy(program);
    // Keeps only the low eight bits of the exit code, so 256 becomes 0 and -1 becomes 255. A child
    // ended by a signal has no code and gets null.
    details["status"] = output.exit_code ? json(*output.exit_code & 0xff) : json(nullptr);
    // Output is trimmed of surrounding white space, so a trailing newline from the program does
    // not appear in the details.
    details["stderr"] = trim_ws(utf8_lossy(output.stderr_bytes));
    details["stdout"] = trim_ws(utf8_lossy(output.stdout_bytes));
    return app_error(std::move(code), std::move(message), std::move(details));
}

AppError menu_build_error(const std::string& reason) {
    return app_error("TRAY_MENU_BUILD_FAILED", "Failed to build tray menu",
                     json{{"reason", utf8_lossy(reason)}});
}

AppError bridge_state_lock_error(const std::string& label, const std::string& message) {
    return app_error("VIEWHOST_BRIDGE_STATE_LOCK_FAILED", message, json{{"state", label}});
}

} // namespace tamri
