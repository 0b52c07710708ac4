#pragma once

// Marks of the start-up's phases, for the window benchmark. With TAMRI_STARTUP_MARKS set in the
// environment, the first mark of each name is written to standard error as one line
// "startup-mark NAME SECONDS", SECONDS on the monotonic clock (the clock the benchmark starts
// the process by); without it a mark costs one flag test. Any thread.
namespace tamri {

void startup_mark(const char* name);

} // namespace tamri
