/*
 * Implements the selector set-and-read-back loop and its helpers. set_and_read_back reads what
 * sing-box serves (read_served) and compares it with the choice from `choose` (selector_mismatch).
 * It then sends only the differing selectors through put_outbound and reads again, until they
 * serve the choice, the work is replaced, or the tries or the time run out. Time limits come from
 * two places: time_left_ms bounds sends by the tries' deadline, while read_limit_ms and ms_until
 * let reads and sends run on to the answer deadline when one is set. The first error of each try
 * is kept and becomes last_error.
 */
#include "runtime/selector_read_back.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/url.h"
#include "runtime/control_api.h"
#include "runtime/selector_reading.h"

namespace tamri {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t k_selector_pause_ms = 300;
constexpr const char* k_control_timeout = "SINGBOX_CONTROL_TIMEOUT";
constexpr const char* k_sync_failed = "SINGBOX_SELECTOR_SYNC_FAILED";

// The time left until `deadline`, in milliseconds; none when less than `least_ms` is left.
std::optional<std::uint64_t> ms_until(Clock::time_point deadline,
                                      std::uint64_t least_ms = k_least_request_ms) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left is truncated to whole milliseconds: with least_ms 50, 49.9 ms left gives none
    // and 120 ms left gives 120.
    if (left.count() < static_cast<std::int64_t>(least_ms)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(left.count());
}

// A read's limit: its own, within what is left until the answers' deadline when there is one
// (a late answer is read back after the tries' time), else within the tries' time.
std::optional<std::uint64_t> read_limit_ms(const TryBudget& budget) {
    // Without an answer deadline, the tries' deadline applies. With one, the tries' deadline is
    // not consulted here, so a read can run past it, up to the answer deadline.
    if (!budget.answer_deadline) {
        return time_left_ms(budget);
    }
    const auto left = ms_until(*budget.answer_deadline);
    if (!left) {
        return std::nullopt;
    }
    return std::min<std::uint64_t>(k_control_selector_timeout_ms, *left);
}

AppError out_of_time() {
    return sync_failed("sing-box selectors were not read back in time", json::object());
}

// What sing-box serves now, read with what is left of the budget; none when it could not be
// read (the error goes into `failed` unless that holds one already) or no time is left.
std::optional<json> read_served(const App& app, const std::shared_ptr<HttpClient>& http,
                                const TryBudget& budget, std::optional<AppError>& failed) {
    const auto limit = read_limit_ms(budget);
    if (!limit) {
        return std::nullopt;
    }
    auto proxies = read_selector_choices(app, http, *limit);
    if (!proxies) {
        // Only the first error of a try is kept; later ones are dropped.
        if (!failed) {
            failed = std::move(proxies.error());
        }
        return std::nullopt;
    }
    return std::move(*proxies);
}

// The targets that `proxies` shows on another outbound; all of them when it is unknown.
std::vector<SelectorTarget> targets_to_send(const std::optional<json>& proxies,
                                            const std::vector<SelectorTarget>& targets) {
    // When the served state is unknown, every target is sent.
    if (!proxies) {
        return targets;
    }
    std::vector<SelectorTarget> differing;
    for (const auto& target : targets) {
        if (selector_now(*proxies, target.selector_tag) != target.outbound_tag) {
            differing.push_back(target);
        }
    }
    return differing;
}

} // namespace

AppError sync_failed(std::string message, json details) {
    return app_error(k_sync_failed, std::move(message), std::move(details));
}

json error_value(const AppError& error) {
    json value{{"code", error.code}, {"message", error.message}};
    if (error.details) {
        value["details"] = *error.details;
    }
    return value;
}

VoidResult put_outbound(const App& app, const std::shared_ptr<HttpClient>& http, const SelectorTarget& target,
                        std::uint64_t timeout_ms) {
    auto reply = fetch_control_endpoint(app, http, "PUT", "/proxies/" + form_urlencode(target.selector_tag),
                                        ControlTarget::path, json{{"name", target.outbound_tag}}, timeout_ms);
    if (!reply) {
        const AppError& failed = reply.error();
        // A failure without details stores null under "details".
        return fail(app_error(failed.code, failed.message,
                              json{{"details", failed.details.value_or(json(nullptr))},
                                   {"outboundTag", target.outbound_tag},
                                   {"selectorTag", target.selector_tag}}));
    }
    if (reply->status >= 200 && reply->status <= 299) {
        return {};
    }
    return fail(app_error("SINGBOX_SELECTOR_RESPONSE_ERROR", "sing-box selector update failed",
                          json{{"body", utf8_lossy(reply->body)},
                               {"outboundTag", target.outbound_tag},
                               {"selectorTag", target.selector_tag},
                               {"status", reply->status}}));
}

