#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "lib/app.h"

// The record of the sing-box child this client started, kept beside "config.json" while the
// child runs ("sing-box/runtime-process.json"). It lets a later client stop a sing-box left
// behind by a run that crashed, and only that one: the pid must still belong to the same
// process (start time), of the same user, with the same command line. Blocking file and /proc
// reads; any thread.
namespace tamri {

struct RuntimeRecord {
    unsigned pid = 0;
    std::uint64_t start_time = 0; // field 22 of /proc/PID/stat, in clock ticks since boot
    std::filesystem::path binary_path;
    std::filesystem::path config_path;
};

// The start time of a process as /proc gives it; none when it is gone.
std::optional<std::uint64_t> process_start_time(unsigned pid);

// Writes the record of a just started child; a failure is logged as a warning.
void write_runtime_record(const App& app, unsigned pid, const std::filesystem::path& binary,
                          const std::filesystem::path& config);

// Removes the record when it names `pid` (any record when none is given).
void remove_runtime_record(const App& app, std::optional<unsigned> pid = std::nullopt);

std::optional<RuntimeRecord> read_runtime_record(const App& app);

// Whether the record still describes a live process of this user started as
// [binary, "run", "-c", config].
bool runtime_record_matches_process(const RuntimeRecord& record);

// Ends the process of the record when it matches (SIGKILL, then waits up to 7 s for it to
// go) and removes the record. Gives whether a process was signalled.
bool end_recorded_runtime(const App& app);

} // namespace tamri
