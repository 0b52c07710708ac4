#include "runtime/selector_switch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "account/login_state.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/tasks.h"
#include "common/text.h"
#include "common/url.h"
#include "common/value_helpers.h"
#include "runtime/control_api.h"
#include "runtime/start_inputs.h"
#include "singbox/config_write.h"
#include "singbox/runtime_layout.h"

namespace tamri {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int k_selector_tries = 10;
constexpr std::uint64_t k_selector_pause_ms = 300;
// How long a switch keeps setting and reading back its choice, and then again the way back to
// the last served one. Each request keeps its own limit inside it: a control API that answers
// slowly makes a switch slow, not a failure.
constexpr std::chrono::milliseconds k_switch_budget{10000};
// No request is begun with less time than this left.
constexpr std::uint64_t k_least_request_ms = 50;
// Between the two reads that prove a choice served: a request that sing-box took before the
// first read but applies after it shows in the second.
constexpr std::uint64_t k_confirm_pause_ms = 200;
constexpr const char* k_control_timeout = "SINGBOX_CONTROL_TIMEOUT";
constexpr const char* k_sync_failed = "SINGBOX_SELECTOR_SYNC_FAILED";
constexpr const char* k_not_serving = "sing-box selectors do not serve the running choice";

std::string blocking_target(bool enabled) {
    return enabled ? "block" : "direct";
}

bool mode_names_node(ConnectionMode mode_key) {
    return mode_key == ConnectionMode::split || mode_key == ConnectionMode::global;
}

SelectorTargets targets_for(ConnectionMode mode_key, const std::optional<std::string>& node, bool has_auto,
                            bool ad_block, bool privacy) {
    std::string main = has_auto ? "auto" : "direct";
    std::string other = "direct";
    if (mode_key == ConnectionMode::direct) {
        main = "direct";
    } else if (mode_key == ConnectionMode::split && node) {
        main = *node;
    } else if (mode_key == ConnectionMode::global && node) {
        main = *node;
        other = *node;
    }
    return SelectorTargets{{
        {"selectorMain", main},
        {"selectorOther", other},
        {"selectorAD", blocking_target(ad_block)},
        {"selectorPrivacy", blocking_target(privacy)},
    }};
}

SelectorTargets targets_for(ConnectionMode mode_key, const std::optional<std::string>& node, bool has_auto,
                            const Settings& settings) {
    return targets_for(mode_key, node, has_auto, settings.ad_block_primary_enabled,
                       settings.privacy_protection_enabled);
}

// Smart mode's selector serves the "auto" group; only a group that holds a node keeps the
// traffic in the tunnel.
bool smart_serves_a_node(const RunningConfiguration& running) {
    return running.has_auto && !running.node_tags.empty();
}

// The running configuration's node for a stored selection in a mode that names one: the
// stored node when the runtime holds it, else (no node stored) the node the runtime follows.
// None when the stored node is one the runtime does not hold, or when the runtime holds no node.
std::optional<std::string> served_node(const RunningConfiguration& running, const UserSelection& selection) {
    if (selection.node_id && !is_blank(*selection.node_id)) {
        std::string wanted = trim_ws(*selection.node_id);
        if (!running.holds_node(wanted)) {
            return std::nullopt;
        }
        return wanted;
    }
    return running.node;
}

void log_not_served(const std::string& reason) {
    core_logger()->info("[sing-box] The running configuration cannot serve the selection after {}; it "
                        "applies at the next start",
                        reason);
}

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

// What "GET /proxies" says each selector serves; an error when it cannot be read.
Result<json> read_selector_choices(const App& app, const std::shared_ptr<HttpClient>& http,
                                   std::uint64_t timeout_ms) {
    auto reply = TRY(
        fetch_control_endpoint(app, http, "GET", "/proxies", ControlTarget::path, std::nullopt, timeout_ms));
    const std::optional<json> body =
        reply.status >= 200 && reply.status <= 299 ? parse_json(reply.body) : std::nullopt;
    const json* proxies = body ? json_member(*body, "proxies") : nullptr;
    if (proxies == nullptr || !proxies->is_object()) {
        return fail(app_error("SINGBOX_SELECTOR_RESPONSE_ERROR", "sing-box selector state is unreadable",
                              json{{"status", reply.status}}));
    }
    return *proxies;
}

std::optional<std::string> selector_now(const json& proxies, const std::string& selector_tag) {
    const json* selector = json_member(proxies, selector_tag);
    const json* now = selector != nullptr ? json_member(*selector, "now") : nullptr;
    if (now == nullptr || !now->is_string()) {
        return std::nullopt;
    }
    return now->get<std::string>();
}

std::optional<json> selector_mismatch(const json& proxies, const std::vector<SelectorTarget>& targets) {
    for (const auto& target : targets) {
        if (selector_now(proxies, target.selector_tag) != target.outbound_tag) {
            const json* selector = json_member(proxies, target.selector_tag);
            const json* now = selector != nullptr ? json_member(*selector, "now") : nullptr;
            return json{{"expected", target.outbound_tag},
                        {"now", now != nullptr ? *now : json(nullptr)},
                        {"selectorTag", target.selector_tag}};
        }
    }
    return std::nullopt;
}

bool runtime_is_current(BridgeState& state, std::uint64_t generation) {
    return state.runtime_active.load() && state.runtime_generation.load() == generation;
}

// The newest switch of the process; an older one ends its tries at its next step, as a start
// ends those of the runtime it replaces.
std::atomic<std::uint64_t>& newest_switch() {
    static std::atomic<std::uint64_t> newest{0};
    return newest;
}

// How many switches run now: the monitor's question leaves the selectors to them.
std::atomic<int>& running_switches() {
    static std::atomic<int> running{0};
    return running;
}

// Counts a switch while it runs.
class RunningSwitch {
public:
    RunningSwitch() { running_switches().fetch_add(1); }
    ~RunningSwitch() { running_switches().fetch_sub(1); }
    RunningSwitch(const RunningSwitch&) = delete;
    RunningSwitch& operator=(const RunningSwitch&) = delete;
};

// How one choice is set and read back.
struct TryBudget {
    int max_tries = k_selector_tries;
    // None: each request has its own time limit only.
    std::optional<Clock::time_point> deadline;
    // A selector request that was sent is waited for until this time, not abandoned at its own
    // limit: sing-box applies a request it took, however late, and a request given up on would
    // change the selectors after their read-back. None: each request's own limit.
    std::optional<Clock::time_point> answer_deadline;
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

// The time limit of the next request: its own, or what is left of the budget; none when
// less than `least_ms` is left.
std::optional<std::uint64_t> time_left_ms(const TryBudget& budget,
                                          std::uint64_t least_ms = k_least_request_ms) {
    if (!budget.deadline) {
        return k_control_selector_timeout_ms;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*budget.deadline - Clock::now());
    if (left.count() < static_cast<std::int64_t>(least_ms)) {
        return std::nullopt;
    }
    return std::min<std::uint64_t>(k_control_selector_timeout_ms, static_cast<std::uint64_t>(left.count()));
}

// The time left until `deadline`, in milliseconds; none when less than `least_ms` is left.
std::optional<std::uint64_t> ms_until(Clock::time_point deadline,
                                      std::uint64_t least_ms = k_least_request_ms) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < static_cast<std::int64_t>(least_ms)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(left.count());
}

// A read's limit: its own, within what is left until the answers' deadline when there is one
// (a late answer is read back after the tries' time), else within the tries' time.
std::optional<std::uint64_t> read_limit_ms(const TryBudget& budget) {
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

// Brings the selectors to the choice that `choose` gives for each try and reads them back
// with "GET /proxies", until they serve it, the tries or the time are used up, or another
// start, stop or switch takes over. What sing-box serves is read first, and each try sends
// only the selectors that do not serve their target yet: a slow control API then costs one
// request per selector that changes. Each of them is sent whatever the reply to the one
// before: sing-box may apply a switch whose reply was lost (a frozen sing-box answers later,
// from its queue), and the read-back, not the reply, says what is served. Fails only with the
// error of `choose`.
Result<ReadBack> set_and_read_back(const App& app, const std::shared_ptr<HttpClient>& http,
                                   const TryBudget& budget,
                                   const std::function<Result<SelectorChoice>()>& choose) {
    ReadBack result;
    if (budget.replaced()) {
        result.end = ReadBackEnd::replaced;
        return result;
    }
    std::optional<AppError> failed;
    std::optional<json> proxies = read_served(app, http, budget, failed);
    for (int tries = 0;; ++tries) {
        if (budget.replaced()) {
            result.end = ReadBackEnd::replaced;
            return result;
        }
        result.choice = TRY(choose());
        const auto& all = result.choice.targets;
        const std::vector<SelectorTarget> targets(budget.main_selectors ? all.begin() : all.begin() + 2,
                                                  all.end());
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
        result.last_error = failed ? std::move(failed) : std::optional<AppError>(out_of_time());
        failed.reset();
        if (tries == budget.max_tries) {
            break;
        }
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
            const auto limit = budget.answer_deadline ? ms_until(*budget.answer_deadline) : left;
            if (!limit) {
                break;
            }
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
            if (!switched && !failed) {
                failed = std::move(switched.error());
            }
        }
        if (budget.replaced()) {
            result.end = ReadBackEnd::replaced;
            return result;
        }
        proxies = read_served(app, http, budget, failed);
    }
    result.end = ReadBackEnd::failed;
    return result;
}

RunningConfiguration with_served_choice(RunningConfiguration running, const SelectorChoice& choice) {
    running.mode_key = choice.mode_key;
    running.node = choice.node;
    running.ad_block = choice.targets[2].outbound_tag == "block";
    running.privacy = choice.targets[3].outbound_tag == "block";
    return running;
}

// What the selectors serve is what a client adopting the runtime takes up: the running
// configuration of `generation`, in memory and in its file beside `config_path`. Unless
// `still_newest` says otherwise: a newer switch's outcome decides then.
void keep_served_choice(App& app, std::uint64_t generation, const SelectorChoice& choice,
                        const std::filesystem::path& config_path, const std::function<bool()>& still_newest) {
    // Held from the look to the write, so that two switches never leave the older one's choice
    // (the lock order: runtime_operation.h).
    static std::mutex keeping;
    std::lock_guard keep(keeping);
    if (!still_newest()) {
        return;
    }
    std::optional<RunningConfiguration> served;
    {
        auto guard = app.state.running_config.lock();
        if (guard.poisoned() || !*guard || (*guard)->generation != generation) {
            return;
        }
        **guard = with_served_choice(**guard, choice);
        served = **guard;
    }
    if (auto written = write_running_configuration(config_path, *served); !written) {
        core_logger()->warn("[sing-box] Failed to keep the choice the selectors serve: {}",
                            debug_form(written.error()));
    }
}

// The choice a runtime of `running` serves, as its file or memory says.
SelectorChoice running_choice(const RunningConfiguration& running) {
    return SelectorChoice{true, running.mode_key, running.node, served_selector_targets(running)};
}

// The mode and node that an adopted runtime's main selectors show, when the running
// configuration serves them; none otherwise.
std::optional<RunningConfiguration> choice_shown_by_selectors(const RunningConfiguration& running,
                                                              const json& proxies) {
    const auto main = selector_now(proxies, "selectorMain");
    const auto other = selector_now(proxies, "selectorOther");
    if (!main || !other) {
        return std::nullopt;
    }
    const SelectorTargets recorded = running_choice(running).targets;
    if (recorded[0].outbound_tag == *main && recorded[1].outbound_tag == *other) {
        return running;
    }
    RunningConfiguration shown = running;
    if (*main == "direct" && *other == "direct") {
        shown.mode_key = ConnectionMode::direct;
    } else if (running.holds_node(*main) && (*other == *main || *other == "direct")) {
        shown.mode_key = *other == *main ? ConnectionMode::global : ConnectionMode::split;
        shown.node = *main;
    } else if (*main == "auto" && running.has_auto && *other == "direct") {
        shown.mode_key = ConnectionMode::smart;
    } else {
        return std::nullopt;
    }
    return shown;
}

// sing-box keeps each open connection on the way it was given when it opened: one opened in
// Direct mode would go on leaving directly after a switch to Global. The connections through
// any of `selector_tags` are closed once the switch is served; their programs open them again,
// on the new way. Connections through the other selectors (a private address's "direct", say)
// are left alone.
void close_connections_through(const App& app, const std::shared_ptr<HttpClient>& http,
                               const std::vector<std::string>& selector_tags) {
    if (selector_tags.empty()) {
        return;
    }
    const auto warn = [](const std::string& what) {
        core_logger()->warn("[sing-box] Connections opened before the selector switch stay on their way: {}",
                            what);
    };
    auto reply = fetch_control_endpoint(app, http, "GET", "/connections", ControlTarget::path, std::nullopt,
                                        k_control_selector_timeout_ms, k_control_traffic_reply_cap_bytes);
    if (!reply) {
        warn(debug_form(reply.error()));
        return;
    }
    const std::optional<json> body =
        reply->status >= 200 && reply->status <= 299 ? parse_json(reply->body) : std::nullopt;
    const json* connections = body ? json_member(*body, "connections") : nullptr;
    if (connections == nullptr || !connections->is_array()) {
        warn("the list of connections is unreadable (HTTP " + std::to_string(reply->status) + ")");
        return;
    }
    const auto named = [&selector_tags](const json& tag) {
        return tag.is_string() && std::find(selector_tags.begin(), selector_tags.end(),
                                            tag.get_ref<const std::string&>()) != selector_tags.end();
    };
    std::vector<std::string> ids;
    for (const auto& connection : *connections) {
        const json* id = json_member(connection, "id");
        const json* chain = json_member(connection, "chains");
        if (id != nullptr && id->is_string() && chain != nullptr && chain->is_array() &&
            std::any_of(chain->begin(), chain->end(), named)) {
            ids.push_back(id->get<std::string>());
        }
    }
    // One request when every connection goes; else one each, within the switch's own bound.
    std::vector<std::string> paths;
    if (!ids.empty() && ids.size() == connections->size()) {
        paths.emplace_back("/connections");
    } else {
        for (const auto& id : ids) {
            paths.push_back("/connections/" + form_urlencode(id));
        }
    }
    TryBudget budget;
    budget.deadline = Clock::now() + k_switch_budget;
    for (const auto& path : paths) {
        const auto limit = time_left_ms(budget);
        if (!limit) {
            warn("out of time");
            return;
        }
        auto closed =
            fetch_control_endpoint(app, http, "DELETE", path, ControlTarget::path, std::nullopt, *limit);
        if (!closed) {
            warn(debug_form(closed.error()));
            return;
        }
    }
}

// The selectors serve neither a switch's choice nor the last served one: where the traffic
// goes is unknown, so the runtime is ended as after a lost tunnel, outside the guard and with
// no second report of its end. A stop under way, or a runtime that another took the place of,
// is left to its own end.
void end_runtime_not_serving(App& app, std::uint64_t generation, const AppError& last_error,
                             const RuntimeNotServingEnd& end_not_serving) {
    if (!runtime_is_current(app.state, generation) || app.state.stop_requested.load()) {
        return;
    }
    core_logger()->error("[sing-box] {}; ending the runtime: {}", k_not_serving, debug_form(last_error));
    end_not_serving(app, std::string(k_not_serving));
}

// One apply for the runtime of `generation`. A switch (not `after_start`) keeps trying for
// k_switch_budget; one that still fails puts the selectors back on the last served choice and
// reads them back (rolled_back), and ends the runtime through `end_not_serving` when that fails
// too. The privileged branches' after-start apply tries ten times, 300 ms apart, and fails with
// the last error (it never ends the runtime).
Result<SelectorApply> apply_for_generation(App& app, const std::shared_ptr<HttpClient>& http,
                                           const std::string& reason, std::uint64_t generation,
                                           bool after_start, const RuntimeNotServingEnd& end_not_serving) {
    if (!runtime_is_current(app.state, generation)) {
        return SelectorApply::skipped;
    }
    const std::uint64_t mine = newest_switch().fetch_add(1) + 1;
    // The running configuration and the stored choice decide; a sign-out or a keyring that is
    // gone leaves the tunnel running, and its selectors still follow the choice.
    const Settings settings = TRY(load_settings(app));
    const UserSelection selection = TRY(load_selection(app));
    const std::optional<RunningConfiguration> running = current_running_configuration(app.state, generation);
    const SelectorChoice choice =
        running ? resolve_runtime_selector_targets(*running, settings, selection)
                : SelectorChoice{false,
                                 ConnectionMode::smart,
                                 {},
                                 targets_for(ConnectionMode::smart, std::nullopt, false, settings)};

    const auto still_newest = [&app, generation, mine] {
        return runtime_is_current(app.state, generation) && newest_switch().load() == mine;
    };
    // A switch's requests are waited for through its own budget and the roll-back's; the
    // roll-back's through its own.
    const auto budget = [&](bool bounded, std::chrono::milliseconds answer_budget) {
        TryBudget tries;
        tries.max_tries = bounded ? std::numeric_limits<int>::max() : k_selector_tries;
        if (bounded) {
            tries.deadline = Clock::now() + k_switch_budget;
            tries.answer_deadline = Clock::now() + answer_budget;
        }
        tries.main_selectors = running.has_value();
        tries.replaced = [still_newest] {
            return !still_newest();
        };
        return tries;
    };
    const auto keep = [&](const SelectorChoice& served) {
        if (!running) {
            return;
        }
        if (auto base = runtime_config_path(app)) {
            keep_served_choice(app, generation, served, *base, still_newest);
        }
    };

    const RunningSwitch running_switch;
    // Unanswered requests leave what sing-box serves unknown.
    const auto unanswered = [&](const AppError& last_error) -> Result<SelectorApply> {
        end_runtime_not_serving(app, generation, last_error, end_not_serving);
        return fail(sync_failed(k_not_serving, json{{"lastError", error_value(last_error)}}));
    };
    auto set = TRY(set_and_read_back(app, http, budget(!after_start, 2 * k_switch_budget),
                                     [&choice] { return Result<SelectorChoice>(choice); }));
    if (set.end == ReadBackEnd::replaced) {
        return SelectorApply::skipped;
    }
    if (set.end == ReadBackEnd::unanswered) {
        return unanswered(*set.last_error);
    }
    if (set.end == ReadBackEnd::served) {
        keep(set.choice);
        close_connections_through(app, http, set.sent);
        if (!choice.served) {
            log_not_served(reason);
            return SelectorApply::not_served;
        }
        return SelectorApply::applied;
    }
    AppError failed = std::move(*set.last_error);
    const std::optional<RunningConfiguration> served_before =
        current_running_configuration(app.state, generation);
    if (after_start || !served_before) {
        return fail(std::move(failed));
    }

    core_logger()->warn("[sing-box] Failed to apply runtime selector switch after {}: {}; back to the "
                        "running choice",
                        reason, debug_form(failed));
    const SelectorChoice back = running_choice(*served_before);
    auto restored = TRY(set_and_read_back(app, http, budget(true, k_switch_budget),
                                          [&back] { return Result<SelectorChoice>(back); }));
    if (restored.end == ReadBackEnd::replaced) {
        return SelectorApply::skipped;
    }
    if (restored.end == ReadBackEnd::unanswered) {
        return unanswered(*restored.last_error);
    }
    if (restored.end == ReadBackEnd::served) {
        // Some of the switch's selectors may have served it for a while.
        for (auto& tag : set.sent) {
            if (std::find(restored.sent.begin(), restored.sent.end(), tag) == restored.sent.end()) {
                restored.sent.push_back(std::move(tag));
            }
        }
        close_connections_through(app, http, restored.sent);
        return SelectorApply::rolled_back;
    }
    end_runtime_not_serving(app, generation, *restored.last_error, end_not_serving);
    return fail(sync_failed(k_not_serving, json{{"lastError", error_value(*restored.last_error)},
                                                {"switchError", error_value(failed)}}));
}

} // namespace

