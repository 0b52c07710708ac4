#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
// The selectors' modules below the switch, gathered here for the callers: what the selectors are
// to serve, which runtime is current, the start's proof and the monitor's question.
#include "runtime/runtime_generation.h"
#include "runtime/selector_monitor.h"
#include "runtime/selector_read_back.h"
#include "runtime/selector_start_sync.h"
#include "runtime/selector_targets.h"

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
// running configuration's file, so that a client adopting the runtime takes up what it serves.
// Task threads only, except spawn_apply_selectors_after_start (any thread).
namespace tamri {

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

// After a start of a runtime that is not set before "connected" (the privileged branches): a
// background task bound to that runtime, which waits for the control API, then sets and reads
// back the selectors up to ten times 300 ms apart, and logs a warning when the API never came
// up or the tenth try failed. It ends without a switch once a stop or a later start has taken the
// runtime's place. Returns at once; any thread.
void spawn_apply_selectors_after_start(App app, std::shared_ptr<HttpClient> http);

} // namespace tamri
