#pragma once

#include <chrono>
#include <cstdint>

namespace tamri {

// Milliseconds since the UNIX epoch of a clock reading: whole seconds times 1000 plus the
// nanoseconds divided by 1,000,000, truncated; 0 for a reading before the epoch.
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point when);

// The time stamp of every event and stored time ("ts", "connectedAtMs").
std::uint64_t now_ms();

} // namespace tamri