SelectorTargets served_selector_targets(const RunningConfiguration& running) {
    return targets_for(running.mode_key, running.node, running.has_auto, running.ad_block, running.privacy);
}

SelectorChoice resolve_runtime_selector_targets(const RunningConfiguration& running, const Settings& settings,
                                                const UserSelection& selection) {
    SelectorChoice choice;
    const ConnectionMode wanted_mode = selection.mode_key;
    // A selection without a plan takes the account's first one, which the runtime was rendered
    // for; another plan needs a render of its own.
    const bool plan_served = !selection.product_sid || selection.product_sid == running.plan_id;
    // Smart mode on a configuration whose selector would serve "direct" waits for a start that
    // can serve it.
    const bool mode_servable = wanted_mode != ConnectionMode::smart || smart_serves_a_node(running);
    if (plan_served && mode_servable) {
        if (!mode_names_node(wanted_mode)) {
            choice.served = true;
            choice.node = running.node;
        } else if (auto node = served_node(running, selection)) {
            choice.served = true;
            choice.node = std::move(node);
        }
    }
    if (choice.served) {
        choice.mode_key = wanted_mode;
    } else {
        choice.mode_key = running.mode_key;
        choice.node = running.node;
    }
    choice.targets = targets_for(choice.mode_key, choice.node, running.has_auto, settings);
    return choice;
}

