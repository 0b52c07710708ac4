#include "runtime/default_platform.h"

#include "runtime/control_api.h"
#include "singbox/renderer.h"

#if defined(__APPLE__)
#include "runtime/macos/macos_runtime.h"
#else
#include "runtime/linux/control_listener.h"
#include "runtime/linux/linux_platform.h"
#endif

namespace tamri {

namespace {

// sing-box runs privileged, not as the user: as root under the macOS runtime script, or inside
// the Windows VPN service.
#if defined(__APPLE__) || defined(_WIN32)
constexpr bool k_privileged_runtime = true;
#else
constexpr bool k_privileged_runtime = false;
#endif

#if defined(__APPLE__)
constexpr std::string_view k_build_platform = k_platform_macos;
#elif defined(_WIN32)
constexpr std::string_view k_build_platform = k_platform_windows;
#else
constexpr std::string_view k_build_platform = k_platform_linux;
#endif

} // namespace

#if defined(__APPLE__)

RuntimePlatform& default_runtime_platform() {
    static PosixMacosSystem system;
    static MacosRuntimePlatform platform(system);
    return platform;
}

std::function<bool(const App&, const ConnectionEnds&)> default_control_listener_check() {
    return [](const App&, const ConnectionEnds& ends) {
        return mac_control_listener_is_root(ends);
    };
}

#else

RuntimePlatform& default_runtime_platform() {
    static LinuxRuntimePlatform platform;
    return platform;
}

// sing-box runs as the user here, on a port that any local user may bind: the secret goes out
// only once the other end has shown itself to be this client's sing-box.
std::function<bool(const App&, const ConnectionEnds&)> default_control_listener_check() {
    return [](const App& app, const ConnectionEnds& ends) {
        return control_listener_is_trusted(app, ends);
    };
}

#endif

void attach_default_platform(App& app) {
    app.runtime_platform = &default_runtime_platform();
    app.control_listener_check = default_control_listener_check();
    app.settings.privileged_runtime = k_privileged_runtime;
    app.settings.platform_name = std::string(k_build_platform);
}

} // namespace tamri
