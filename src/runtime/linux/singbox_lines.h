#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The lines sing-box writes to its output, as the client reads them: its own log lines carry a
// level word after an optional timestamp ("+0000 2026-12-18 02:16:49 INFO [3525883041 0ms] text"
// with the templates' `log.timestamp`, "FATAL[0000] text" without), other lines (a Go panic's
// trace, a shell's message) carry none. Pure; any thread.
namespace tamri {

enum class SingboxLevel { trace, debug, info, warn, error, fatal, panic };

struct SingboxLine {
    SingboxLevel level = SingboxLevel::info;
    // What follows the level word and its bracket ("[0000]", "[3525883041 0ms]"), trimmed.
    std::string_view text;
};

// The level and text of one line of sing-box's log, terminal colour codes already removed
// (clean_output_line); none when the line carries no level word where sing-box puts it.
std::optional<SingboxLine> parse_singbox_line(std::string_view line);

// Whether a line of that level says why sing-box refuses to run (ERROR, FATAL, PANIC).
bool is_failure_level(SingboxLevel level);

// The last line of `output` (sing-box's standard error, as written) whose level says why it
// refuses to run, as "LEVEL text", with every node credential of `config` (the configuration it
// was given) taken out of it; none when there is no such line.
std::optional<std::string> last_failure_line(std::string_view output, const nlohmann::json& config);

// `text` with every credential that `config` gives its outbounds (a UUID, a password, a user
// name, a REALITY short id) and the control-API secret replaced by "[hidden]": sing-box echoes
// values it cannot parse.
std::string without_config_secrets(std::string text, const nlohmann::json& config);

} // namespace tamri
