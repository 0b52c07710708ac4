#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "account/settings.h"
#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "runtime/start_inputs.h"
#include "singbox/downloads.h"
#include "singbox/start_preparation.h"

// The steps of the VPN runtime that differ between platforms. The guarded operation, the
// toggle resolution and the start decision (runtime_operation.h) are written once over this
// interface; each platform supplies how it finds what runs, starts, stops and reads the status.
// Each platform lives in a folder of its own (linux/, macos/, windows/), and one file picks the
// one this build runs on (default_platform.h). Every member blocks its task thread: call them on
// a task, never on the GUI thread.
namespace tamri {

// Takes up what a start's preparation rendered, before the runtime is launched: keeps the
// running configuration for the runtime of `generation`, and when the render took the
// default node because the selection names none of the plan, stores it as the selection's
// node and announces the change, so the page and the tray show the node that runs.
void take_up_prepared_configuration(App& app, const RuntimeConfigBuildResult& config,
                                    std::uint64_t generation);

// Prepares the runtime files of a start (templates, executable, configuration).
using RuntimeFilesPreparer =
    std::function<Result<PreparedRuntimeStart>(App&, const HttpClient&, const RuntimeStartInputs&)>;

// The start preparation itself, with the default download limits.
RuntimeFilesPreparer default_runtime_files_preparer();

// A file that a privileged runtime copies, checks and runs, with the SHA-256 it must have.
struct VerifiedFile {
    std::filesystem::path source;
    std::string sha256;
};

// The executable and configuration of a privileged start (root's on macOS, the VPN
// service's on Windows), with the digests that the privileged side checks its copies against.
struct VerifiedStartFiles {
    VerifiedFile binary;
    VerifiedFile config;
};

// The files of a start from its preparation: the executable with its published digest (the
// preparation checked it already) and the configuration with the SHA-256 of its text as
// rendered, never read back from the file, which the user could have swapped since.
using StartFilesSource =
    std::function<Result<VerifiedStartFiles>(App&, const RuntimeStartInputs&, const PreparedRuntimeStart&)>;
StartFilesSource default_start_files_source();

// SHA-256 of a text, lower-case hex.
std::string sha256_hex(std::string_view text);

// What the start decision finds before it starts anything.
enum class ExistingRuntime {
    none,         // nothing runs
    own_ready,    // the runtime this client started answers: reuse it
    own_unusable, // this client's runtime runs but does not answer: end it and start afresh
    reachable,    // a runtime that this client did not start (an earlier run did) answers: adopt it
    taken_over,   // the platform took over a running runtime and stored its status already
    port_taken,   // another program holds the control port: a start cannot succeed
};

// What a toggle does.
enum class ToggleAction { start, stop };

class RuntimePlatform {
public:
    virtual ~RuntimePlatform() = default;

    // What a platform keeps for one runtime operation, on the operation's thread, from its
    // first step to its last: what the steps would otherwise each look up again.
    struct OperationKeep {
        virtual ~OperationKeep() = default;
    };
    // Taken at the start of each operation and dropped at its end; by default nothing.
    virtual std::unique_ptr<OperationKeep> keep_for_operation() { return nullptr; }

    virtual ExistingRuntime find_existing_runtime(App& app, const std::shared_ptr<HttpClient>& http) = 0;
    // Brings a runtime that find_existing_runtime found `reachable` in line with the stored
    // choices before it counts as connected: its selectors are set and read back for the
    // runtime of `generation` (sync_selectors_for_start), and on success the platform holds it
    // as serving. A failure leaves the status to the start decision, which shows it as "error".
    virtual VoidResult sync_adopted_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                                            std::uint64_t generation) = 0;
    // Ends this client's runtime that does not answer (before a restart).
    virtual VoidResult end_unusable_runtime(App& app) = 0;
    // The toggle's question: whether a runtime runs that the toggle should stop.
    virtual bool runtime_running(App& app, const std::shared_ptr<HttpClient>& http) = 0;
    // The toggle's resolution, logged. By default a running runtime (runtime_running) is shown
    // as connected and stopped; a platform that reads the runtime's own status overrides it.
    virtual ToggleAction resolve_toggle(App& app, const std::shared_ptr<HttpClient>& http);
    // Prepares the files and starts the runtime; on success the status is "connected".
    virtual VoidResult start_inner(App& app, const std::shared_ptr<HttpClient>& http,
                                   const RuntimeStartInputs& inputs) = 0;
    // Stops what this client started (the stop, and the clean-up after a failed start);
    // gives the status object.
    virtual Result<json> stop_inner(App& app, const std::shared_ptr<HttpClient>& http) = 0;
    // Reconciles the stored status with what runs; gives the status object.
    virtual Result<json> sync_status(App& app, const std::shared_ptr<HttpClient>& http) = 0;
    // Ends a runtime that is still being launched or is stored, without a status change;
    // the exit's last resort when a stop was refused.
    virtual void end_runtime_at_exit(App& app) = 0;
    // Ends the runtime whose traffic no longer goes through the tunnel (its selectors serve no
    // known choice): "error" with `detail` first, then the end, not reported a second time. By
    // default the status and end_runtime_at_exit.
    virtual void end_runtime_not_serving(App& app, const std::string& detail);
};

// Checks the prepared executable against its published digest once more, right before the
// capability grant; a mismatch is "SINGBOX_BINARY_DOWNLOAD_FAILED". With `fd`, the file open on
// it is checked (`binary` names it), else the file at `binary`.
VoidResult verify_runtime_binary_before_grant(const App& app, const std::filesystem::path& binary,
                                              int fd = -1);

} // namespace tamri
