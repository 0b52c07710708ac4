#pragma once

#include <functional>
#include <type_traits>

#include "common/tasks.h"

// The GUI thread: GTK and WebKit are touched only there. Work from other threads reaches it
// through tamri::post_to_main, which this module points at the GLib main loop.
namespace viewhost {

// Makes the calling thread the GUI thread and routes post_to_main to the default GLib main
// context, strictly first in, first out (g_main_context_invoke would run work inline on the
// owner thread and so overtake work queued earlier). Call once, before any task starts.
void install_main_dispatcher();

bool on_main_thread();

// Runs `fn` on the GUI thread and waits for its result; runs it inline when called there.
// For questions from tasks (is the window maximized?). Never call it on the exit path, which
// blocks the GUI thread, nor while holding a lock.
template <class F> auto call_on_main(F fn) -> std::invoke_result_t<F> {
    if (on_main_thread()) {
        return fn();
    }
    return tamri::run_elsewhere_and_wait(
        [](std::function<void()> job) { tamri::post_to_main(std::move(job)); }, std::move(fn));
}

} // namespace viewhost
