#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/settings.h"
#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "lib/kernel/running_config.h"
#include "runtime/start_inputs.h"

// Switching the four selectors of a running sing-box ("selectorMain", "selectorOther",
// "selectorAD", "selectorPrivacy") to the user's current mode, node and blocking choices,
// without a restart. The running configuration (what the running sing-box was rendered for)
// decides: a stored choice that it cannot serve (another plan, a node it does not hold, a plan
// left without usable nodes, smart mode without a node in its "auto" group) leaves the main
// selectors on what they serve, and where the mode names a node, "direct" never takes its
// place. A switch needs no sign-in: the tunnel outlives a sign-out, and its selectors still
// follow the stored choice. No lock is held while the store is read or sing-box is asked (the
// lock order: runtime_operation.h). A switch is proven like a start: what the selectors serve is read first
// with "GET /proxies", those that differ are sent, then read back, retried for a few seconds; a newer switch
// (or a later start, or a stop) ends an older one's tries. What is read back is kept, in memory and in the
// running configuration's file, so that a client adopting the runtime takes up what it serves. Task threads
// only.
namespace tamri {

using json = nlohmann::json;

struct SelectorTarget {
    std::string selector_tag;
    std::string outbound_tag;

    bool operator==(const SelectorTarget&) const = default;
};

using SelectorTargets = std::array<SelectorTarget, 4>;

// What the selectors are to serve.
struct SelectorChoice {
    // Whether the running configuration serves the stored plan, node and mode; when it does
    // not, the main selectors keep what the running configuration serves.
    bool served = false;
    // The mode and node of the main targets.
    ConnectionMode mode_key = ConnectionMode::smart;
    std::optional<std::string> node;
    // Always in the order main, other, ad-block, privacy.
    SelectorTargets targets;

    bool operator==(const SelectorChoice&) const = default;
};

// The targets that a runtime of `running` serves: its mode, node and blocking choices. Pure.
SelectorTargets served_selector_targets(const RunningConfiguration& running);

// The targets for the stored choices on a runtime rendered as `running`: the stored plan (none
// stands for the one it runs), the stored node among those it holds, and the mode. Pure.
SelectorChoice resolve_runtime_selector_targets(const RunningConfiguration& running, const Settings& settings,
                                                const UserSelection& selection);

// PUT "/proxies/<selector>" {"name": outbound} within 2500 ms. A transport failure keeps its
// code and message with {"details","outboundTag","selectorTag"}; a status outside 200-299 is
// "SINGBOX_SELECTOR_RESPONSE_ERROR" {"body","outboundTag","selectorTag","status"}.
VoidResult select_outbound(const App& app, const std::shared_ptr<HttpClient>& http,
                           const std::string& selector_tag, const std::string& outbound_tag);

// The runtime's running configuration while the runtime of `generation` is the current one
// and active; none otherwise.
std::optional<RunningConfiguration> current_running_configuration(BridgeState& state,
                                                                  std::uint64_t generation);

// Starts a new runtime generation (a fresh start or an adoption) and gives its number; work
// bound to an earlier generation ends at its next step.
std::uint64_t begin_runtime_generation(BridgeState& state);

// Keeps `running` as the configuration of the runtime of `generation`.
void keep_running_configuration(BridgeState& state, RunningConfiguration running, std::uint64_t generation);

// Before a start stores "connected": sets the four selectors to the running configuration's
// targets and reads them back (GET "/proxies"), up to ten tries 300 ms apart, each try sending
// those that do not serve their target yet. Without a running configuration for the generation (an adopted
// runtime), the one beside `config_path` is taken, and where the stored choice cannot be served, the choice
// that the selectors show is kept when the configuration serves it. What is read back is
// written to the running configuration's file. Fails with "SINGBOX_SELECTOR_SYNC_FAILED" when
// they never match, and with the same code when a later start or a quit takes the runtime's
// place. The stored choice is `start_inputs`, what the start loaded, or without them (an
// adopted runtime) what the store holds at the first try, read once for every try.
VoidResult sync_selectors_for_start(App& app, const std::shared_ptr<HttpClient>& http,
                                    const std::filesystem::path& config_path, std::uint64_t generation,
                                    const RuntimeStartInputs* start_inputs = nullptr);

// Ends the runtime whose selectors serve no known choice, "error" with `detail` first, with no
// second report of its end: the platform's RuntimePlatform::end_runtime_not_serving, handed in
// by the caller so that the switch never reaches up for the platform.
using RuntimeNotServingEnd = std::function<void(App& app, const std::string& detail)>;

// How a selector apply ended.
enum class SelectorApply {
    skipped,     // no active runtime, or it or this switch was replaced meanwhile: nothing more sent
    applied,     // the four selectors serve the stored choices
    not_served,  // the running configuration cannot serve the stored plan, node or mode: the main
                 // selectors keep what they serve; the rest waits for the next start
    rolled_back, // the switch was not read back in time: the selectors serve the last served
                 // choice again, and the stored one waits for the next start
};

// Switches the selectors of a running sing-box to the stored mode, node and blocking
// choices, as far as the running configuration serves them; where the mode names a node,
// "direct" never takes its place. What they serve is read first ("GET /proxies"); those that
// differ are sent and read back, again for up to 10 s until they serve the choice, each request
// within its own limit; a newer switch ends the tries of an older one. A switch that still
// fails sets the selectors back on the last served choice and reads them back (rolled_back,
// with a warning). When that fails too, the status becomes "error" ("sing-box selectors do not
// serve the running choice"), the runtime is ended through `end_not_serving`, and that error is
// returned. A store error is returned with nothing sent. `reason` names the trigger in log
// lines: "vpn:start", "tray:mode", "tray:node", "selection:set", "settings:set". A request sent
// is waited for until sing-box answers or closes it, through the switch's budget and the
// roll-back's: one still unanswered then ends the runtime as above. A choice counts as served
// once every request sent has its answer and two reads a moment apart show it. Blocks its task
// thread (about 30 s at most). The callers above take it over the platform this build runs on
// (apply_selectors_from_state, runtime_operation.h).
Result<SelectorApply> apply_selectors_for_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                                                  const std::string& reason,
                                                  const RuntimeNotServingEnd& end_not_serving);

// How the monitor's question to a running sing-box ended.
enum class RuntimeAnswer {
    unanswered, // no answer within the limit
    answered,   // an answer, but a switch runs, or the selectors do not serve the served choice yet
    serving,    // an answer, and the selectors serve the choice of the running configuration
};

// The monitor's periodic question to the current runtime: what its selectors serve ("GET
// /proxies" within `timeout_ms`). While no switch runs, they are read twice, a moment apart,
// and a selector that moved off the choice the running configuration serves is sent it again
// and read back (within a switch's budget). Task threads only.
RuntimeAnswer ask_runtime_selectors(App& app, const std::shared_ptr<HttpClient>& http,
                                    std::uint64_t timeout_ms);

// After a start of a runtime that is not set before "connected" (the privileged branches): a
// background task bound to that runtime, which waits for the control API, then sets and reads
// back the selectors up to ten times 300 ms apart, and logs a warning when the API never came
// up or the tenth try failed. It ends without a switch once a stop or a later start has taken the
// runtime's place. Returns at once; any thread.
void spawn_apply_selectors_after_start(App app, std::shared_ptr<HttpClient> http);

} // namespace tamri