VoidResult select_outbound(const App& app, const std::shared_ptr<HttpClient>& http,
                           const std::string& selector_tag, const std::string& outbound_tag) {
    return put_outbound(app, http, SelectorTarget{selector_tag, outbound_tag}, k_control_selector_timeout_ms);
}

std::optional<RunningConfiguration> current_running_configuration(BridgeState& state,
                                                                  std::uint64_t generation) {
    if (!runtime_is_current(state, generation)) {
        return std::nullopt;
    }
    auto guard = state.running_config.lock();
    if (guard.poisoned() || !*guard || (*guard)->generation != generation) {
        return std::nullopt;
    }
    return **guard;
}

std::uint64_t begin_runtime_generation(BridgeState& state) {
    return state.runtime_generation.fetch_add(1) + 1;
}

void keep_running_configuration(BridgeState& state, RunningConfiguration running, std::uint64_t generation) {
    running.generation = generation;
    auto guard = state.running_config.lock();
    if (!guard.poisoned()) {
        *guard = std::move(running);
    }
}

VoidResult sync_selectors_for_start(App& app, const std::shared_ptr<HttpClient>& http,
                                    const std::filesystem::path& config_path, std::uint64_t generation,
                                    const RuntimeStartInputs* start_inputs) {
    std::optional<RunningConfiguration> running;
    {
        auto guard = app.state.running_config.lock();
        if (!guard.poisoned() && *guard && (*guard)->generation == generation) {
            running = **guard;
        }
    }
    // Without a configuration of this start in memory, the runtime is an adopted one: the
    // choice that its selectors show stands where the stored choice cannot be served (its file
    // may predate a switch that the crashed client made).
    std::optional<RunningConfiguration> shown;
    if (!running) {
        auto written = TRY(read_running_configuration(config_path));
        if (!written) {
            core_logger()->warn("[sing-box] No running configuration beside {}; selectors stay as rendered",
                                path_to_string(config_path));
            return {};
        }
        running = std::move(written);
        keep_running_configuration(app.state, *running, generation);
        if (auto proxies = read_selector_choices(app, http, k_control_selector_timeout_ms)) {
            shown = choice_shown_by_selectors(*running, *proxies);
        }
    }

    std::optional<std::optional<RuntimeStartInputs>> loaded;
    if (start_inputs != nullptr) {
        loaded.emplace(*start_inputs);
    }
    const auto choose = [&]() -> Result<SelectorChoice> {
        if (!loaded) {
            loaded.emplace(TRY(load_runtime_start_inputs(app, std::string())));
        }
        const std::optional<RuntimeStartInputs>& inputs = *loaded;
        if (!inputs) {
            // Signed out: an adopted runtime keeps the mode and node that it serves.
            Settings settings = load_settings(app).value_or(Settings{});
            const RunningConfiguration& kept = shown ? *shown : *running;
            return SelectorChoice{false, kept.mode_key, kept.node,
                                  targets_for(kept.mode_key, kept.node, kept.has_auto, settings)};
        }
        SelectorChoice choice =
            resolve_runtime_selector_targets(*running, inputs->settings, inputs->selection);
        if (!choice.served && shown) {
            choice = resolve_runtime_selector_targets(*shown, inputs->settings, inputs->selection);
        }
        return choice;
    };
    TryBudget tries;
    tries.replaced = [&app, generation] {
        return app.state.quitting.load() || app.state.runtime_generation.load() != generation;
    };
    auto set = TRY(set_and_read_back(app, http, tries, choose));
    switch (set.end) {
    case ReadBackEnd::replaced:
        return fail(sync_failed("sing-box start was replaced before its selectors were set", json::object()));
    case ReadBackEnd::served:
        keep_served_choice(app, generation, set.choice, config_path, [] { return true; });
        return {};
    case ReadBackEnd::failed:
    case ReadBackEnd::unanswered: // only a switch waits for its answers
        break;
    }
    return fail(
        sync_failed("sing-box selectors could not be set before connecting",
                    json{{"attempts", k_selector_tries}, {"lastError", error_value(*set.last_error)}}));
}