std::optional<std::uint64_t> time_left_ms(const TryBudget& budget, std::uint64_t least_ms) {
    // With no deadline, this always gives the full selector timeout, whatever least_ms is.
    if (!budget.deadline) {
        return k_control_selector_timeout_ms;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*budget.deadline - Clock::now());
    if (left.count() < static_cast<std::int64_t>(least_ms)) {
        return std::nullopt;
    }
    // Example: 1200 ms left gives 1200, when that is below the selector timeout; more time left
    // than the timeout gives the timeout.
    return std::min<std::uint64_t>(k_control_selector_timeout_ms, static_cast<std::uint64_t>(left.count()));
}

Result<ReadBack> set_and_read_back(const App& app, const std::shared_ptr<HttpClient>& http,
                                   const TryBudget& budget,
                                   const std::function<Result<SelectorChoice>()>& choose) {
    ReadBack result;
    // Checked before any request, so work that is already replaced sends nothing.
    if (budget.replaced()) {
        result.end = ReadBackEnd::replaced;
        return result;
    }
    std::optional<AppError> failed;
    std::optional<json> proxies = read_served(app, http, budget, failed);
    // Sends happen on tries 0 to max_tries-1, and the comparison on try max_tries is the last. So
    // max_tries 10 gives up to 10 send rounds and 11 comparisons.
    for (int tries = 0;; ++tries) {
        if (budget.replaced()) {
            result.end = ReadBackEnd::replaced;
            return result;
        }
        // choose runs on every try, so the choice may differ between tries; an error from choose
        // ends the call through TRY.
        result.choice = TRY(choose());
        const auto& all = result.choice.targets;
        // Without main_selectors, the first two targets are left out; choice_shown_by_selectors
        // reads these as selectorMain and selectorOther.
        const std::vector<SelectorTarget> targets(budget.main_selectors ? all.begin() : all.begin() + 2,
                                                  all.end());
        // Without an answer deadline, a single matching read is enough.
        if (proxies && budget.answer_deadline && !selector_mismatch(*proxies, targets)) {
            // Served once; served still a moment later, or what moved is sent again.
            sleep_ms(k_confirm_pause_ms);
            proxies = read_served(app, http, budget, failed);
        }
        if (proxies) {
            if (auto mismatch = selector_mismatch(*proxies, targets)) {
                if (!failed) {
                    failed = sync_failed("sing-box selector does not serve its target", *mismatch);
                }
            } else {
                result.end = ReadBackEnd::served;
                result.last_error.reset();
                return result;
            }
        }
        // When no error was recorded on this try, the time ran out before a read. failed is reset
        // afterwards, so each try reports only its own error.
        result.last_error = failed ? std::move(failed) : std::optional<AppError>(out_of_time());
        failed.reset();
        if (tries == budget.max_tries) {
            break;
        }
        // The pause comes only between send rounds, never before the first. When the pause plus
        // one request no longer fits before the deadline, the loop ends instead.
        if (tries > 0) {
            if (!time_left_ms(budget, k_selector_pause_ms + k_least_request_ms)) {
                break;
            }
            sleep_ms(k_selector_pause_ms);
        }
        for (const auto& target : targets_to_send(proxies, targets)) {
            const auto left = time_left_ms(budget);
            if (budget.replaced() || !left) {
                break;
            }
            // With an answer deadline, a send may wait until that deadline, even beyond the
            // selector timeout; otherwise it takes the tries' limit.
            const auto limit = budget.answer_deadline ? ms_until(*budget.answer_deadline) : left;
            if (!limit) {
                break;
            }
            // A tag is recorded once, before its request, so `sent` lists it even when the reply
            // is lost.
            if (std::find(result.sent.begin(), result.sent.end(), target.selector_tag) == result.sent.end()) {
                result.sent.push_back(target.selector_tag);
            }
            auto switched = put_outbound(app, http, target, *limit);
            if (!switched && budget.answer_deadline && switched.error().code == k_control_timeout) {
                // Held open to the end: sing-box may still apply it, and nothing read now says
                // what it will serve.
                result.end = ReadBackEnd::unanswered;
                result.last_error = std::move(switched.error());
                return result;
            }
            // Other send failures do not stop the round: the remaining selectors are still sent,
            // and the read-back decides the outcome.
            if (!switched && !failed) {
                failed = std::move(switched.error());
            }
        }
        if (budget.replaced()) {
            result.end = ReadBackEnd::replaced;
            return result;
        }
        // This read is compared at the top of the next try.
        proxies = read_served(app, http, budget, failed);
    }
    // Reached only through a break, which always comes after last_error was set for that try.
    result.end = ReadBackEnd::failed;
    return result;
}

VoidResult select_outbound(const App& app, const std::shared_ptr<HttpClient>& http,
                           const std::string& selector_tag, const std::string& outbound_tag) {
    return put_outbound(app, http, SelectorTarget{selector_tag, outbound_tag}, k_control_selector_timeout_ms);
}

} // namespace tamri
