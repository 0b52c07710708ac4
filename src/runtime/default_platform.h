#pragma once

#include <functional>

#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "runtime/runtime_platform.h"

// The platform this build runs on, picked in one place (default_platform.cpp) from the folders
// linux/, macos/ and windows/: the code above the platform interface names none of them, and
// reaches the platform only through the application handle that a composition root (the
// application's run, the tools, the tests' fixtures) attached it to.
namespace tamri {

// The platform this build runs on; only its branch runs.
RuntimePlatform& default_runtime_platform();

// The platform's check of the control listener (App::control_listener_check).
std::function<bool(const App&, const ConnectionEnds&)> default_control_listener_check();

// Gives the application handle this build's platform: its runtime, its listener check, and
// the build settings that follow the platform (whether the runtime is privileged, the
// platform name the renderer writes the inbound rules for).
void attach_default_platform(App& app);

} // namespace tamri
