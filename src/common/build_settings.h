#pragma once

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
    // Whether a start needs a TUN inbound in its configuration: always in the application. Only
    // test executables that run sing-box on the host, where no TUN may be made, turn it off.
    bool tun_inbound_required = true;
};

// The values given to CMake; generated at build time.
BuildSettings default_build_settings();

} // namespace tamri
