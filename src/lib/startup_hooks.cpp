// The start-up steps of this build. The sing-box resource clean-up and the template refresh
// are wired here once they are part of the build; until then those hooks stay empty.
#include "lib/shell.h"
#include "lib/vpn_services.h"

namespace tamri {

StartupHooks default_startup_hooks() {
    StartupHooks hooks;
    hooks.initialize_tray = [](App& app) {
        return initialize_tray(app);
    };
    return hooks;
}

} // namespace tamri
