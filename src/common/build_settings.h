#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tamri {

// Addresses and keys fixed when the client is built. Core functions take this record,
// so that tests and developer tools can pass their own values.
struct BuildSettings {
    std::string account_api_endpoint;
    std::string download_prefix;
    // Published SHA-256 digests of the sing-box executable, by platform key ("linux-x64").
    std::map<std::string, std::string> singbox_sha256;
    std::string avatar_base_url;
    std::string ss2022_key_material;
    std::string latency_probe_url;
    // An extra trusted CA (PEM file) added to the system's for every request; empty for none.
    std::string extra_ca_file;
    // Whether sing-box runs privileged, not as the user: as root under the macOS runtime
    // script, or inside the Windows VPN service. Such a runtime listens on loopback only, and
    // its control address and secret are the client's own: the SINGBOX_CLASH_API_* variables,
    // which any process of the user could set, are not taken for it. This and `platform_name`
    // follow the platform the build runs on: the platform picker sets both
    // (runtime/default_platform.h); the defaults are those of a runtime of the user's on Linux.
    bool privileged_runtime = false;
    // The platform whose inbound rules the renderer writes ("linux", "win32", "darwin").
    std::string platform_name = "linux";
    // The control port of a privileged runtime, on 127.0.0.1.
    std::uint16_t privileged_control_api_port = 16756;
};

// The values given to CMake; generated at build time.
BuildSettings default_build_settings();

} // namespace tamri
