#include "runtime/default_platform.h"

#include "runtime/control_api.h"

#if defined(__APPLE__)
#include "runtime/macos/macos_runtime.h"
#else
#include "runtime/linux/control_listener.h"
#include "runtime/linux/linux_platform.h"
#endif

namespace tamri {

#if defined(__APPLE__)

RuntimePlatform& default_runtime_platform() {
    static PosixMacosSystem system;
    static MacosRuntimePlatform platform(system);
    return platform;
}

std::function<bool(const ConnectionEnds&)> default_privileged_listener_check() {
    return [](const ConnectionEnds& ends) {
        return mac_control_listener_is_root(ends);
    };
}

std::function<bool(const ConnectionEnds&)> user_runtime_listener_check(const App&) {
    return nullptr;
}

#else

RuntimePlatform& default_runtime_platform() {
    static LinuxRuntimePlatform platform;
    return platform;
}

std::function<bool(const ConnectionEnds&)> default_privileged_listener_check() {
    return nullptr;
}

// sing-box runs as the user here, on a port that any local user may bind: the secret goes out
// only once the other end has shown itself to be this client's sing-box.
std::function<bool(const ConnectionEnds&)> user_runtime_listener_check(const App& app) {
    return [&app](const ConnectionEnds& ends) {
        return control_listener_is_trusted(app, ends);
    };
}

#endif

} // namespace tamri
