/*
 * Brings the selectors of a just started or adopted sing-box to the stored choice before
 * connecting. It finds the running configuration for this start's generation, either in memory or
 * from the file beside the config. It then runs set_and_read_back with the default budget and no
 * deadlines. `replaced` becomes true when the app quits or the generation moves on. A served
 * choice is kept through keep_served_choice; any other end fails the start.
 */
#include "runtime/selector_start_sync.h"

#include <utility>

#include "common/logging.h"
#include "common/value_helpers.h"
#include "runtime/control_api.h"
#include "runtime/runtime_generation.h"
#include "runtime/selector_read_back.h"
#include "runtime/selector_reading.h"
#include "runtime/start_inputs.h"
#include "singbox/config_write.h"

namespace tamri {

VoidResult sync_selectors_for_start(App& app, const std::shared_ptr<HttpClient>& http,
                                    const std::filesystem::path& config_path, std::uint64_t generation,
                                    const RuntimeStartInputs* start_inputs) {
    std::optional<RunningConfiguration> running;
    {
        auto guard = app.state.running_config.lock();
        // A poisoned lock, or a configuration from another generation, counts as none.
        if (!guard.poisoned() && *guard && (*guard)->generation == generation) {
            running = **guard;
        }
    }
    // Without a configuration of this start in memory, the runtime is an adopted one: the
    // choice that its selectors show stands where the stored choice cannot be served (its file
    // may predate a switch that the crashed client made).
    std::optional<RunningConfiguration> shown;
    if (!running) {
        // An error reading the file fails the start; a missing file only logs a warning.
        auto written = TRY(read_running_configuration(config_path));
        if (!written) {
            core_logger()->warn("[sing-box] No running configuration beside {}; selectors stay as rendered",
                                path_to_string(config_path));
            return {};
        }
        running = std::move(written);
        // Stored under this generation before any selector read, so later lookups for this start
        // find it.
        keep_running_configuration(app.state, *running, generation);
        // A failed read leaves `shown` empty, and the choice is then resolved against the file
        // alone.
        if (auto proxies = read_selector_choices(app, http, k_control_selector_timeout_ms)) {
            shown = choice_shown_by_selectors(*running, *proxies);
        }
    }

    // The outer optional says whether inputs are loaded yet; the inner one holds the inputs, or
    // none when signed out. Inputs given by the caller are used as they are. Otherwise they are
    // loaded once, on the first try, and reused by later tries.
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
        // The shown configuration is used only when the running one cannot serve the stored
        // choice.
        if (!choice.served && shown) {
            choice = resolve_runtime_selector_targets(*shown, inputs->settings, inputs->selection);
        }
        return choice;
    };
    TryBudget tries;
    // There is no deadline and max tries stays at its default, so only the tries and this
    // predicate end the loop.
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
    // last_error is always set when the end is failed; "attempts" reports k_selector_tries, which
    // is the budget's max_tries here.
    return fail(
        sync_failed("sing-box selectors could not be set before connecting",
                    json{{"attempts", k_selector_tries}, {"lastError", error_value(*set.last_error)}}));
}

} // namespace tamri
