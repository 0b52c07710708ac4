#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/child_process.h"
#include "common/error.h"
#include "lib/kernel/app.h"
#include "runtime/linux/tun_watch.h"

// The record of the sing-box child this client started, kept beside "config.json" while the
// child runs ("sing-box/runtime-process.json"). It lets a later client adopt a sing-box left
// running by a run that crashed, and only that one: the pid must still belong to the same
// process (start time), of the same user, started as this client starts its runtime (its own
// executable and configuration paths). Blocking file and /proc reads; any thread.
namespace tamri {

struct RuntimeRecord {
    unsigned pid = 0;
    std::uint64_t start_time = 0; // field 22 of /proc/PID/stat, in clock ticks since boot
    std::filesystem::path binary_path;
    std::filesystem::path config_path;
    // The TUN link the runtime brought up; none while its start has not seen it yet.
    std::optional<TunLink> tun_link;
};

// The executable and configuration this client runs sing-box with.
struct OwnRuntimePaths {
    std::filesystem::path binary_path;
    std::filesystem::path config_path;
};
std::optional<OwnRuntimePaths> own_runtime_paths(const App& app);

// The start time of a process as /proc gives it; none when it is gone.
std::optional<std::uint64_t> process_start_time(unsigned pid);

// Writes the record of a just started child (again once its TUN link is known). A record that
// cannot be written is "VPN_START_FAILED" "Failed to record sing-box process" {"path","reason"}:
// without it, a crash of the client would leave a runtime that no later client could adopt or
// stop.
VoidResult write_runtime_record(const App& app, unsigned pid, const std::filesystem::path& binary,
                                const std::filesystem::path& config,
                                const std::optional<TunLink>& tun_link = std::nullopt);

// Removes the record when it names `pid` (any record when none is given).
void remove_runtime_record(const App& app, std::optional<unsigned> pid = std::nullopt);

// The record, read without following a link and without blocking; a record that is not a
// regular file, does not parse or names a pid outside 1..pid_max is removed as damaged. Within
// a RuntimeRecordLook on this thread, the file is read once and what was read is given again.
std::optional<RuntimeRecord> read_runtime_record(const App& app);

// While one lives on a thread, that thread's reads of the record are one read for the scope:
// a runtime operation (one at a time) looks for the record several times, and nothing else
// writes it meanwhile. This thread's own writes and removals make the next read a fresh one.
// Scopes nest; the outermost one drops what was read.
class RuntimeRecordLook {
public:
    RuntimeRecordLook();
    ~RuntimeRecordLook();
    RuntimeRecordLook(const RuntimeRecordLook&) = delete;
    RuntimeRecordLook& operator=(const RuntimeRecordLook&) = delete;
};

// Whether the record names `own` and still describes a live process of this user started as
// [own binary, "run", "-c", own config].
bool runtime_record_matches_process(const RuntimeRecord& record, const OwnRuntimePaths& own);

// The process of the record, held through a pidfd that was opened before the last check, so
// that it is the process that matched and never one that took over its pid. None (and the
// record removed) when nothing of ours is left.
std::unique_ptr<ChildProcess> adopt_recorded_runtime(const App& app);

} // namespace tamri
