#pragma once

#include <cstdint>
#include <optional>

// The kernel's one line about a process (/proc/PID/stat), read for any process, not only a
// child of the client. A blocking read of /proc; any thread.
namespace tamri {

struct ProcessStat {
    char state = '?';             // field 3: 'R', 'S', 'D', 'Z' (ended, not reaped yet), ...
    std::uint64_t start_time = 0; // field 22, in clock ticks since boot
};

// None when the process is gone or its line does not read as the kernel writes it.
std::optional<ProcessStat> read_process_stat(unsigned pid);

} // namespace tamri
