#pragma once

#include <cstdint>
#include <optional>

// The kernel's one line about a process (/proc/PID/stat), read for any process, not only a
// child of the client. A blocking read of /proc; any thread.
namespace tamri {

struct ProcessStat {
    char state = '?';             // field 3: 'R', 'S', 'D', 'Z' (ended, not reaped yet), ...
    unsigned flags = 0;           // field 9: the kernel's PF_* flags
    std::uint64_t start_time = 0; // field 22, in clock ticks since boot
    // Field 52: the exit status in waitpid's form, set once the process is ending; 0 for a
    // reader that may not trace it. None on a kernel that does not state it.
    std::optional<int> exit_code;
};

// The flag of a process that is ending (its threads are in exit).
inline constexpr unsigned k_process_exiting = 0x00000004;

// None when the process is gone or its line does not read as the kernel writes it.
std::optional<ProcessStat> read_process_stat(unsigned pid);

} // namespace tamri
