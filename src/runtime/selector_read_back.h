#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "runtime/selector_targets.h"

// Sending a choice to the selectors of a running sing-box ("PUT /proxies/NAME") and proving it
// with the read-back ("GET /proxies"), within a budget of tries and time. The requests block:
// task threads only; time_left_ms, sync_failed and error_value are pure: any thread.
namespace tamri {

using json = nlohmann::json;

inline constexpr int k_selector_tries = 10;
// How long a switch keeps setting and reading back its choice, and then again the way back to
// the last served one. Each request keeps its own limit inside it: a control API that answers
// slowly makes a switch slow, not a failure.
inline constexpr std::chrono::milliseconds k_switch_budget{10000};
// No request is begun with less time than this left.
inline constexpr std::uint64_t k_least_request_ms = 50;
// Between the two reads that prove a choice served: a request that sing-box took before the
// first read but applies after it shows in the second.
inline constexpr std::uint64_t k_confirm_pause_ms = 200;

// How one choice is set and read back.
struct TryBudget {
    int max_tries = k_selector_tries;
    // None: each request has its own time limit only.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A selector request that was sent is waited for until this time, not abandoned at its own
    // limit: sing-box applies a request it took, however late, and a request given up on would
    // change the selectors after their read-back. None: each request's own limit.
    std::optional<std::chrono::steady_clock::time_point> answer_deadline;
    // Whether the main selectors are set and read back; not while the runtime's configuration
    // is unknown (only a running configuration can tell which node they may name).
    bool main_selectors = true;
    // True once a later start, a stop or a newer switch has taken over.
    std::function<bool()> replaced;
};

// `unanswered`: a request sent got no answer by the answer deadline, so what sing-box will
// serve is unknown.
enum class ReadBackEnd { served, replaced, failed, unanswered };

struct ReadBack {
    ReadBackEnd end = ReadBackEnd::failed;
    // What the last try set.
    SelectorChoice choice;
    std::optional<AppError> last_error;
    // The selectors sent another outbound, whether or not their reply came.
    std::vector<std::string> sent;
};

// "SINGBOX_SELECTOR_SYNC_FAILED" with `message` and `details`.
AppError sync_failed(std::string message, json details);

// An error as {"code","message"} with its "details" when it has them.
json error_value(const AppError& error);

// The time limit of the next request: its own, or what is left of the budget; none when
// less than `least_ms` is left.
std::optional<std::uint64_t> time_left_ms(const TryBudget& budget,
                                          std::uint64_t least_ms = k_least_request_ms);

// Sends `target` within `timeout_ms`, with the errors of select_outbound.
VoidResult put_outbound(const App& app, const std::shared_ptr<HttpClient>& http, const SelectorTarget& target,
                        std::uint64_t timeout_ms);

// PUT "/proxies/<selector>" {"name": outbound} within 2500 ms. A transport failure keeps its
// code and message with {"details","outboundTag","selectorTag"}; a status outside 200-299 is
// "SINGBOX_SELECTOR_RESPONSE_ERROR" {"body","outboundTag","selectorTag","status"}.
VoidResult select_outbound(const App& app, const std::shared_ptr<HttpClient>& http,
                           const std::string& selector_tag, const std::string& outbound_tag);

// Brings the selectors to the choice that `choose` gives for each try and reads them back
// with "GET /proxies", until they serve it, the tries or the time are used up, or another
// start, stop or switch takes over. What sing-box serves is read first, and each try sends
// only the selectors that do not serve their target yet: a slow control API then costs one
// request per selector that changes. Each of them is sent whatever the reply to the one
// before: sing-box may apply a switch whose reply was lost (a frozen sing-box answers later,
// from its queue), and the read-back, not the reply, says what is served. With an answer
// deadline, a choice counts as served once two reads a moment apart show it, and a request that
// is still unanswered at that deadline ends the tries (unanswered). Fails only with the error
// of `choose`.
Result<ReadBack> set_and_read_back(const App& app, const std::shared_ptr<HttpClient>& http,
                                   const TryBudget& budget,
                                   const std::function<Result<SelectorChoice>()>& choose);

} // namespace tamri
