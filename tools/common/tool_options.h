#pragma once

#include <string>
#include <string_view>

#include "common/build_settings.h"
#include "lib/kernel/app.h"

// The command-line options that every developer tool shares: the application's directories
// and overrides of the build settings. Called once from main.
namespace tamri::tools {

struct ToolOptions {
    AppPaths paths = default_app_paths();
    BuildSettings settings = default_build_settings();
};

// Prints "<program>: <message>" on standard error and exits with status 2.
[[noreturn]] void usage_error(const std::string& program, const std::string& message);

// --data-dir DIR, --cache-dir DIR, --log-dir DIR (by default DIR/logs of the data directory
// given), --account-endpoint URL, --download-prefix URL, --avatar-base-url URL,
// --latency-probe-url URL, --singbox-sha256 PLATFORMKEY=HEX (repeatable),
// --ss2022-key-material TEXT, --ca-file PEM. --help (or -h) prints `usage` and the options on
// standard output and exits with status 0. Anything else is a usage error.
ToolOptions parse_tool_options(const std::string& program, int argc, char** argv,
                               std::string_view usage = {});

} // namespace tamri::tools