Result<SelectorApply> apply_selectors_for_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                                                  const std::string& reason,
                                                  const RuntimeNotServingEnd& end_not_serving) {
    return apply_for_generation(app, http, reason, app.state.runtime_generation.load(), false,
                                end_not_serving);
}

RuntimeAnswer ask_runtime_selectors(App& app, const std::shared_ptr<HttpClient>& http,
                                    std::uint64_t timeout_ms) {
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
    TryBudget tries;
    tries.max_tries = std::numeric_limits<int>::max();
    tries.deadline = Clock::now() + k_switch_budget;
    tries.answer_deadline = tries.deadline;
    tries.replaced = switching;
    auto set = set_and_read_back(app, http, tries, [&served] { return Result<SelectorChoice>(served); });
    if (!set || set->end != ReadBackEnd::served) {
        core_logger()->warn("[sing-box] The selectors were not brought back to the running choice: {}",
                            set && set->last_error ? debug_form(*set->last_error) : std::string("replaced"));
        return set && set->end == ReadBackEnd::unanswered ? RuntimeAnswer::unanswered
                                                          : RuntimeAnswer::answered;
    }
    return RuntimeAnswer::serving;
}

void spawn_apply_selectors_after_start(App app, std::shared_ptr<HttpClient> http) {
    const std::uint64_t generation = app.state.runtime_generation.load();
    spawn_task("apply_selectors_after_start", [app, http = std::move(http), generation]() mutable {
        if (auto ready = wait_for_control_api_ready(app, http); !ready) {
            core_logger()->warn("[sing-box] Control API did not become ready after process start: {}",
                                debug_form(ready.error()));
            return;
        }
        if (auto applied = apply_for_generation(app, http, "vpn:start", generation, true, {}); !applied) {
            core_logger()->warn("[sing-box] Failed to sync selectors after process start: {}",
                                debug_form(applied.error()));
        }
    });
}

} // namespace tamri
