/*
 * Keeps a JSON record of the sing-box child beside the runtime configuration, reads it back and
 * adopts the process it names. write_runtime_record stores the pid, its start time from /proc, the
 * executable and configuration paths, the uid and an optional TUN link. read_runtime_record parses
 * the file and deletes one it cannot use. Inside RuntimeRecordLook scopes, the result is kept per
 * thread in t_look, and this thread's writes and removals drop the kept copy.
 * adopt_recorded_runtime reads the record, opens a pidfd, checks the live process against the
 * record and removes the record when nothing matches.
 */
#include "runtime/linux/runtime_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <vector>

#include "common/child_process.h"
#include "common/file_read.h"
#include "common/file_write.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/process_stat.h"
#include "common/value_helpers.h"
#include "singbox/runtime_layout.h"

namespace tamri {

namespace {

namespace fs = std::filesystem;

constexpr const char* k_record_file_name = "runtime-process.json";
// Reads of /proc files stop at 1 MiB.
constexpr std::size_t k_proc_read_cap = 1 << 20;

// The open RuntimeRecordLook scopes of this thread and, once read in them, the record.
struct KeptLook {
    // Count of nested scopes on this thread; the kept record lives only while it is above zero.
    int depth = 0;
    // Separate from `record`, because a read that found no record (nullopt) is still a read to
    // keep.
    bool read = false;
    std::optional<RuntimeRecord> record;
};
thread_local KeptLook t_look;

// Called before every write or removal, so a scope's next read goes to the file again instead of
// returning the copy it holds.
void forget_kept_record() {
    t_look.read = false;
    t_look.record.reset();
}

// None when the runtime configuration path cannot be made; the record then can be neither read nor
// written.
std::optional<fs::path> record_path(const App& app) {
    auto config = runtime_config_path(app);
    if (!config) {
        return std::nullopt;
    }
    return config->parent_path() / k_record_file_name;
}

// The largest pid the kernel hands out; the kernel's own ceiling when it cannot be read.
std::uint64_t pid_max() {
    constexpr std::uint64_t k_pid_max_limit = 4194304;
    std::istringstream in(read_system_file("/proc/sys/kernel/pid_max", k_proc_read_cap).value_or(""));
    std::uint64_t value = 0;
    // A file holding "32768" gives 32768; an empty or unreadable file, or a 0, gives the fallback.
    return in >> value && value > 0 ? value : k_pid_max_limit;
}

enum class RecordFile { missing, damaged, read };

// Never through a link, never blocking on a FIFO or device put in its place.
RecordFile read_record_file(const fs::path& path, std::string& text) {
    auto content = read_data_file(path, k_record_file_cap);
    if (!content) {
        // Only a missing file means "no record"; any other read error counts as damaged, and the
        // caller removes the file.
        return is_missing_file(content.error()) ? RecordFile::missing : RecordFile::damaged;
    }
    text = std::move(*content);
    return RecordFile::read;
}

std::optional<RuntimeRecord> parse_record(const std::string& text) {
    const auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const json* pid = json_member(*parsed, "pid");
    const json* start = json_member(*parsed, "startTime");
    const json* binary = json_member(*parsed, "binaryPath");
    const json* config = json_member(*parsed, "configPath");
    // All four members are required with exact JSON types: a signed or floating-point pid, for
    // example, rejects the whole record.
    if (pid == nullptr || !pid->is_number_unsigned() || start == nullptr || !start->is_number_unsigned() ||
        binary == nullptr || !binary->is_string() || config == nullptr || !config->is_string()) {
        return std::nullopt;
    }
    const auto pid_value = pid->get<std::uint64_t>();
    // A pid of 0 or above the kernel's pid_max cannot be a live process, so the record is treated
    // as damaged.
    if (pid_value < 1 || pid_value > pid_max()) {
        return std::nullopt;
    }
    RuntimeRecord record{static_cast<unsigned>(pid_value), start->get<std::uint64_t>(),
                         binary->get<std::string>(), config->get<std::string>(), std::nullopt};
    const json* tun_index = json_member(*parsed, "tunIndex");
    const json* tun_name = json_member(*parsed, "tunName");
    // The TUN link is optional: when it is absent, incomplete or has an index outside 1..2^32-1,
    // the record is kept without it rather than rejected.
    if (tun_index != nullptr && tun_index->is_number_unsigned() && tun_name != nullptr &&
        tun_name->is_string() && tun_index->get<std::uint64_t>() > 0 &&
        tun_index->get<std::uint64_t>() <= 0xffffffffULL) {
        record.tun_link =
            TunLink{static_cast<unsigned>(tun_index->get<std::uint64_t>()), tun_name->get<std::string>()};
    }
    return record;
}

// The whole text must be a number: "12a" and "" both give none.
template <class T> std::optional<T> parse_number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The real uid on the "Uid:" line of /proc/PID/status.
std::optional<unsigned> process_uid(unsigned pid) {
    const auto status = read_system_file("/proc/" + std::to_string(pid) + "/status", k_proc_read_cap);
    if (!status) {
        return std::nullopt;
    }
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
        // The "Uid:" line lists real, effective, saved and filesystem uids; only the first field
        // is parsed.
        if (line.starts_with("Uid:")) {
            std::istringstream fields(line.substr(4));
            std::string real;
            fields >> real;
            return parse_number<unsigned>(real);
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> process_command_line(unsigned pid) {
    const auto raw = read_system_file("/proc/" + std::to_string(pid) + "/cmdline", k_proc_read_cap);
    // An empty cmdline means no argument vector to compare, so it counts as no match.
    if (!raw || raw->empty()) {
        return std::nullopt;
    }
    std::vector<std::string> args;
    std::string current;
    // Arguments are NUL-terminated. For example, "a\0run\0" gives {"a","run"}. The final NUL
    // leaves `current` empty, so no empty last argument is added.
    for (char c : *raw) {
        if (c == '\0') {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        args.push_back(std::move(current));
    }
    return args;
}

} // namespace

std::optional<std::uint64_t> process_start_time(unsigned pid) {
    const auto stat = read_process_stat(pid);
    return stat ? std::optional(stat->start_time) : std::nullopt;
}

VoidResult write_runtime_record(const App& app, unsigned pid, const fs::path& binary, const fs::path& config,
                                const std::optional<TunLink>& tun_link) {
    const auto path = record_path(app);
    const auto failed = [&](const std::string& reason) {
        core_logger()->warn("[vpn] Failed to record sing-box process pid={}: {}", pid, reason);
        return fail(
            app_error("VPN_START_FAILED", "Failed to record sing-box process",
                      json{{"path", path ? path_to_string(*path) : std::string()}, {"reason", reason}}));
    };
    // The start time is read now, so the record names this particular process and not a later one
    // that reuses its pid. A child that has already exited makes the write fail.
    const auto started = process_start_time(pid);
    if (!path || !started) {
        return failed(!path ? "no runtime folder" : "the process is gone");
    }
    json record{{"binaryPath", binary.native()},
                {"configPath", config.native()},
                {"pid", pid},
                {"startTime", *started},
                {"uid", ::getuid()}};
    if (tun_link) {
        record["tunIndex"] = tun_link->index;
        record["tunName"] = tun_link->name;
    }
    // The kept copy is dropped before the write, so it is stale neither after a success nor after
    // a failure.
    forget_kept_record();
    if (const int error = replace_file_durably(*path, dump_pretty(record)); error != 0) {
        // The returned code is read as an errno value for the message.
        return failed(std::error_code(error, std::generic_category()).message());
    }
    return {};
}

RuntimeRecordLook::RuntimeRecordLook() {
    ++t_look.depth;
}

RuntimeRecordLook::~RuntimeRecordLook() {
    // Only the outermost scope's end drops the kept record; inner scopes share it.
    if (--t_look.depth == 0) {
        forget_kept_record();
    }
}

namespace {

std::optional<RuntimeRecord> read_record_from_file(const App& app) {
    const auto path = record_path(app);
    if (!path) {
        return std::nullopt;
    }
    std::string text;
    const RecordFile file = read_record_file(*path, text);
    // A missing file is the normal "nothing running" case: no warning and no removal.
    if (file == RecordFile::missing) {
        return std::nullopt;
    }
    auto record = file == RecordFile::read ? parse_record(text) : std::nullopt;
    if (!record) {
        core_logger()->warn("[vpn] Removed damaged sing-box process record {}", path_to_string(*path));
        std::error_code ignored;
        // Removal errors are ignored; the next read finds the same file damaged and tries again.
        fs::remove(*path, ignored);
    }
    return record;
}

} // namespace

std::optional<RuntimeRecord> read_runtime_record(const App& app) {
    // Outside any scope, every call reads the file afresh.
    if (t_look.depth == 0) {
        return read_record_from_file(app);
    }
    if (!t_look.read) {
        t_look.record = read_record_from_file(app);
        t_look.read = true;
    }
    return t_look.record;
}

void remove_runtime_record(const App& app, std::optional<unsigned> pid) {
    const auto path = record_path(app);
    if (!path) {
        return;
    }
    if (pid) {
        // A damaged record is removed by this read itself. With no record found, the removal below
        // simply finds nothing.
        const auto record = read_runtime_record(app);
        // A record of another pid belongs to a newer child and is left in place.
        if (record && record->pid != *pid) {
            return;
        }
    }
    forget_kept_record();
    std::error_code ignored;
    fs::remove(*path, ignored);
}

std::optional<OwnRuntimePaths> own_runtime_paths(const App& app) {
    auto binary = runtime_binary_path(app, k_platform_key_linux_x64);
    auto config = runtime_config_path(app);
    if (!binary || !config) {
        return std::nullopt;
    }
    return OwnRuntimePaths{std::move(*binary), std::move(*config)};
}

bool runtime_record_matches_process(const RuntimeRecord& record, const OwnRuntimePaths& own) {
    // Cheap comparisons run first. A different start time means the pid now belongs to another
    // process. A missing /proc entry gives nullopt, which compares unequal and fails the match.
    if (record.binary_path != own.binary_path || record.config_path != own.config_path ||
        process_start_time(record.pid) != record.start_time || process_uid(record.pid) != ::getuid()) {
        return false;
    }
    // The command line, not /proc/PID/exe: a process with file capabilities hides its links
    // from its own user.
    const auto args = process_command_line(record.pid);
    // The argument vector must be exactly these four entries, in this order.
    return args &&
           *args == std::vector<std::string>{own.binary_path.native(), "run", "-c", own.config_path.native()};
}

std::unique_ptr<ChildProcess> adopt_recorded_runtime(const App& app) {
    const auto record = read_runtime_record(app);
    if (!record) {
        return nullptr;
    }
    const auto own = own_runtime_paths(app);
    UniqueFd pidfd = open_process_fd(record->pid);
    // Checked after the pidfd was opened: a process that took over the pid in between has
    // another start time, so a match proves the pidfd holds the recorded process.
    if (!own || !pidfd.valid() || !runtime_record_matches_process(*record, *own)) {
        // Gone, or its pid now belongs to another process: nothing of ours is left.
        remove_runtime_record(app);
        return nullptr;
    }
    // The pidfd moves into the ChildProcess, which from now on holds the adopted process.
    return ChildProcess::adopt(record->pid, std::move(pidfd));
}

} // namespace tamri
