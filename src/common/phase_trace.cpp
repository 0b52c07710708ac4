/*
 * Keeps the installed phase sink in one atomic function pointer: trace_phase reads and calls it,
 * and set_phase_sink replaces it. The slot starts holding the standard-error printer when
 * TAMRI_PHASE_TRACE is set at its first use, and empty otherwise.
 */
#include "common/phase_trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tamri {

namespace {

void print_phase(std::string_view point, std::string_view detail) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // One write per line, so that lines of two threads never mix.
    std::fprintf(stderr, "phase %.*s %lld.%06ld%s%.*s\n", static_cast<int>(point.size()), point.data(),
                 static_cast<long long>(now.tv_sec), now.tv_nsec / 1000, detail.empty() ? "" : " ",
                 static_cast<int>(detail.size()), detail.data());
}

std::atomic<PhaseSink>& sink_slot() {
    // A function-local static, so the environment is read only once, at the first call of any of
    // the three functions below.
    static std::atomic<PhaseSink> slot{std::getenv("TAMRI_PHASE_TRACE") != nullptr ? &print_phase : nullptr};
    return slot;
}

} // namespace

void set_phase_sink(PhaseSink sink) {
    sink_slot().store(sink, std::memory_order_release);
}

bool phase_tracing() {
    return sink_slot().load(std::memory_order_acquire) != nullptr;
}

void trace_phase(std::string_view point, std::string_view detail) {
    if (const PhaseSink sink = sink_slot().load(std::memory_order_acquire); sink != nullptr) {
        sink(point, detail);
    }
}

} // namespace tamri
