/*
 * Converts system_clock time points to whole milliseconds since the Unix epoch, truncating, with
 * times before the epoch clamped to 0; now_ms applies this to the current time.
 */
#include "common/clock.h"

namespace tamri {

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    if (since.count() < 0) {
        return 0;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const auto seconds = static_cast<std::uint64_t>(ns / 1'000'000'000);
    const auto rest = static_cast<std::uint64_t>(ns % 1'000'000'000);
    return seconds * 1000 + rest / 1'000'000;
}

std::uint64_t now_ms() {
    return ms_since_epoch(std::chrono::system_clock::now());
}

} // namespace tamri
