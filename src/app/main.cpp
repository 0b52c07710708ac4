// The program entry of the desktop application.
#include <cstdio>
#include <cstdlib>

#include "common/logging.h"
#include "lib/host/run.h"

int main() {
    const int code = tamri::run(viewhost::generated_context(), tamri::RunOptions{});
    // Tasks may still run: no static destructor may race them.
    tamri::flush_logs();
    std::fflush(stdout);
    std::_Exit(code);
}
