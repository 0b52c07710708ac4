/*
 * Spawns and tracks child processes on Linux. spawn builds argv and envp and makes close-on-exec
 * pipes for piped outputs. It then starts the child by posix_spawn on its path, or by fork and
 * execveat on an open descriptor. Last it opens a pidfd for the child, killing and reaping it if
 * that fails. Each ChildProcess guards its pidfd, pipe ends and cached exit status with m_mutex,
 * and every wait and signal goes through the pidfd. end_child_process and run_to_completion build
 * termination and output capture on these.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "common/logging.h"
#include "common/phase_trace.h"

extern char** environ;

namespace tamri {

namespace {

// Must be called right after the failing call, before anything else can overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2] = {-1, -1};
    // Close-on-exec, so another child spawned meanwhile never holds a write end open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(last_error());
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// With CLD_EXITED, si_status is the exit code; otherwise, for a killed or dumped child, it is the
// signal number.
ExitStatus status_from(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&m_actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&m_actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

// Closes the descriptors from..to in the child, when that range is not empty.
void close_between(int from, int to) {
    // close_range rejects from > to, hence the check; e.g. a kept descriptor at 3 makes the first
    // range 3..2, which is skipped.
    if (from <= to) {
        ::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0U);
    }
}

// Starts the file that `request.program_file` is open on. posix_spawn can only name a path, and
// the path may name another file by now; so a fork whose child makes only the calls that are
// safe in a copy of a threaded process. A failed exec comes back through a close-on-exec pipe.
std::expected<pid_t, std::error_code> spawn_from_descriptor(const SpawnRequest& request, char* const* argv,
                                                            char* const* envp, int out_fd, int err_fd) {
    const int program = request.program_file;
    char head[2] = {};
    // pread leaves the file offset alone; reading fewer than two bytes counts as no script.
    const bool script = ::pread(program, head, sizeof(head), 0) == 2 && head[0] == '#' && head[1] == '!';
    auto report = make_pipe();
    if (!report) {
        return std::unexpected(report.error());
    }
    // Opened before fork, so the child only has to dup2 it; the copy on descriptor 0 loses
    // close-on-exec.
    const UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input.valid()) {
        return std::unexpected(last_error());
    }
    // The child keeps these two above 2 and closes the gaps around them: e.g. report 5 and program
    // 7 close 3..4, 6..6 and 8 upward.
    const int kept_low = std::min(program, report->write.get());
    const int kept_high = std::max(program, report->write.get());
    // No handler of the client may run in the child before the exec.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // The child inherits the all-blocked mask and restores the earlier one only just before exec;
    // the parent restores it right after fork.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int failure = 0;
        const auto place = [&failure](int from, int to) {
            // A negative source means an inherited output, which is left as it is; after the first
            // failed dup2, no further one is tried.
            if (failure == 0 && from >= 0 && ::dup2(from, to) < 0) {
                failure = errno;
            }
        };
        place(null_input.get(), STDIN_FILENO);
        place(out_fd, STDOUT_FILENO);
        place(err_fd, STDERR_FILENO);
        if (failure == 0) {
            close_between(3, kept_low - 1);
            close_between(kept_low + 1, kept_high - 1);
            // ~0U >> 1 is INT_MAX, so this closes every descriptor above kept_high.
            close_between(kept_high + 1, ~0U >> 1);
            // The interpreter of a script is handed /dev/fd/N, which must still be open then.
            if (!script || ::fcntl(program, F_SETFD, 0) == 0) {
                ::sigprocmask(SIG_SETMASK, &previous, nullptr);
                ::syscall(SYS_execveat, program, "", argv, envp, AT_EMPTY_PATH);
            }
            // Only a failed fcntl or exec gets here: its errno goes into the report pipe and the
            // child exits 127. A successful exec closes that write end instead, so the parent
            // reads end of file.
            failure = errno;
        }
        (void)!::write(report->write.get(), &failure, sizeof(failure));
        ::_exit(127);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        return std::unexpected(std::error_code(fork_error, std::generic_category()));
    }
    // The parent's write end must close, or the read below would never see end of file after a
    // successful exec.
    report->write.reset();
    int failure = 0;
    ssize_t got = 0;
    while ((got = ::read(report->read.get(), &failure, sizeof(failure))) < 0 && errno == EINTR) {
    }
    // A full int means the child failed before running the program; it is reaped so no zombie
    // remains, and its errno becomes the error.
    if (got == static_cast<ssize_t>(sizeof(failure))) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(std::error_code(failure, std::generic_category()));
    }
    return pid;
}

// posix_spawn takes argv[0] as the path without searching PATH. Each output becomes the pipe's
// write end, else the caller's file, else it stays inherited.
std::expected<pid_t, std::error_code> spawn_by_path(const SpawnRequest& request, std::vector<char*>& argv,
                                                    std::vector<char*>& envp, const Pipe& out,
                                                    const Pipe& err) {
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out.write.valid()) {
        posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
    } else if (request.standard_output == ChildOutput::file) {
        posix_spawn_file_actions_adddup2(actions.get(), request.standard_output_file, STDOUT_FILENO);
    }
    if (err.write.valid()) {
        posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
    } else if (request.standard_error == ChildOutput::file) {
        posix_spawn_file_actions_adddup2(actions.get(), request.standard_error_file, STDERR_FILENO);
    }
    // Descriptors that other threads open without close-on-exec (libraries do) stay out too.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    pid_t pid = -1;
    // glibc's posix_spawn reports a failed exec as its result, not as a child exit.
    const int rc = ::posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(),
                                 request.environment ? envp.data() : environ);
    if (rc != 0) {
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    return pid;
}

} // namespace

// Through syscall(2): glibc 2.36 declares its wrappers without C linkage for C++.
UniqueFd open_process_fd(unsigned pid) {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U)));
}

std::error_code signal_through_process_fd(int pidfd, int signal_number) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0U) != 0) {
        return last_error();
    }
    return {};
}

std::expected<std::unique_ptr<ChildProcess>, std::error_code>
ChildProcess::spawn(const SpawnRequest& request) {
    // argv points into arg_texts and envp into env_texts, so both vectors must live until the
    // spawn is done.
    std::vector<std::string> arg_texts;
    arg_texts.push_back(request.program.native());
    arg_texts.insert(arg_texts.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& text : arg_texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    // Without a request environment, envp stays empty and environ is passed instead.
    std::vector<std::string> env_texts;
    std::vector<char*> envp;
    if (request.environment) {
        env_texts = *request.environment;
        for (auto& text : env_texts) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
    }

    Pipe out;
    Pipe err;
    if (request.standard_output == ChildOutput::pipe) {
        auto made = make_pipe();
        if (!made) {
            return std::unexpected(made.error());
        }
        out = std::move(*made);
    }
    if (request.standard_error == ChildOutput::pipe) {
        auto made = make_pipe();
        if (!made) {
            return std::unexpected(made.error());
        }
        err = std::move(*made);
    }

    pid_t pid = -1;
    if (request.program_file >= 0) {
        // -1 leaves that output inherited in the forked child.
        const int out_fd = out.write.valid()                              ? out.write.get()
                           : request.standard_output == ChildOutput::file ? request.standard_output_file
                                                                          : -1;
        const int err_fd = err.write.valid()                             ? err.write.get()
                           : request.standard_error == ChildOutput::file ? request.standard_error_file
                                                                         : -1;
        auto started = spawn_from_descriptor(request, argv.data(),
                                             request.environment ? envp.data() : environ, out_fd, err_fd);
        if (!started) {
            return std::unexpected(started.error());
        }
        pid = *started;
    } else if (auto spawned = spawn_by_path(request, argv, envp, out, err); !spawned) {
        return std::unexpected(spawned.error());
    } else {
        pid = *spawned;
    }
    // Nobody else reaps this pid (no waitpid(-1), SIGCHLD is not ignored), so it cannot be
    // reused before the pidfd holds it.
    UniqueFd pidfd = open_process_fd(static_cast<unsigned>(pid));
    // The error is taken before kill and waitpid can change errno; a child that cannot be tracked
    // is killed and reaped rather than left running.
    if (!pidfd.valid()) {
        const std::error_code error = last_error();
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(error);
    }
    trace_phase("spawned", request.program.filename().native());
    // Only the read ends are kept. The parent's write ends close when out and err go out of scope,
    // so a reader sees end of file once the child's copies close.
    return std::unique_ptr<ChildProcess>(new ChildProcess(static_cast<unsigned>(pid), std::move(pidfd),
                                                          std::move(out.read), std::move(err.read)));
}

// m_adopted makes wait_locked only poll the pidfd and makes the destructor skip the reaper thread.
std::unique_ptr<ChildProcess> ChildProcess::adopt(unsigned pid, UniqueFd pidfd) {
    std::unique_ptr<ChildProcess> process(new ChildProcess(pid, std::move(pidfd), UniqueFd(), UniqueFd()));
    process->m_adopted = true;
    return process;
}

// There is nothing to reap when a status was collected, the pidfd is not valid, or the process was
// adopted. Otherwise the pidfd moves into a detached thread that blocks in waitid until the child
// ends. If that thread cannot start, only a warning is logged.
ChildProcess::~ChildProcess() {
    std::lock_guard lock(m_mutex);
    if (m_status || !m_pidfd.valid() || m_adopted) {
        return;
    }
    try {
        std::thread([pidfd = std::make_shared<UniqueFd>(std::move(m_pidfd))]() {
            siginfo_t info{};
            while (::waitid(P_PIDFD, static_cast<id_t>(pidfd->get()), &info, WEXITED) != 0 &&
                   errno == EINTR) {
            }
        }).detach();
    } catch (const std::exception& e) {
        core_logger()->warn("[vpn] Failed to start the reaper of process pid={}: {}", m_pid, e.what());
    }
}

UniqueFd ChildProcess::take_stdout() {
    std::lock_guard lock(m_mutex);
    return std::move(m_stdout);
}

UniqueFd ChildProcess::take_stderr() {
    std::lock_guard lock(m_mutex);
    return std::move(m_stderr);
}

// The copy is close-on-exec, so later children never inherit it; fcntl's -1 on failure makes it
// invalid.
UniqueFd ChildProcess::duplicate_process_fd() {
    std::lock_guard lock(m_mutex);
    return UniqueFd(::fcntl(m_pidfd.get(), F_DUPFD_CLOEXEC, 0));
}

// Caller holds m_mutex. A cached status comes first. An adopted process is not this process's
// child, so only the pidfd's readability is polled and an empty status is recorded. `block`
// chooses an infinite poll, or waitid without WNOHANG.
std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::wait_locked(bool block) {
    if (m_status) {
        return m_status;
    }
    if (m_adopted) {
        pollfd entry{m_pidfd.get(), POLLIN, 0};
        int ready = 0;
        while ((ready = ::poll(&entry, 1, block ? -1 : 0)) < 0 && errno == EINTR) {
        }
        if (ready < 0) {
            return std::unexpected(last_error());
        }
        if (ready == 0) {
            return std::optional<ExitStatus>();
        }
        m_status = ExitStatus{};
        return m_status;
    }
    siginfo_t info{};
    for (;;) {
        // Cleared on each pass so a leftover si_pid cannot hide a still-running child.
        info = siginfo_t{};
        if (::waitid(P_PIDFD, static_cast<id_t>(m_pidfd.get()), &info, WEXITED | (block ? 0 : WNOHANG)) ==
            0) {
            break;
        }
        if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
    // WNOHANG with a running child leaves si_pid at 0.
    if (info.si_pid == 0) {
        return std::optional<ExitStatus>();
    }
    m_status = status_from(info);
    return m_status;
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
    std::lock_guard lock(m_mutex);
    return wait_locked(false);
}

std::expected<ExitStatus, std::error_code> ChildProcess::wait() {
    // A blocking wait outside the mutex, so that kill() and try_wait() of other threads are
    // not held up; the kernel hands the status to one waiter only, so the winner records it.
    int pidfd = -1;
    {
        std::lock_guard lock(m_mutex);
        if (m_status) {
            return *m_status;
        }
        // Only the raw descriptor is read under the lock, and poll waits for readiness unlocked.
        // The collection below takes the lock again, and a status another thread collected
        // meanwhile is returned from the cache.
        pidfd = m_pidfd.get();
    }
    pollfd entry{pidfd, POLLIN, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(m_mutex);
    auto status = wait_locked(true);
    if (!status) {
        return std::unexpected(status.error());
    }
    return **status;
}

bool ChildProcess::wait_for(std::chrono::milliseconds limit) {
    int pidfd = -1;
    {
        std::lock_guard lock(m_mutex);
        if (m_status) {
            return true;
        }
        pidfd = m_pidfd.get();
    }
    pollfd entry{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Clamped at 0 so poll never gets a negative, infinite timeout. An EINTR recomputes the
        // rest, e.g. 1000 ms interrupted at 300 ms waits about 700 ms more.
        const auto left = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now())
                                                        .count());
        if (::poll(&entry, 1, static_cast<int>(left)) < 0 && errno == EINTR && left > 0) {
            continue;
        }
        break;
    }
    auto status = try_wait();
    return !status || *status;
}

std::error_code ChildProcess::signal_locked(int signal_number) {
    if (m_status) {
        return {};
    }
    return signal_through_process_fd(m_pidfd.get(), signal_number);
}

std::error_code ChildProcess::kill() {
    std::lock_guard lock(m_mutex);
    return signal_locked(SIGKILL);
}

std::error_code ChildProcess::terminate() {
    std::lock_guard lock(m_mutex);
    return signal_locked(SIGTERM);
}

// E.g. with the default 7000 ms: SIGTERM and up to 1000 ms, then SIGKILL and up to 6000 ms more.
// With 500 ms, the first wait takes all 500 and the second gets 0.
bool end_child_process(ChildProcess& child, std::chrono::milliseconds limit) {
    (void)child.terminate();
    if (child.wait_for(std::min(k_terminate_grace, limit))) {
        return true;
    }
    (void)child.kill();
    return child.wait_for(std::max(std::chrono::milliseconds(0), limit - k_terminate_grace));
}

std::expected<ProcessOutput, std::error_code>
run_to_completion(const std::filesystem::path& program, const std::vector<std::string>& args,
                  std::optional<std::chrono::milliseconds> limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    // The default SpawnRequest pipes both outputs and passes the parent's environment.
    auto child = ChildProcess::spawn(SpawnRequest{program, args, std::nullopt});
    if (!child) {
        return std::unexpected(child.error());
    }
    UniqueFd out = (*child)->take_stdout();
    UniqueFd err = (*child)->take_stderr();
    ProcessOutput output;
    pollfd entries[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    std::string* targets[2] = {&output.stdout_bytes, &output.stderr_bytes};
    char buffer[8192];
    int open_count = 2;
    while (open_count > 0) {
        int wait_ms = -1;
        if (limit) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                output.timed_out = true;
                break;
            }
            // ceil turns a sub-millisecond rest into 1 ms instead of a zero-timeout spin. Each
            // poll is capped at 60 s before the rest is recomputed.
            wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
        }
        // Any poll error other than EINTR stops reading and keeps what was read.
        if (::poll(entries, 2, wait_ms) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up shows in revents without being requested and leads to a read of 0 that
            // closes the entry; poll itself also skips a closed entry's fd of -1.
            if (entries[i].fd < 0 || entries[i].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(entries[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                targets[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                entries[i].fd = -1;
                --open_count;
            }
        }
    }
    // Both pipes have ended, but the child may still run; it gets what is left of the deadline, at
    // least 0 ms.
    if (!output.timed_out && limit &&
        !(*child)->wait_for(std::chrono::ceil<std::chrono::milliseconds>(std::max(
            deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())))) {
        // Both outputs closed but the child lives on past the limit.
        output.timed_out = true;
    }
    // The partial output is returned without setting exit_code once the child is ended.
    if (output.timed_out) {
        (void)end_child_process(**child, k_end_child_limit);
        return output;
    }
    auto status = (*child)->wait();
    if (!status) {
        return std::unexpected(status.error());
    }
    // code is empty for a child ended by a signal.
    output.exit_code = status->code;
    return output;
}

} // namespace tamri
