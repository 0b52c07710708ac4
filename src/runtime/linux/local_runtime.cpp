#include "runtime/linux/local_runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/file_read.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/tasks.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "runtime/control_api.h"
#include "runtime/linux/output_limiter.h"
#include "runtime/linux/runtime_record.h"
#include "runtime/linux/singbox_lines.h"
#include "runtime/linux/tun_watch.h"
#include "runtime/selector_switch.h"
#include "runtime/vpn_status.h"
#include "singbox/tun_identity.h"

namespace tamri {

namespace {

namespace fs = std::filesystem;

std::mutex g_logger_mutex;
std::condition_variable g_logger_done;
int g_running_loggers = 0;

// Cuts a stream into lines as it arrives and logs them through the stream's limiter; a line
// without an end is logged in pieces, so that a flood cannot fill the memory.
class LineSplitter {
public:
    explicit LineSplitter(std::string label) : m_label(std::move(label)), m_is_stderr(m_label == "stderr") {}

    void feed(std::string_view data) {
        m_pending.append(data);
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = m_pending.find('\n', start);
            if (end == std::string::npos) {
                break;
            }
            // However the reads cut it, a long line comes out in the same pieces.
            std::string_view line = std::string_view(m_pending).substr(start, end - start);
            while (line.size() > k_stream_line_cap) {
                log_line(line.substr(0, k_stream_line_cap));
                line.remove_prefix(k_stream_line_cap);
            }
            log_line(line);
            start = end + 1;
        }
        m_pending.erase(0, start);
        while (m_pending.size() >= k_stream_line_cap) {
            log_line(std::string_view(m_pending).substr(0, k_stream_line_cap));
            m_pending.erase(0, k_stream_line_cap);
        }
    }

    // Between reads: the counts of a second that has ended.
    void tick() { log_texts(m_limiter.tick()); }

    // The file was emptied: what is left of a line read in part never gets its end, and must not
    // be joined to the next line written at the start.
    void cut() {
        if (!m_pending.empty()) {
            log_line(m_pending);
            m_pending.clear();
        }
    }

    void finish() {
        cut();
        log_texts(m_limiter.finish());
    }

private:
    void log_line(std::string_view raw) {
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        std::string text = clean_output_line(raw);
        if (!text.empty()) {
            log_texts(m_limiter.push(std::move(text)));
        }
    }

    // sing-box's own lines at the level they carry; any other line of standard error (a panic's
    // trace, a count of repeats) as a warning.
    void log_texts(const std::vector<std::string>& texts) const {
        for (const auto& text : texts) {
            const auto parsed = parse_singbox_line(text);
            const spdlog::level::level_enum level = parsed        ? log_level_of(parsed->level)
                                                    : m_is_stderr ? spdlog::level::warn
                                                                  : spdlog::level::info;
            core_logger()->log(level, "[sing-box][{}] {}", m_label, text);
        }
    }

    static spdlog::level::level_enum log_level_of(SingboxLevel level) {
        switch (level) {
        case SingboxLevel::trace:
        case SingboxLevel::debug:
            return spdlog::level::debug;
        case SingboxLevel::info:
            return spdlog::level::info;
        case SingboxLevel::warn:
            return spdlog::level::warn;
        case SingboxLevel::error:
            return spdlog::level::err;
        case SingboxLevel::fatal:
        case SingboxLevel::panic:
            break;
        }
        return spdlog::level::critical;
    }

