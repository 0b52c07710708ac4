/*
 * Starts sing-box as a child process and logs its two output pipes. Each pipe gets a detached
 * reader thread, counted in g_running_loggers under g_logger_mutex, so waiters can tell when every
 * pipe has reached its end. The start runs in order: check the binary, spawn, hold the child in
 * the launching slot, attach both loggers, pause for an early exit, wait for the control API, sync
 * the selectors, then mark the runtime connected and swap the child into vpn_process. Between
 * steps it checks the quitting flag, and on any failure it ends the child itself before returning.
 */
#include "runtime/local_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/logging.h"
#include "common/tasks.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "lib/vpn_services.h"
#include "runtime/control_api.h"
#include "runtime/runtime_record.h"
#include "runtime/selector_switch.h"

namespace tamri {

namespace {

namespace fs = std::filesystem;

// Shared by every logger thread: the count rises before a thread is started and falls once its
// pipe is drained, and each fall wakes the waiters on g_logger_done.
std::mutex g_logger_mutex;
std::condition_variable g_logger_done;
int g_running_loggers = 0;

// Drops one trailing carriage return, so CRLF output logs like LF output, then trims; a line that
// is blank after trimming is not logged.
void log_stream_line(std::string_view raw, bool is_stderr, const std::string& label) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const std::string text = trim_ws(utf8_lossy(line));
    if (text.empty()) {
        return;
    }
    if (is_stderr) {
        core_logger()->warn("[sing-box][{}] {}", label, text);
    } else {
        core_logger()->info("[sing-box][{}] {}", label, text);
    }
}

// Reads until end of file or an error other than EINTR, splitting on newlines; bytes after the
// last newline wait in `pending` for the next read.
void read_stream_to_end(int fd, const std::string& label) {
    const bool is_stderr = label == "stderr";
    std::string pending;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = pending.find('\n', start);
            if (end == std::string::npos) {
                break;
            }
            log_stream_line(std::string_view(pending).substr(start, end - start), is_stderr, label);
            start = end + 1;
        }
        // Only the consumed lines are erased: a read of "a\nbc" logs "a" and keeps "bc".
        pending.erase(0, start);
        // A line without an end is logged in pieces, so that a flood cannot fill the memory.
        while (pending.size() >= k_stream_line_cap) {
            log_stream_line(std::string_view(pending).substr(0, k_stream_line_cap), is_stderr, label);
            pending.erase(0, k_stream_line_cap);
        }
    }
    // Output that ended without a final newline is still logged as one last line.
    if (!pending.empty()) {
        log_stream_line(pending, is_stderr, label);
    }
}

AppError start_failed(const std::string& message, json details) {
    return app_error("VPN_START_FAILED", message, std::move(details));
}

// Needs a regular file with any execute bit (owner, group or other); stat follows symlinks, so a
// link to such a file passes.
bool executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// Holds a launched child in the bridge state's launching slot until the start has ended, so
// that a quit meanwhile can find and end it.
class LaunchingSlot {
public:
    // The slot is written only when its lock is not poisoned; either way this object keeps its own
    // reference to the child.
    LaunchingSlot(BridgeState& state, std::shared_ptr<ChildProcess> child)
        : m_state(state), m_child(std::move(child)) {
        auto guard = m_state.vpn_launching_process.lock();
        if (!guard.poisoned()) {
            *guard = m_child;
        }
    }
    // Clears the slot only if it still holds this child, so a slot that a force stop already
    // emptied, or that another start refilled, is left alone.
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

AppError quitting_error() {
    return start_failed("sing-box start was cancelled because the application is quitting", json::object());
}

} // namespace

