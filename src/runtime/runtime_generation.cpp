/*
 * Tracks which runtime generation and selector switch are current, and keeps the current runtime's
 * running configuration behind the state's running_config lock. A number from
 * begin_runtime_generation binds later work to one runtime: current_running_configuration and
 * keep_served_choice act only while the stored configuration carries that same number, so work
 * bound to a replaced runtime does nothing.
 */
#include "runtime/runtime_generation.h"

#include <mutex>
#include <utility>

#include "common/logging.h"
#include "singbox/config_write.h"

namespace tamri {

namespace {

// Copies the served mode and node, and sets ad_block and privacy from whether the third and fourth
// targets use the "block" outbound; the choice needs at least four targets.
RunningConfiguration with_served_choice(RunningConfiguration running, const SelectorChoice& choice) {
    running.mode_key = choice.mode_key;
    running.node = choice.node;
    running.ad_block = choice.targets[2].outbound_tag == "block";
    running.privacy = choice.targets[3].outbound_tag == "block";
    return running;
}

} // namespace

bool runtime_is_current(BridgeState& state, std::uint64_t generation) {
    return state.runtime_active.load() && state.runtime_generation.load() == generation;
}

std::atomic<std::uint64_t>& newest_switch() {
    static std::atomic<std::uint64_t> newest{0};
    return newest;
}

std::atomic<int>& running_switches() {
    static std::atomic<int> running{0};
    return running;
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

// fetch_add gives the old value, so adding one returns the new number: a counter at 4 becomes 5
// and 5 is returned.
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

void keep_served_choice(App& app, std::uint64_t generation, const SelectorChoice& choice,
                        const std::filesystem::path& config_path, const std::function<bool()>& still_newest) {
    // Held from the look to the write, so that two switches never leave the older one's choice
    // (the lock order: runtime_operation.h).
    static std::mutex keeping;
    std::lock_guard keep(keeping);
    // Checked under the keeping mutex, so no newer switch can slip in between this look and the
    // write below.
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
    // The file is written outside the running_config lock but still under the keeping mutex; a
    // failed write is only logged, and the updated copy in memory stays.
    if (auto written = write_running_configuration(config_path, *served); !written) {
        core_logger()->warn("[sing-box] Failed to keep the choice the selectors serve: {}",
                            debug_form(written.error()));
    }
}

} // namespace tamri
