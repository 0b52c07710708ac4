/*
 * Checks, for the monitor, that the selectors of the current sing-box still serve the choice its
 * running configuration recorded, and sends that choice again through set_and_read_back when they
 * do not. The runtime generation and the newest switch number are taken at entry. A running
 * switch, a newer switch or a new runtime since then makes the result plain `answered`, so the
 * monitor does not work against a switch. A first read that matches is confirmed by a second one
 * after k_confirm_pause_ms.
 */
#include "runtime/selector_monitor.h"

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "common/json_util.h"
#include "common/logging.h"
#include "runtime/control_api.h"
#include "runtime/runtime_generation.h"
#include "runtime/selector_read_back.h"
#include "runtime/selector_reading.h"

namespace tamri {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

RuntimeAnswer ask_runtime_selectors(App& app, const std::shared_ptr<HttpClient>& http,
                                    std::uint64_t timeout_ms) {
    // Captured once: switching() compares the later values with these.
    const std::uint64_t generation = app.state.runtime_generation.load();
    const std::uint64_t newest = newest_switch().load();
    const auto switching = [&] {
        return running_switches().load() > 0 || newest_switch().load() != newest ||
               !runtime_is_current(app.state, generation);
    };
    const auto read = [&]() -> std::optional<json> {
        auto proxies = read_selector_choices(app, http, timeout_ms);
        if (!proxies) {
            return std::nullopt;
        }
        return std::move(*proxies);
    };
    auto proxies = read_selector_choices(app, http, timeout_ms);
    // SINGBOX_SELECTOR_RESPONSE_ERROR means sing-box replied, but with something unreadable; any
    // other error, such as a transport failure or a timeout, means no reply.
    if (!proxies) {
        // A reply it cannot read is still an answer.
        return proxies.error().code == "SINGBOX_SELECTOR_RESPONSE_ERROR" ? RuntimeAnswer::answered
                                                                         : RuntimeAnswer::unanswered;
    }
    const std::optional<RunningConfiguration> running = current_running_configuration(app.state, generation);
    if (!running || switching()) {
        return RuntimeAnswer::answered;
    }
    const SelectorChoice served = running_choice(*running);
    const std::vector<SelectorTarget> targets(served.targets.begin(), served.targets.end());
    std::optional<json> shown = std::move(*proxies);
    // A mismatch on the first read skips the second read and goes straight to the re-send check,
    // using that first read.
    if (!selector_mismatch(*shown, targets)) {
        sleep_ms(k_confirm_pause_ms);
        shown = read();
        if (!shown) {
            return RuntimeAnswer::answered;
        }
    }
    if (switching()) {
        return RuntimeAnswer::answered;
    }
    const auto moved = selector_mismatch(*shown, targets);
    if (!moved) {
        return RuntimeAnswer::serving;
    }
    core_logger()->warn("[sing-box] A selector moved off the running choice: {}; sending it again",
                        dump_compact(*moved));
    // Tries are effectively unbounded: only the switch budget and switching() end them. Because
    // answer_deadline equals the deadline, a sent request is waited for until that same end.
    TryBudget tries;
    tries.max_tries = std::numeric_limits<int>::max();
    tries.deadline = Clock::now() + k_switch_budget;
    tries.answer_deadline = tries.deadline;
    tries.replaced = switching;
    // choose never fails and gives the same served choice on each try.
    auto set = set_and_read_back(app, http, tries, [&served] { return Result<SelectorChoice>(served); });
    if (!set || set->end != ReadBackEnd::served) {
        core_logger()->warn("[sing-box] The selectors were not brought back to the running choice: {}",
                            set && set->last_error ? debug_form(*set->last_error) : std::string("replaced"));
        // Only an unanswered re-send reports unanswered; a failed or replaced re-send still counts
        // as answered.
        return set && set->end == ReadBackEnd::unanswered ? RuntimeAnswer::unanswered
                                                          : RuntimeAnswer::answered;
    }
    return RuntimeAnswer::serving;
}

} // namespace tamri
