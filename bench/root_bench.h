#pragma once

// For the benchmarks that need root and build a network in a namespace of their own: the `ip`
// tool, and what happens when they cannot run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"

namespace tamri {

inline std::optional<std::filesystem::path> find_ip_tool() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(candidate, X_OK) == 0) {
            return std::filesystem::path(candidate);
        }
    }
    return std::nullopt;
}

// Runs `ip ARGS`; a failure is told on stderr under the benchmark's `name`.
inline bool run_ip_tool(const char* name, const std::filesystem::path& ip,
                        const std::vector<std::string>& args) {
    auto run = run_to_completion(ip, args);
    if (!run || !run->exit_code || *run->exit_code != 0) {
        std::string line;
        for (const auto& arg : args) {
            line += " " + arg;
        }
        std::fprintf(stderr, "%s: ip%s failed: %s\n", name, line.c_str(),
                     run ? run->stderr_bytes.c_str() : run.error().message().c_str());
        return false;
    }
    return true;
}

// Without root (or another need): a failure when CI=true, else a skip (exit 77).
inline int cannot_run(const char* name, const char* message) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") {
        std::fprintf(stderr, "%s: FAIL: %s\n", name, message);
        return 1;
    }
    std::printf("%s: SKIP: %s\n", name, message);
    return 77;
}

} // namespace tamri
