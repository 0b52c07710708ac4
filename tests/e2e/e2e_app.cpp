// The desktop application with a test page embedded, for the window tests: the fixture page of
// tests/e2e/pages, or the real page over a scripted core (the screens test). Two test seams,
// read from the environment and compiled into this executable only:
//   TAMRI_E2E_EXTRA_ORIGIN  an http://127.0.0.1:PORT origin the window may navigate to, so a
//                           test can show that a page of another origin cannot reach the bridge
//   TAMRI_E2E_START_QUERY   parameters for the test page's first address
//   TAMRI_E2E_DOWNLOAD_PREFIX  an http://127.0.0.1:PORT download prefix (a download stand-in)
//   TAMRI_E2E_SINGBOX_SHA256   the digest of the executable that stand-in serves (linux-x64)
// The page's console lines go to standard output.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/http_client.h"
#include "common/logging.h"
#include "lib/host/run.h"

namespace viewhost {
// The test page that this executable embeds.
const GeneratedContext& test_page_context();
} // namespace viewhost

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    tamri::http_global_init();
    tamri::RunOptions options;
    options.console_to_stdout = true;
    if (const char* origin = std::getenv("TAMRI_E2E_EXTRA_ORIGIN");
        origin != nullptr && std::string_view(origin).starts_with("http://127.0.0.1:")) {
        options.extra_navigation_origins.emplace_back(origin);
    }
    if (const char* query = std::getenv("TAMRI_E2E_START_QUERY"); query != nullptr) {
        options.start_query = query;
    }
    if (const char* prefix = std::getenv("TAMRI_E2E_DOWNLOAD_PREFIX");
        prefix != nullptr && std::string_view(prefix).starts_with("http://127.0.0.1:")) {
        options.settings.download_prefix = prefix;
    }
    if (const char* digest = std::getenv("TAMRI_E2E_SINGBOX_SHA256"); digest != nullptr) {
        options.settings.singbox_sha256["linux-x64"] = digest;
    }
    const int code = tamri::run(viewhost::test_page_context(), options);
    tamri::flush_logs();
    std::fflush(stdout);
    std::_Exit(code);
}
