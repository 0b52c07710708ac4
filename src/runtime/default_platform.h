#pragma once

#include <functional>

#include "common/http_client.h"
#include "runtime/runtime_platform.h"

// The platform this build runs on, picked in one place (default_platform.cpp) from the folders
// linux/, macos/ and windows/: the code above the platform interface names none of them.
namespace tamri {

// The platform this build runs on; only its branch runs.
RuntimePlatform& default_runtime_platform();

// The application's `privileged_listener_check` on a platform whose runtime is privileged (root's
// listener on macOS); none where the runtime runs as the user.
std::function<bool(const ConnectionEnds&)> default_privileged_listener_check();

} // namespace tamri
