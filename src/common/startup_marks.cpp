/*
 * Writes each named start-up mark at most once per process. The monotonic time is taken before the
 * lock, so waiting on another thread's mark does not move the stamp.
 */
#include "common/startup_marks.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

namespace tamri {

void startup_mark(const char* name) {
    static const bool enabled = std::getenv("TAMRI_STARTUP_MARKS") != nullptr;
    if (!enabled) {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    static std::mutex mutex;
    static std::set<std::string> seen;
    std::lock_guard lock(mutex);
    // A name seen before prints nothing.
    if (!seen.insert(name).second) {
        return;
    }
    std::fprintf(stderr, "startup-mark %s %lld.%06ld\n", name, static_cast<long long>(now.tv_sec),
                 now.tv_nsec / 1000);
    std::fflush(stderr);
}

} // namespace tamri
