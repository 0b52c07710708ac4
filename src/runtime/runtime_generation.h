#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "lib/kernel/app.h"
#include "lib/kernel/running_config.h"
#include "runtime/selector_targets.h"

// Which runtime and which selector switch are the current ones, and the running configuration
// of the current runtime, kept in memory and, for the choice its selectors serve, in its file.
// Any thread: atomics and short locks, except keep_served_choice, which writes the file (task
// threads only).
namespace tamri {

// Whether the runtime of `generation` is the current one and active.
bool runtime_is_current(BridgeState& state, std::uint64_t generation);

// The newest switch of the process; an older one ends its tries at its next step, as a start
// ends those of the runtime it replaces.
std::atomic<std::uint64_t>& newest_switch();

// How many switches run now: the monitor's question leaves the selectors to them.
std::atomic<int>& running_switches();

// Counts a switch while it runs.
class RunningSwitch {
public:
    RunningSwitch() { running_switches().fetch_add(1); }
    ~RunningSwitch() { running_switches().fetch_sub(1); }
    RunningSwitch(const RunningSwitch&) = delete;
    RunningSwitch& operator=(const RunningSwitch&) = delete;
};

// The runtime's running configuration while the runtime of `generation` is the current one
// and active; none otherwise.
std::optional<RunningConfiguration> current_running_configuration(BridgeState& state,
                                                                  std::uint64_t generation);

// Starts a new runtime generation (a fresh start or an adoption) and gives its number; work
// bound to an earlier generation ends at its next step.
std::uint64_t begin_runtime_generation(BridgeState& state);

// Keeps `running` as the configuration of the runtime of `generation`.
void keep_running_configuration(BridgeState& state, RunningConfiguration running, std::uint64_t generation);

// What the selectors serve is what a client adopting the runtime takes up: the running
// configuration of `generation`, in memory and in its file beside `config_path`. Unless
// `still_newest` says otherwise: a newer switch's outcome decides then. Its lock is held from
// the look to the write (the lock order: runtime_operation.h).
void keep_served_choice(App& app, std::uint64_t generation, const SelectorChoice& choice,
                        const std::filesystem::path& config_path, const std::function<bool()>& still_newest);

} // namespace tamri
