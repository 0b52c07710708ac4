#include "common/process_stat.h"

#include <charconv>
#include <sstream>
#include <string>

#include "common/file_read.h"

namespace tamri {

namespace {

// The line is a few hundred bytes; the cap only bounds a read that goes wrong.
constexpr std::size_t k_stat_line_cap = 64 * 1024;

} // namespace

std::optional<ProcessStat> read_process_stat(unsigned pid) {
    const auto line = read_system_file("/proc/" + std::to_string(pid) + "/stat", k_stat_line_cap);
    if (!line) {
        return std::nullopt;
    }
    // The command name in parentheses may hold spaces and parentheses itself: fields are
    // counted after the last ")". Field 3 (the state) comes first there; 22 is the start time.
    const auto close = line->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line->substr(close + 1));
    std::string field;
    ProcessStat stat;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
        if (index == 3) {
            stat.state = field.front();
        } else if (index == 9) {
            (void)std::from_chars(field.data(), field.data() + field.size(), stat.flags);
        }
    }
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), stat.start_time);
    if (ec != std::errc() || end != field.data() + field.size()) {
        return std::nullopt;
    }
    for (int index = 23; index <= 52 && fields >> field; ++index) {
        int code = 0;
        if (index == 52 &&
            std::from_chars(field.data(), field.data() + field.size(), code).ec == std::errc()) {
            stat.exit_code = code;
        }
    }
    return stat;
}

} // namespace tamri
