#pragma once

#include <string>
#include <vector>

#include "common/build_settings.h"
#include "lib/startup/shell.h"
#include "viewhost/manifest.h"

// The desktop application's start-up: builds the framework application in its fixed order
// and runs its event loop on the calling (main) thread until the application exits.
namespace tamri {

struct RunOptions {
    StartupHooks hooks = default_startup_hooks();
    // The addresses and keys of this build; test builds point them at stand-ins.
    BuildSettings settings = default_build_settings();
    // Test builds only: a loopback origin that the window may navigate to (its pages still
    // cannot reach the bridge), and parameters for the first page address.
    std::vector<std::string> extra_navigation_origins;
    std::string start_query;
    // Test builds only: a script run in every own page once its document is parsed.
    std::string test_script;
    // The page's console lines on standard output.
    bool console_to_stdout = false;
    bool developer_extras = false;
};

// Gives the process's exit code: 0 after a normal exit and in a second instance that handed
// over; 101 when the application context cannot be built or the application cannot start.
// A client that cannot lock its data folder (another client on another session bus uses it)
// ends with code 1 and a line on standard error naming the folder.
int run(const viewhost::GeneratedContext& generated, const RunOptions& options);

} // namespace tamri
