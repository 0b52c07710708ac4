#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "common/child_process.h"
#include "common/error.h"
#include "common/http_client.h"
#include "lib/app.h"

// sing-box as a child process of the client on Linux: its start with the output logged, its
// stop, the exit monitor and the status sync. Everything blocks its task thread (waits are
// short polls and sleeps); call it on a task, never on the GUI thread, and never while holding
// a lock. The child record (BridgeState::vpn_process) is locked only for a look, a take or a
// swap; kills, waits, status changes and logging happen after it is released.
namespace tamri {

// Logs each non-blank line of one output pipe of sing-box as "[sing-box][LABEL] line" (warning
// for "stderr", info otherwise) on a detached thread that reads the pipe to its end. Lines are
// decoded lossily and cut into pieces of at most k_stream_line_cap bytes. Fails only when the
// thread cannot be started (the reason).
std::expected<void, std::string> spawn_stream_logger(UniqueFd pipe, std::string label);
inline constexpr std::size_t k_stream_line_cap = 64 * 1024;

// Stream loggers that have not reached the end of their pipe yet; tests wait for them before
// they stop capturing the log.
int running_stream_logger_count();
bool wait_for_stream_loggers(std::chrono::milliseconds limit);

// Launches sing-box ("run", "-c", CONFIG), waits until its control API answers, sets its
// selectors to the running configuration's targets and reads them back, marks the runtime
// connected, stores the child, records it beside the configuration and starts its exit
// monitor.
VoidResult start_local_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                               const std::string& profile_id, const std::filesystem::path& binary,
                               const std::filesystem::path& config);

// Whether the stored child runs.
bool is_local_runtime_process_running(BridgeState& state);

// Takes the stored child (and one still being launched) out and kills it, polling up to 7 s
// for its end.
VoidResult force_stop_local_runtime(App& app);

// The stop: ends the stored child, or else a child of an earlier run of this client that its
// record names; fails with "VPN_STOP_FAILED" when a runtime still answers afterwards.
Result<json> stop_local_runtime(App& app, const std::shared_ptr<HttpClient>& http);

// Watches one started child every 500 ms and reports its end.
void spawn_local_runtime_monitor(App& app, unsigned pid);

// Reconciles the status with the stored child and the control API.
Result<json> sync_local_runtime_status(App& app, const std::shared_ptr<HttpClient>& http);

} // namespace tamri
