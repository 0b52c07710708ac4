#include "runtime/selector_switch.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "common/logging.h"
#include "common/tasks.h"
#include "runtime/control_api.h"
#include "runtime/runtime_generation.h"
#include "runtime/selector_connections.h"
#include "runtime/selector_read_back.h"
#include "singbox/runtime_layout.h"

namespace tamri {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* k_not_serving = "sing-box selectors do not serve the running choice";

void log_not_served(const std::string& reason) {
    core_logger()->info("[sing-box] The running configuration cannot serve the selection after {}; it "
                        "applies at the next start",
                        reason);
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

Result<SelectorApply> apply_selectors_for_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                                                  const std::string& reason,
                                                  const RuntimeNotServingEnd& end_not_serving) {
    return apply_for_generation(app, http, reason, app.state.runtime_generation.load(), false,
                                end_not_serving);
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
