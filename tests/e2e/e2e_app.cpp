// The desktop application with a test page embedded, for the window tests: the fixture page of
// tests/e2e/pages, the real page over a scripted core (the screens test), or the release page
// over the real core (the end-to-end runs through a tunnel). Test seams, read from the
// environment and compiled into these executables only:
//   TAMRI_E2E_EXTRA_ORIGIN  an http://127.0.0.1:PORT origin the window may navigate to, so a
//                           test can show that a page of another origin cannot reach the bridge
//   TAMRI_E2E_START_QUERY   parameters for the test page's first address
//   TAMRI_E2E_PAGE_SCRIPT   a script file run in every own page after its document is parsed
//   TAMRI_E2E_ACCOUNT_ENDPOINT, TAMRI_E2E_DOWNLOAD_PREFIX, TAMRI_E2E_CA_FILE,
//   TAMRI_E2E_LATENCY_PROBE_URL
//                           the build settings that ipc-cli's options of the same names override
//                           (stand-ins on loopback)
//   TAMRI_E2E_SINGBOX_SHA256  the digest of the executable the download stand-in serves
//                           (linux-x64)
// The page's console lines go to standard output.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/logging.h"
#include "lib/host/run.h"
#include "tools/common/tool_options.h"

namespace viewhost {
#ifdef TAMRI_E2E_RELEASE_PAGE
// The application's own page.
const GeneratedContext& generated_context();
#else
// The test page that this executable embeds.
const GeneratedContext& test_page_context();
#endif
} // namespace viewhost

namespace {

const viewhost::GeneratedContext& embedded_page() {
#ifdef TAMRI_E2E_RELEASE_PAGE
    return viewhost::generated_context();
#else
    return viewhost::test_page_context();
#endif
}

// The build settings with the overrides of the environment, read the way ipc-cli reads them
// from its command line.
tamri::BuildSettings settings_from_environment() {
    static constexpr std::pair<const char*, const char*> k_overrides[] = {
        {"TAMRI_E2E_ACCOUNT_ENDPOINT", "--account-endpoint"},
        {"TAMRI_E2E_DOWNLOAD_PREFIX", "--download-prefix"},
        {"TAMRI_E2E_CA_FILE", "--ca-file"},
        {"TAMRI_E2E_LATENCY_PROBE_URL", "--latency-probe-url"},
    };
    std::vector<std::string> arguments{"tamri-desktop"};
    for (const auto& [variable, option] : k_overrides) {
        if (const char* value = std::getenv(variable); value != nullptr) {
            arguments.emplace_back(option);
            arguments.emplace_back(value);
        }
    }
    if (const char* digest = std::getenv("TAMRI_E2E_SINGBOX_SHA256"); digest != nullptr) {
        arguments.emplace_back("--singbox-sha256");
        arguments.emplace_back(std::string("linux-x64=") + digest);
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    return tamri::tools::parse_tool_options("tamri-desktop", static_cast<int>(argv.size()), argv.data())
        .settings;
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    tamri::RunOptions options;
    options.console_to_stdout = true;
    options.settings = settings_from_environment();
    if (const char* origin = std::getenv("TAMRI_E2E_EXTRA_ORIGIN");
        origin != nullptr && std::string_view(origin).starts_with("http://127.0.0.1:")) {
        options.extra_navigation_origins.emplace_back(origin);
    }
    if (const char* query = std::getenv("TAMRI_E2E_START_QUERY"); query != nullptr) {
        options.start_query = query;
    }
    if (const char* script = std::getenv("TAMRI_E2E_PAGE_SCRIPT"); script != nullptr) {
        std::ifstream in(script);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) {
            std::fprintf(stderr, "tamri-desktop: cannot read %s\n", script);
            return 2;
        }
        options.test_script = text.str();
    }
    const int code = tamri::run(embedded_page(), options);
    tamri::flush_logs();
    std::fflush(stdout);
    std::_Exit(code);
}
