#pragma once

#include <chrono>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"

// The network capabilities that sing-box needs for its TUN interface on Linux: read with
// getcap and, when missing, granted once with setcap through a sudo that never prompts. The
// commands wait on the calling task thread without a time limit; never call them on the GUI
// thread or while holding a lock.
namespace tamri {

// The programs the commands run; tests put stand-ins in their place.
struct CapabilityTools {
    std::filesystem::path shell = "/bin/bash";
    std::filesystem::path sudo = "/usr/bin/sudo";
    std::string path_prefix = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    // Each run's limit: a sudo that stalls (on a password prompt it cannot show, on a PAM
    // module) would otherwise hold the start, and every start and stop after it.
    std::chrono::milliseconds time_limit{30'000};
};

inline constexpr const char* k_tun_capability_set = "cap_net_admin,cap_net_raw+eip";

// Both outputs decoded lossily, joined by a line feed and trimmed.
std::string command_output_text(const ProcessOutput& run);

// Exit code 127, or "not found" anywhere in the lower-cased output.
bool is_capability_tool_missing(const ProcessOutput& run);

// The output names both cap_net_admin and cap_net_raw.
bool command_has_required_capabilities(const ProcessOutput& run);

// The shell lines of the probe and the grant for a binary.
std::string capability_probe_line(const std::filesystem::path& binary, const CapabilityTools& tools = {});
std::string capability_grant_line(const std::filesystem::path& binary, const CapabilityTools& tools = {});

// Makes sure the binary holds the TUN capabilities: probe, grant when missing, probe again.
VoidResult ensure_linux_tun_capabilities(const std::filesystem::path& binary,
                                         const CapabilityTools& tools = {});

// The same step as a start takes it: once it has succeeded for the binary, it stands while the
// binary keeps its identity (device, inode, size, modification and change time: setting or
// removing file capabilities changes the change time) and the very file capabilities it had,
// read directly from the file; a probe costs a login shell, which can take half a second.
VoidResult ensure_linux_tun_capabilities_for_start(const std::filesystem::path& binary,
                                                   const CapabilityTools& tools = {});

} // namespace tamri
