#pragma once

#include <cstdint>
#include <memory>

#include "common/http_client.h"
#include "lib/kernel/app.h"

// The monitor's question to a running sing-box, and the re-send of a selector that moved off
// the running choice. Task threads only (the monitor's): it asks sing-box and blocks.
namespace tamri {

// How the monitor's question to a running sing-box ended.
enum class RuntimeAnswer {
    unanswered, // no answer within the limit
    answered,   // an answer, but a switch runs, or the selectors do not serve the served choice yet
    serving,    // an answer, and the selectors serve the choice of the running configuration
};

// The monitor's periodic question to the current runtime: what its selectors serve ("GET
// /proxies" within `timeout_ms`). While no switch runs, they are read twice, a moment apart,
// and a selector that moved off the choice the running configuration serves is sent it again
// and read back (within a switch's budget).
RuntimeAnswer ask_runtime_selectors(App& app, const std::shared_ptr<HttpClient>& http,
                                    std::uint64_t timeout_ms);

} // namespace tamri
