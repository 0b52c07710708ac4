#pragma once

#include <optional>
#include <string>

#include "account/settings.h"
#include "common/error.h"
#include "lib/kernel/app.h"

// What a start of the runtime works from, read from the store: the platforms' starts and the
// selector switch's first setting of a new runtime take it. Blocking store reads; any thread.
namespace tamri {

// What a fresh start works from, loaded by the start decision.
struct RuntimeStartInputs {
    json login_data;
    Settings settings;
    UserSelection selection;
    std::string profile_id; // for log lines only
};

// The signed-in account's cached login, the settings and the selection, read in that order;
// none when no login is cached (or no password is stored). A store failure is an error.
Result<std::optional<RuntimeStartInputs>> load_runtime_start_inputs(App& app, std::string profile_id);

} // namespace tamri
