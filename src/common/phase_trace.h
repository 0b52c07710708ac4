#pragma once

#include <string_view>

// A trace of the points a VPN start passes (inputs loaded, rendered, written, the digest and
// capability checks, the spawn, each control-API request, each status), for the toggle
// benchmark. Off by default: a point then costs one atomic load. A program installs a sink;
// with TAMRI_PHASE_TRACE set in the environment, every point is written to standard error as
// one line "phase POINT SECONDS [DETAIL]", SECONDS on the monotonic clock. Any thread.
namespace tamri {

// Called for every point while installed; it must not block and must not throw.
using PhaseSink = void (*)(std::string_view point, std::string_view detail);

// Installs `sink` (nullptr removes it). Install before the traced work starts.
void set_phase_sink(PhaseSink sink);

// Whether a sink is installed: callers skip building a detail that nobody reads.
bool phase_tracing();

// Hands `point` with `detail` (a program's name, a request: never a secret) to the sink.
void trace_phase(std::string_view point, std::string_view detail = {});

} // namespace tamri
