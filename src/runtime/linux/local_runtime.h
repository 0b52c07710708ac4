#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/child_process.h"
#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "runtime/linux/tun_watch.h"
#include "runtime/start_inputs.h"

// sing-box as a child process of the client on Linux: its start with the output logged, its
// stop, the exit monitor and the status sync. Everything blocks its task thread (waits are
// short polls and sleeps); call it on a task, never on the GUI thread, and never while holding
// a lock (the lock order, with what the report mutex and the child records guard:
// runtime_operation.h).
//
// sing-box writes its output to two files in the runtime folder, not to pipes of the client,
// so that it keeps running when the client crashes; the next client adopts it through its
// runtime record (runtime_record.h) and watches it like its own child.
namespace tamri {

// sing-box's standard output and standard error, beside "config.json".
inline constexpr const char* k_runtime_stdout_log = "runtime-stdout.log";
inline constexpr const char* k_runtime_stderr_log = "runtime-stderr.log";
// A followed log file that has grown beyond this is emptied once it has been read. A runtime's
// log file that is not the client's alone (a second hard link, another owner, not a regular
// file) is replaced by a new one at the start, never written through.
inline constexpr std::uint64_t k_runtime_log_cap = 4 * 1024 * 1024;

// Follows one output file of sing-box from `offset` on a detached thread, logging each
// non-blank line as "[sing-box][LABEL] line" (warning for "stderr", info otherwise), until the
// process of `pidfd` has ended and the file has been read to its end. Lines are cut into pieces
// of at most k_stream_line_cap bytes, cleaned and limited as output_limiter.h says (repeats
// counted, at most k_output_lines_per_second a second, the counts logged as lines of the same
// stream). A file with a second link or another owner is never emptied. Fails only when the
// thread cannot be started (the reason).
std::expected<void, std::string> spawn_runtime_log_follower(std::filesystem::path log, std::string label,
                                                            UniqueFd pidfd, std::uint64_t offset);
inline constexpr std::size_t k_stream_line_cap = 64 * 1024;

// Waits until every log follower has finished; tests wait for them before they stop capturing
// the log.
bool wait_for_stream_loggers(std::chrono::milliseconds limit);

// Launches sing-box ("run", "-c", CONFIG) and records it beside the configuration at once, waits
// until its control API answers and its TUN link is up (noting the link in the record), sets its
// selectors to the running configuration's targets and reads them back, marks the runtime
// connected, stores the child and starts its monitor. A record that cannot be written, no TUN
// link by the time the control API answers, or a link lost before "connected" fail the start;
// every failure ends the child and removes its record. With `binary_file`, the file open on it
// is started (SpawnRequest::program_file), `binary` only its name. The selectors get the choice
// of `inputs`, what the start loaded (sync_selectors_for_start).
VoidResult start_local_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                               const std::string& profile_id, const std::filesystem::path& binary,
                               const std::filesystem::path& config, int binary_file = -1,
                               const RuntimeStartInputs* inputs = nullptr);

// The report mutex (its place in the lock order: runtime_operation.h).
std::mutex& runtime_report_mutex();

// Stores a started runtime with its TUN link and shows "connected", both under the report
// mutex; a runtime stored before is ended. Fails only when the child record cannot be locked.
VoidResult store_started_local_runtime(App& app, const std::shared_ptr<ChildProcess>& child,
                                       const std::optional<TunLink>& tun_link = std::nullopt);

// Keeps the TUN link of the stored runtime and whether it serves the running choice.
void note_runtime_tunnel(BridgeState& state, const std::optional<TunLink>& tun_link, bool serving);

// Whether the stored runtime was seen serving the running choice through its TUN link (an
// adopted one only after a read-back); with the link it serves through.
bool stored_runtime_serving(BridgeState& state);
std::optional<TunLink> stored_runtime_tun_link(BridgeState& state);
// After a read-back of the stored runtime's selectors (the start's adoption).
void mark_stored_runtime_serving(BridgeState& state);

// Whether GET /proxies shows the adopted runtime's main selectors on the choice of the running
// configuration kept beside "config.json" ("config-choices.json"). Reads only; no switch.
bool adopted_runtime_serves_recorded_choice(App& app, const std::shared_ptr<HttpClient>& http);

// When nothing is stored: adopts the sing-box that an earlier run of this client left running
// and that its record names, follows its output files and starts its monitor on the TUN link
// the record names. No status change: it counts as "connected" only once its link is up and
// its selectors are read back (stored_runtime_serving). Gives whether a runtime was adopted now.
bool adopt_recorded_local_runtime(App& app);

// Whether the stored child (own or adopted) runs.
bool is_local_runtime_process_running(BridgeState& state);

// Ends the stored runtime whose traffic left the tunnel, outside the guard: takes it out (so
// its monitor does not report its end again) and stores "error" with `detail`, both under the
// report mutex, then ends it through end_child_process and removes its record.
void end_lost_local_runtime(App& app, const std::string& detail);

// Takes the stored child (and one still being launched) out and ends it through
// end_child_process, up to 7 s in all for each.
VoidResult force_stop_local_runtime(App& app);

// The stop: ends the stored child, adopting first one that an earlier run of this client left
// behind; fails with "VPN_STOP_FAILED" when a runtime still answers afterwards.
Result<json> stop_local_runtime(App& app, const std::shared_ptr<HttpClient>& http);

// Watches one stored child through its pidfd, and its tunnel through `watch` (none: the end
// only). An end that no stop of the client asked for is "error", whatever its code; a lost TUN
// link or route while no stop was asked for is "error" with the loss's detail, and the monitor
// then ends the runtime itself (its end is not reported again).
void spawn_local_runtime_monitor(App& app, const std::shared_ptr<ChildProcess>& child,
                                 std::shared_ptr<TunnelWatch> watch = nullptr);

// Tests only: runs on the exit monitor after it has taken its ended child and before it reports.
void set_runtime_monitor_hook_for_testing(std::function<void()> hook);

// Reconciles the status with the stored child: "connected" only while it runs, its TUN link is
// up and it serves the running choice (an adopted one is read back first; until it serves, the
// status stays as it is). A child that a start is still launching is the start's to report.
Result<json> sync_local_runtime_status(App& app, const std::shared_ptr<HttpClient>& http);

} // namespace tamri
