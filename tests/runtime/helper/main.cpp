// A helper that the runtime tests spawn as a child:
//   runtime-test-helper fds                      prints its open descriptors ("0 1 2") and exits
//   runtime-test-helper start DATA BINARY CONFIG starts sing-box the way the client does, prints
//                                                "started PID" and waits to be killed
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "common/http_client.h"
#include "lib/app.h"
#include "runtime/local_runtime.h"

namespace {

int report_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 2;
    }
    std::set<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            fds.insert(std::atoi(name.c_str()));
        }
    }
    fds.erase(::dirfd(dir));
    ::closedir(dir);
    std::string line;
    for (int fd : fds) {
        line += (line.empty() ? "" : " ") + std::to_string(fd);
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

int start_runtime(const char* data_dir, const char* binary, const char* config) {
    tamri::http_global_init();
    auto client = tamri::HttpClient::create(tamri::HttpClientOptions{});
    if (!client) {
        return 2;
    }
    auto* state = new tamri::BridgeState(*client);
    auto* app = new tamri::App{.state = *state,
                               .settings = tamri::BuildSettings{},
                               .paths = tamri::AppPaths{data_dir, data_dir, data_dir, {}}};
    auto started = tamri::start_local_runtime(*app, *client, "orphan", binary, config);
    if (!started) {
        std::printf("failed %s\n", started.error().code.c_str());
        return 1;
    }
    std::printf("started %u\n", state->vpn_process.lock()->get()->pid());
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "fds") {
        return report_descriptors();
    }
    if (argc == 5 && std::string(argv[1]) == "start") {
        return start_runtime(argv[2], argv[3], argv[4]);
    }
    std::fprintf(stderr, "usage: runtime-test-helper fds | start DATA BINARY CONFIG\n");
    return 2;
}
