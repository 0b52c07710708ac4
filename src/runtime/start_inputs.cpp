/*
 * Loads what a runtime start needs from the store, or none when no login is cached.
 */
#include "runtime/start_inputs.h"

#include "account/login_state.h"

namespace tamri {

Result<std::optional<RuntimeStartInputs>> load_runtime_start_inputs(App& app, std::string profile_id) {
    auto login = TRY(load_login_cache_raw(app));
    // Without a cached login there is no start, so settings and the selection are not read.
    if (!login) {
        return std::optional<RuntimeStartInputs>();
    }
    auto settings = TRY(load_settings(app));
    auto selection = TRY(load_selection(app));
    return std::optional<RuntimeStartInputs>(
        RuntimeStartInputs{std::move(*login), settings, selection, std::move(profile_id)});
}

} // namespace tamri