// The count is raised before the thread exists, so a waiter cannot see zero between this call and
// the thread's start; if std::thread throws, the count is lowered again.
std::expected<void, std::string> spawn_stream_logger(UniqueFd pipe, std::string label) {
    {
        std::lock_guard lock(g_logger_mutex);
        ++g_running_loggers;
    }
    try {
        // The pipe is held through a shared_ptr so the lambda stays copyable while owning it; the
        // pipe is closed before the count falls.
        std::thread([fd = std::make_shared<UniqueFd>(std::move(pipe)), label = std::move(label)]() {
            try {
                read_stream_to_end(fd->get(), label);
            } catch (...) {
                // Logging failed; the pipe must still be drained, or sing-box would block on it.
                char sink[8192];
                for (;;) {
                    const ssize_t got = ::read(fd->get(), sink, sizeof(sink));
                    if (got == 0 || (got < 0 && errno != EINTR)) {
                        break;
                    }
                }
            }
            fd->reset();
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

int running_stream_logger_count() {
    std::lock_guard lock(g_logger_mutex);
    return g_running_loggers;
}

// True once every logger has finished, false when `limit` passes first; the predicate is rechecked
// on each wake.
bool wait_for_stream_loggers(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_logger_mutex);
    return g_logger_done.wait_for(lock, limit, [] { return g_running_loggers == 0; });
}

VoidResult start_local_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                               const std::string& profile_id, const fs::path& binary,
                               const fs::path& config) {
    // Checked before spawning, so a bad path gets its own error code instead of a spawn failure.
    if (!executable_file(binary)) {
        return fail(app_error("SINGBOX_BINARY_NOT_EXECUTABLE", "sing-box binary is not executable",
                              json{{"binaryPath", path_to_string(binary)}}));
    }
    auto spawned = ChildProcess::spawn(SpawnRequest{binary, {"run", "-c", config.native()}, std::nullopt});
    if (!spawned) {
        return fail(
            start_failed("Failed to start sing-box process", json{{"binaryPath", path_to_string(binary)},
                                                                  {"configPath", path_to_string(config)},
                                                                  {"reason", spawned.error().message()}}));
    }
    std::shared_ptr<ChildProcess> child = std::move(*spawned);
    // From here to the return, the child sits in the launching slot, and each failure path ends
    // the child before the destructor clears the slot.
    LaunchingSlot launching(app.state, child);
    if (app.state.quitting.load()) {
        end_child_process(*child);
        return fail(quitting_error());
    }

    // If the stderr logger cannot start, the child is ended while the stdout logger already
    // running keeps draining until its pipe closes.
    for (const char* label : {"stdout", "stderr"}) {
        UniqueFd pipe = std::string_view(label) == "stdout" ? child->take_stdout() : child->take_stderr();
        if (auto logging = spawn_stream_logger(std::move(pipe), label); !logging) {
            // An undrained pipe would stall sing-box at its next log line.
            end_child_process(*child);
            return fail(
                start_failed("Failed to start sing-box process", json{{"binaryPath", path_to_string(binary)},
                                                                      {"configPath", path_to_string(config)},
                                                                      {"reason", logging.error()}}));
        }
    }

    // The pause lets a sing-box that exits at once be reported with its exit status instead of as
    // a control API failure.
    sleep_ms(300);
    auto early = child->try_wait();
    if (!early) {
        end_child_process(*child);
        return fail(start_failed("Failed to inspect sing-box process after start",
                                 json{{"reason", early.error().message()}}));
    }
    // An exited child needs no ending; its code goes out as null when the status carries none.
    if (*early) {
        const ExitStatus& status = **early;
        return fail(start_failed("sing-box exited immediately after start",
                                 json{{"status", status.code ? json(*status.code) : json(nullptr)}}));
    }
    if (app.state.quitting.load()) {
        end_child_process(*child);
        return fail(quitting_error());
    }

    if (auto ready = wait_for_control_api_ready(app, http); !ready) {
        end_child_process(*child);
        return fail(std::move(ready.error()));
    }
    if (app.state.quitting.load()) {
        end_child_process(*child);
        return fail(quitting_error());
    }
    // sing-box restores the selector choices of its last run from its cache file; traffic
    // must run on this configuration's choices from the first "connected" on.
    if (auto synced = sync_selectors_for_start(app, http, config, app.state.runtime_generation.load());
        !synced) {
        end_child_process(*child);
        return fail(std::move(synced.error()));
    }

    // stop_requested is cleared so that a request left from an earlier stop does not make the
    // monitor report this child's later end as a plain disconnect.
    app.state.runtime_active.exchange(true);
    app.state.stop_requested.exchange(false);
    set_vpn_status_with_connected_at_ms(app, "connected", std::nullopt, std::nullopt);

    const unsigned pid = child->pid();
    std::shared_ptr<ChildProcess> previous;
    {
        auto guard = app.state.vpn_process.lock();
        if (guard.poisoned()) {
            end_child_process(*child);
            return fail(bridge_state_lock_error(k_label_vpn_process));
        }
        // Swapped under the lock, but the previous child is ended only after release, so its kill
        // and wait never hold vpn_process.
        previous = std::exchange(*guard, child);
    }
    if (previous) {
        end_child_process(*previous);
    }
    // Records the pid beside the binary and configuration so that a later run of the client can
    // find and end this child.
    write_runtime_record(app, pid, binary, config);
    if (app.state.quitting.load()) {
        // The exit may have ended the launching child just before it was stored; the start's
        // clean-up stop ends what is stored.
        return fail(quitting_error());
    }
    core_logger()->info("[sing-box] Process started pid={} profile={} binary={} config={}", pid, profile_id,
                        path_to_string(binary), path_to_string(config));
    // Started last; from here the monitor reports the child's end.
    spawn_local_runtime_monitor(app, pid);
    return {};
}

} // namespace tamri
