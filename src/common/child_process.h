#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

// Child processes of the client (sing-box, the capability commands). A child is spawned by
// path (no search of PATH) or from a file the caller holds open, with its arguments and
// environment built in the parent, standard input from the null device and each output either
// inherited or a new pipe. No descriptor of the client other than 0, 1 and 2 reaches it
// (a script started from an open file keeps that one), whatever other threads open meanwhile.
// The child is held by a pidfd, so a signal can never reach a process that merely reuses its
// pid, and only this child's own pid is ever reaped.
namespace tamri {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const { return code && *code == 0; }
};

// `file`: the output goes to a descriptor the caller opened (SpawnRequest's *_file), which the
// child keeps however long it outlives the client.
enum class ChildOutput { inherit, pipe, file };

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> args; // after the program itself
    // The whole environment ("NAME=value"); none inherits this process's.
    std::optional<std::vector<std::string>> environment;
    ChildOutput standard_output = ChildOutput::pipe;
    ChildOutput standard_error = ChildOutput::pipe;
    int standard_output_file = -1;
    int standard_error_file = -1;
    // When valid, the child runs the file this descriptor is open on, whatever `program` names
    // by then (`program` is only its name, argv[0]). The descriptor should be close-on-exec: an
    // executable never receives it. A script ("#!") cannot be run otherwise than by handing its
    // interpreter the descriptor, so a script alone keeps it open across the exec.
    int program_file = -1;
};

// One spawned child. Every member may be called from any thread.
class ChildProcess {
public:
    // Starts the child; a failure to start it (the program missing or not executable
    // included) is the operating system's error.
    static std::expected<std::unique_ptr<ChildProcess>, std::error_code> spawn(const SpawnRequest& request);

    // A process that is not a child of this client (one an earlier run of it started), held
    // through a pidfd opened for it. Its end is seen when the pidfd turns readable; its exit
    // status cannot be read, so it ends with neither code nor signal. It is never reaped here.
    static std::unique_ptr<ChildProcess> adopt(unsigned pid, UniqueFd pidfd);

    // A child that was never reaped is reaped by a background thread once it ends, so that
    // dropping a handle never leaves a zombie. No signal is sent.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    unsigned pid() const { return m_pid; }
    bool adopted() const { return m_adopted; }

    // A second descriptor of the pidfd (invalid when none can be made), for a watch that polls
    // it while this handle may go away.
    UniqueFd duplicate_process_fd();

    // The read ends of the output pipes; each can be taken once (invalid afterwards or when
    // the output was inherited).
    UniqueFd take_stdout();
    UniqueFd take_stderr();

    // Without blocking: none while it runs, else its exit status (collected once and kept, so
    // later questions give the same answer).
    std::expected<std::optional<ExitStatus>, std::error_code> try_wait();

    // Blocks until the child has ended.
    std::expected<ExitStatus, std::error_code> wait();

    // Blocks up to `limit` for the end; gives whether it has ended (a failed question counts
    // as ended, as try_wait reports it).
    bool wait_for(std::chrono::milliseconds limit);

    // SIGKILL through the pidfd; a no-op once the exit status has been collected.
    std::error_code kill();
    // SIGTERM the same way: the child's chance to undo what it set up.
    std::error_code terminate();

private:
    ChildProcess(unsigned pid, UniqueFd pidfd, UniqueFd out, UniqueFd err)
        : m_pid(pid), m_pidfd(std::move(pidfd)), m_stdout(std::move(out)), m_stderr(std::move(err)) {}
    std::expected<std::optional<ExitStatus>, std::error_code> wait_locked(bool block);
    std::error_code signal_locked(int signal_number);

    unsigned m_pid;
    bool m_adopted = false;
    std::mutex m_mutex;
    UniqueFd m_pidfd;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
    std::optional<ExitStatus> m_status;
};

// Runs a program to its end with both outputs captured in full (read together, so a child
// that fills one pipe while the other is read never stalls). With a `limit`, a child still
// running when it passes gets SIGTERM, then SIGKILL after k_terminate_grace, and the output
// says `timed_out` with what it had written; without one, it may run for ever.
std::expected<ProcessOutput, std::error_code>
run_to_completion(const std::filesystem::path& program, const std::vector<std::string>& args,
                  std::optional<std::chrono::milliseconds> limit = std::nullopt);

// A pidfd for any process (none when it is gone), and a signal sent through one: the signal can
// only reach the process the descriptor was opened for.
UniqueFd open_process_fd(unsigned pid);
std::error_code signal_through_process_fd(int pidfd, int signal_number);

// How long an ending child is given after SIGTERM before SIGKILL follows.
inline constexpr std::chrono::milliseconds k_terminate_grace{1000};

// How long ending a child may take in all.
inline constexpr std::chrono::milliseconds k_end_child_limit{7000};

// The one way a child is ended: SIGTERM, so that it can undo what it set up (sing-box removes
// its routing rules), SIGKILL when it is still there after k_terminate_grace, then a wait for
// its end up to `limit` in all. Gives whether it ended; failures of each step are ignored. A
// child that outlives the limit is reaped when its handle goes.
bool end_child_process(ChildProcess& child, std::chrono::milliseconds limit = k_end_child_limit);

} // namespace tamri