    std::string m_label;
    bool m_is_stderr;
    std::string m_pending;
    OutputLimiter m_limiter;
};

UniqueFd open_log_file(const fs::path& path, int access) {
    // Never through a link, never blocking on a FIFO put in its place.
    UniqueFd file(::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return UniqueFd();
    }
    return file;
}

// Whether the client may write to and empty the open log file: its only name is the one in
// the runtime folder, and it is the client's own. A second hard link elsewhere (another
// program's file) would be emptied or filled through it.
bool own_single_link(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
           info.st_uid == ::geteuid();
}

// The output file sing-box appends to. A file that is not the client's alone (anything but a
// regular file, one with a second link, one of another owner) is removed and made anew, never
// written through.
std::expected<UniqueFd, std::string> open_runtime_log_for_writing(const fs::path& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd file = open_log_file(path, O_WRONLY | O_APPEND);
        if (!file.valid() || !own_single_link(file.get())) {
            file.reset();
            std::error_code ignored;
            fs::remove(path, ignored);
            file = open_log_file(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
        }
        if (file.valid()) {
            // A regular file never blocks; sing-box gets an ordinary descriptor.
            const int flags = ::fcntl(file.get(), F_GETFL);
            if (flags >= 0) {
                (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
            }
            return file;
        }
    }
    return std::unexpected("cannot open " + path_to_string(path) + " as a regular file");
}

std::uint64_t file_size(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

enum class LogRead { failed, drained, more };

// Reads what was appended since `offset`, at most a quarter of the cap at a time: sing-box may
// write faster than its lines are logged, and the file must still be emptied at its cap.
LogRead read_appended(int fd, std::uint64_t& offset, LineSplitter& lines) {
    char buffer[8192];
    std::uint64_t read_now = 0;
    while (read_now < k_runtime_log_cap / 4) {
        const ssize_t got = ::pread(fd, buffer, sizeof(buffer), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return LogRead::failed;
        }
        if (got == 0) {
            return LogRead::drained;
        }
        offset += static_cast<std::uint64_t>(got);
        read_now += static_cast<std::uint64_t>(got);
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    return LogRead::more;
}

void follow_log(const fs::path& path, const std::string& label, const UniqueFd& pidfd, std::uint64_t offset) {
    // Read and write: the follower empties a file that grew beyond its cap.
    UniqueFd file = open_log_file(path, O_RDWR);
    if (!file.valid()) {
        core_logger()->warn("[sing-box] Cannot follow {}", path_to_string(path));
        return;
    }
    LineSplitter lines(label);
    bool ended = !pidfd.valid();
    bool warned_shared = false;
    for (;;) {
        if (file_size(file.get()) < offset) {
            offset = 0; // emptied by another follower
            lines.cut();
        }
        const LogRead read = read_appended(file.get(), offset, lines);
        if (read == LogRead::failed || (ended && read == LogRead::drained)) {
            break;
        }
        lines.tick();
        if (offset > k_runtime_log_cap) {
            // sing-box appends, so its next line lands at the start again. A file that has
            // gained a second name meanwhile is left as it is: emptying it would empty that
            // other file too.
            if (!own_single_link(file.get())) {
                if (!warned_shared) {
                    core_logger()->warn("[sing-box] {} has another link or owner; it is not emptied",
                                        path_to_string(path));
                    warned_shared = true;
                }
            } else if (::ftruncate(file.get(), 0) == 0) {
                offset = 0;
                lines.cut();
            }
        }
        if (ended) {
            continue; // the rest of its last lines
        }
        pollfd entry{pidfd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, read == LogRead::more ? 0 : 200);
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            ended = true; // read on to the end for its last lines
        }
    }
    lines.finish();
}

AppError start_failed(const std::string& message, json details) {
    return app_error("VPN_START_FAILED", message, std::move(details));
}

// How much of the end of sing-box's standard error a failed start reads for its reason.
constexpr std::size_t k_failure_read_cap = 256 * 1024;

// sing-box's last line of its standard error since `offset` that says why it refuses to run,
// without the credentials of `config`; none when it wrote none (or the files cannot be read).
std::optional<std::string> singbox_failure_reason(const fs::path& err_log, std::uint64_t offset,
                                                  const fs::path& config) {
    UniqueFd file = open_log_file(err_log, O_RDONLY);
    if (!file.valid()) {
        return std::nullopt;
    }
    const std::uint64_t size = file_size(file.get());
    if (size < offset) {
        offset = 0; // emptied at its cap meanwhile
    }
    offset = std::max<std::uint64_t>(offset, size > k_failure_read_cap ? size - k_failure_read_cap : 0);
    std::string output(static_cast<std::size_t>(size - offset), '\0');
    std::size_t got = 0;
    while (got < output.size()) {
        const ssize_t n =
            ::pread(file.get(), output.data() + got, output.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    output.resize(got);
    const auto text = read_data_file(config, k_data_file_cap);
    const std::optional<json> document = text ? parse_json(*text) : std::nullopt;
    // Without the configuration, no credential can be told apart: no line is given.
    if (!document) {
        return std::nullopt;
    }
    return last_failure_line(output, *document);
}

// A start that failed after sing-box was launched, with sing-box's own reason in its details.
AppError with_singbox_reason(AppError error, const fs::path& err_log, std::uint64_t offset,
                             const fs::path& config) {
    if (auto reason = singbox_failure_reason(err_log, offset, config)) {
        json details = error.details.value_or(json::object());
        if (details.is_object()) {
            details["reason"] = std::move(*reason);
            error.details = std::move(details);
        }
    }
    return error;
}

bool executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// Holds a launched child in the bridge state's launching slot until the start has ended, so
// that a quit meanwhile can find and end it.
class LaunchingSlot {
public:
    LaunchingSlot(BridgeState& state, std::shared_ptr<ChildProcess> child)
        : m_state(state), m_child(std::move(child)) {
        auto guard = m_state.vpn_launching_process.lock();
        if (!guard.poisoned()) {
            *guard = m_child;
        }
    }
    ~LaunchingSlot() {
        auto guard = m_state.vpn_launching_process.lock();
        if (!guard.poisoned() && *guard == m_child) {
            guard->reset();
        }
    }
    LaunchingSlot(const LaunchingSlot&) = delete;
    LaunchingSlot& operator=(const LaunchingSlot&) = delete;

private:
    BridgeState& m_state;
    std::shared_ptr<ChildProcess> m_child;
};

// Ends a launched child and removes its record on every way out of a failed start; the start
// dismisses it once the child is stored, which from then on is the stop's to end.
class LaunchedChildGuard {
public:
    LaunchedChildGuard(App& app, std::shared_ptr<ChildProcess> child)
        : m_app(app), m_child(std::move(child)) {}
    ~LaunchedChildGuard() {
        if (m_child) {
            end_child_process(*m_child);
            remove_runtime_record(m_app, m_child->pid());
        }
    }
    LaunchedChildGuard(const LaunchedChildGuard&) = delete;
    LaunchedChildGuard& operator=(const LaunchedChildGuard&) = delete;

    void dismiss() { m_child.reset(); }

private:
    App& m_app;
    std::shared_ptr<ChildProcess> m_child;
};

// Follows both output files of a runtime, each from the given offset, until it ends.
std::expected<void, std::string> follow_runtime_logs(const fs::path& dir, ChildProcess& child,
                                                     std::uint64_t out_offset, std::uint64_t err_offset) {
    if (auto out = spawn_runtime_log_follower(dir / k_runtime_stdout_log, "stdout",
                                              child.duplicate_process_fd(), out_offset);
        !out) {
        return out;
    }
    return spawn_runtime_log_follower(dir / k_runtime_stderr_log, "stderr", child.duplicate_process_fd(),
                                      err_offset);
}

// The pid of the child a start of this client is launching (0: none).
unsigned launching_pid(BridgeState& state) {
    auto guard = state.vpn_launching_process.lock();
    return !guard.poisoned() && *guard ? (*guard)->pid() : 0;
}

AppError quitting_error() {
    return start_failed("sing-box start was cancelled because the application is quitting", json::object());
}

} // namespace

std::expected<void, std::string> spawn_runtime_log_follower(fs::path log, std::string label, UniqueFd pidfd,
                                                            std::uint64_t offset) {
    {
        std::lock_guard lock(g_logger_mutex);
        ++g_running_loggers;
    }
    try {
        std::thread([log = std::move(log), label = std::move(label),
                     pidfd = std::make_shared<UniqueFd>(std::move(pidfd)), offset]() {
            try {
                follow_log(log, label, *pidfd, offset);
            } catch (...) {
                // Logging failed; sing-box writes to its file regardless.
            }
            std::lock_guard lock(g_logger_mutex);
            --g_running_loggers;
            g_logger_done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(g_logger_mutex);
        --g_running_loggers;
        g_logger_done.notify_all();
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

bool wait_for_stream_loggers(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_logger_mutex);
    return g_logger_done.wait_for(lock, limit, [] { return g_running_loggers == 0; });
}

std::mutex& runtime_report_mutex() {
    static std::mutex mutex;
    return mutex;
}

VoidResult store_started_local_runtime(App& app, const std::shared_ptr<ChildProcess>& child,
                                       const std::optional<TunLink>& tun_link) {
    std::shared_ptr<ChildProcess> previous;
    {
        std::lock_guard report(runtime_report_mutex());
        {
            auto guard = app.state.vpn_process.lock();
            if (guard.poisoned()) {
                return fail(bridge_state_lock_error(k_label_vpn_process));
            }
            previous = std::exchange(*guard, child);
        }
        note_runtime_tunnel(app.state, tun_link, true);
        app.state.stop_requested.exchange(false);
        set_vpn_status_runtime_serving(app);
    }
    if (previous && previous != child) {
        end_child_process(*previous);
    }
    return {};
}

void note_runtime_tunnel(BridgeState& state, const std::optional<TunLink>& tun_link, bool serving) {
    auto guard = state.vpn_tunnel.lock();
    if (!guard.poisoned()) {
        *guard = BridgeState::RuntimeTunnel{tun_link ? tun_link->index : 0, tun_link ? tun_link->name : "",
                                            serving, false};
    }
}

VoidResult start_local_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                               const std::string& profile_id, const fs::path& binary, const fs::path& config,
                               int binary_file, const RuntimeStartInputs* inputs) {
    if (!executable_file(binary)) {
        return fail(app_error("SINGBOX_BINARY_NOT_EXECUTABLE", "sing-box binary is not executable",
                              json{{"binaryPath", path_to_string(binary)}}));
    }
    const auto spawn_error = [&](const std::string& reason) {
        return start_failed("Failed to start sing-box process", json{{"binaryPath", path_to_string(binary)},
                                                                     {"configPath", path_to_string(config)},
                                                                     {"reason", reason}});
    };
    const auto spawn_failed = [&](const std::string& reason) {
        return fail(spawn_error(reason));
    };
    // Files, not pipes: a pipe would close with a crashed client, and sing-box would die of it
    // at its next line.
    const fs::path dir = config.parent_path();
    auto out = open_runtime_log_for_writing(dir / k_runtime_stdout_log);
    auto err = open_runtime_log_for_writing(dir / k_runtime_stderr_log);
    if (!out || !err) {
        return spawn_failed(!out ? out.error() : err.error());
    }
    // Opened before the spawn, so that the TUN link sing-box brings up is told apart from
    // those that were there before, and no change after it is missed.
    std::string watch_error;
    std::shared_ptr<TunnelWatch> watch = TunnelWatch::open(watch_error);
    if (!watch) {
        return spawn_failed("cannot watch the network links: " + watch_error);
    }
    // Two tunnels on one link name, table or rule index would delete each other's routing at
    // their starts and stops: another VPN's is left as it is, and nothing is started.
    if (auto held = tunnel_routing_in_use(k_tun_interface_name, k_tun_route_table, k_tun_rule_index)) {
        core_logger()->warn("[vpn] Another VPN holds the tunnel's routing: {}", *held);
        return fail(app_error("VPN_TUNNEL_IN_USE", "Another VPN is running: " + *held,
                              json{{"interface", k_tun_interface_name},
                                   {"reason", *held},
                                   {"ruleIndex", k_tun_rule_index},
                                   {"table", k_tun_route_table}}));
    }
    const std::uint64_t out_offset = file_size(out->get());
    const std::uint64_t err_offset = file_size(err->get());
    SpawnRequest request{binary, {"run", "-c", config.native()}, std::nullopt};
    request.standard_output = ChildOutput::file;
    request.standard_error = ChildOutput::file;
    request.standard_output_file = out->get();
    request.standard_error_file = err->get();
    request.program_file = binary_file;
    auto spawned = ChildProcess::spawn(request);
    if (!spawned) {
        return spawn_failed(spawned.error().message());
    }
    std::shared_ptr<ChildProcess> child = std::move(*spawned);
    const unsigned pid = child->pid();
    LaunchingSlot launching(app.state, child);
    // Every way out from here on ends the child and its record with it, until it is stored.
    LaunchedChildGuard launched(app, child);
    if (app.state.quitting.load()) {
        return fail(quitting_error());
    }
    // Recorded at once: a client that crashes from here on leaves a runtime that the next one
    // can adopt or stop.
    TRY(write_runtime_record(app, pid, binary, config));
    if (auto following = follow_runtime_logs(dir, *child, out_offset, err_offset); !following) {
        return fail(spawn_error(following.error()));
    }

    sleep_ms(300);
    auto early = child->try_wait();
    if (!early) {
        return fail(start_failed("Failed to inspect sing-box process after start",
                                 json{{"reason", early.error().message()}}));
    }
    const auto refused = [&](AppError error) {
        return fail(with_singbox_reason(std::move(error), dir / k_runtime_stderr_log, err_offset, config));
    };
    if (*early) {
        const ExitStatus& status = **early;
        return refused(start_failed("sing-box exited immediately after start",
                                    json{{"status", status.code ? json(*status.code) : json(nullptr)}}));
    }
    if (app.state.quitting.load()) {
        return fail(quitting_error());
    }

    if (auto ready = wait_for_control_api_ready(app, http); !ready) {
        return refused(std::move(ready.error()));
    }
    // sing-box brings its TUN link up before its control API listens: a runtime that answers
    // without one carries nothing through a tunnel.
    bool ambiguous = false;
    const std::optional<TunLink> tun_link = watch->appeared_tun_link(k_tun_interface_name, ambiguous);
    if (ambiguous) {
        return fail(start_failed("sing-box TUN interface is not the one sing-box brought up",
                                 json{{"interface", k_tun_interface_name}}));
    }
    if (!tun_link) {
        return refused(start_failed("sing-box TUN interface did not come up",
                                    json{{"interface", k_tun_interface_name}}));
    }
    TRY(write_runtime_record(app, pid, binary, config, tun_link));
    if (app.state.quitting.load()) {
        return fail(quitting_error());
    }
    // sing-box restores the selector choices of its last run from its cache file; traffic
    // must run on this configuration's choices from the first "connected" on.
    TRY(sync_selectors_for_start(app, http, config, app.state.runtime_generation.load(), inputs));
    // The routes and rules as they are now are the tunnel from here on; a link lost before
    // this moment, or traffic that the kernel would send elsewhere, fails the start.
    // Traffic that the kernel sends elsewhere is another VPN's (or another route's) hold on the
    // tunnel: the start is refused as one that finds the tunnel in use.
    if (const TunnelFault fault = watch->watch(*tun_link); fault.loss != TunnelLoss::none) {
        return fail(app_error("VPN_TUNNEL_IN_USE", tunnel_fault_detail(fault, *tun_link),
                              json{{"interface", tun_link->name}}));
    }

    TRY(store_started_local_runtime(app, child, tun_link));
    launched.dismiss();
    if (app.state.quitting.load()) {
        // The exit may have ended the launching child just before it was stored; the start's
        // clean-up stop ends what is stored.
        return fail(quitting_error());
    }
    core_logger()->info("[sing-box] Process started pid={} profile={} binary={} config={}", pid, profile_id,
                        path_to_string(binary), path_to_string(config));
    spawn_local_runtime_monitor(app, child, std::move(watch));
    return {};
}

bool adopt_recorded_local_runtime(App& app) {
    {
        auto guard = app.state.vpn_process.lock();
        if (guard.poisoned() || *guard) {
            return false;
        }
    }
    const auto own = own_runtime_paths(app);
    const auto record = read_runtime_record(app);
    if (record && launching_pid(app.state) == record->pid) {
        return false; // this client's own start, not yet stored
    }
    std::shared_ptr<ChildProcess> adopted = adopt_recorded_runtime(app);
    if (!adopted || !own || !record) {
        return false;
    }
    if (!record->tun_link) {
        // Its client crashed before it saw the TUN link: nothing says which link is its
        // tunnel or whether its selectors were ever set, so it is ended, not adopted.
        core_logger()->warn("[vpn] Ending sing-box pid={} left by a start that never recorded its TUN link",
                            adopted->pid());
        if (!end_child_process(*adopted)) {
            core_logger()->warn("[vpn] Failed to fully terminate sing-box process pid={}", adopted->pid());
        }
        remove_runtime_record(app, adopted->pid());
        return false;
    }
    // The link the record names is watched from now on; a runtime whose link is already gone is
    // seen as lost at the monitor's first look.
    std::string watch_error;
    std::shared_ptr<TunnelWatch> watch = TunnelWatch::open(watch_error);
    if (watch) {
        (void)watch->watch(*record->tun_link);
    } else {
        core_logger()->warn("[sing-box] Cannot watch the adopted runtime's network links: {}", watch_error);
    }
    {
        std::lock_guard report(runtime_report_mutex());
        auto guard = app.state.vpn_process.lock();
        if (guard.poisoned() || *guard) {
            return false; // another task stored a runtime meanwhile; this handle only goes
        }
        *guard = adopted;
        // Not "connected" until it is seen serving the running choice.
        note_runtime_tunnel(app.state, record->tun_link, false);
    }
    const fs::path dir = own->config_path.parent_path();
    const auto end_of = [](const fs::path& path) {
        std::error_code ignored;
        const auto size = fs::file_size(path, ignored);
        return ignored ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
    };
    if (auto following = follow_runtime_logs(dir, *adopted, end_of(dir / k_runtime_stdout_log),
                                             end_of(dir / k_runtime_stderr_log));
        !following) {
        core_logger()->warn("[sing-box] Cannot follow the output of the adopted runtime: {}",
                            following.error());
    }
    core_logger()->info("[sing-box] Adopted runtime pid={} left by an earlier run", adopted->pid());
    spawn_local_runtime_monitor(app, adopted, std::move(watch));
    return true;
}

} // namespace tamri
