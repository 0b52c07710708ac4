/*
 * Turns a developer tool's command line into ToolOptions. It starts from the default paths and
 * build settings and overwrites each field an option names, so a later repeat of an option wins.
 * The exception is --singbox-sha256, whose entries build up per platform key. A malformed or
 * unknown option ends the process through usage_error with status 2. --help prints the usage text
 * and the shared option list, then exits with status 0.
 */
#include "tools/common/tool_options.h"

#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace tamri::tools {

void usage_error(const std::string& program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
    // Status 2 keeps usage errors apart from the 0 that help exits with.
    std::exit(2);
}

namespace {

constexpr const char* k_shared_options = R"(options:
  --data-dir DIR              the application's data folder (default: the user's own)
  --cache-dir DIR             the cache folder (avatars)
  --log-dir DIR               the log folder (default: DIR/logs of --data-dir)
  --account-endpoint URL      the account service (https), in place of the built-in one
  --download-prefix URL       the download server (https; http only on loopback)
  --avatar-base-url URL       the avatar service
  --latency-probe-url URL     the URL of "connect" latency tests (https)
  --singbox-sha256 KEY=HEX    the digest of the sing-box executable for a platform
                              (linux-x64=HEX); repeatable
  --ss2022-key-material TEXT  the Shadowsocks-2022 key material
  --ca-file PEM               a CA certificate trusted besides the system's
  --help, -h                  this text
)";

[[noreturn]] void print_help(const std::string& program, std::string_view usage) {
    // Without a tool-specific usage text, a generic one-line usage built from the program name is
    // printed.
    if (usage.empty()) {
        std::printf("usage: %s [options]\n", program.c_str());
    } else {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
    }
    std::fputs(k_shared_options, stdout);
    std::fflush(stdout);
    std::exit(0);
}

} // namespace

ToolOptions parse_tool_options(const std::string& program, int argc, char** argv, std::string_view usage) {
    ToolOptions options;
    // Remembers an explicit --log-dir so that --data-dir never replaces it, whatever the order.
    // "--log-dir /l --data-dir /d" keeps /l, while "--data-dir /d" alone gives /d/logs.
    bool log_dir_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // The value lambda moves i past the argument it consumes. Because usage_error never
        // returns, argv is never read beyond argc.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage_error(program, "option " + name + " needs a value");
            }
            return argv[++i];
        };
        // Help acts at once, so options after it are neither parsed nor checked.
        if (name == "--help" || name == "-h") {
            print_help(program, usage);
        }
        if (name == "--data-dir") {
            options.paths.data_dir = value();
            if (!log_dir_given) {
                options.paths.log_dir = options.paths.data_dir / "logs";
            }
        } else if (name == "--cache-dir") {
            options.paths.cache_dir = value();
        } else if (name == "--log-dir") {
            options.paths.log_dir = value();
            log_dir_given = true;
        } else if (name == "--account-endpoint") {
            options.settings.account_api_endpoint = value();
        } else if (name == "--download-prefix") {
            options.settings.download_prefix = value();
        } else if (name == "--avatar-base-url") {
            options.settings.avatar_base_url = value();
        } else if (name == "--latency-probe-url") {
            options.settings.latency_probe_url = value();
        } else if (name == "--ss2022-key-material") {
            options.settings.ss2022_key_material = value();
        } else if (name == "--ca-file") {
            options.settings.extra_ca_file = value();
        } else if (name == "--singbox-sha256") {
            const std::string entry = value();
            const auto eq = entry.find('=');
            // Refuses a missing '=', an empty key such as "=ab12" and an empty digest such as
            // "linux-x64=".
            if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) {
                usage_error(program, "--singbox-sha256 takes PLATFORMKEY=HEX");
            }
            // The digest goes through ascii_lower while the key is kept as typed; a repeated key
            // replaces the earlier digest.
            options.settings.singbox_sha256[entry.substr(0, eq)] = ascii_lower(entry.substr(eq + 1));
        } else {
            usage_error(program, "unknown option " + name + " (see --help)");
        }
    }
    return options;
}

} // namespace tamri::tools
