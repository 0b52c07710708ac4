#pragma once

#include <functional>
#include <future>
#include <memory>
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
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) {
        return fn();
    }
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    tamri::post_to_main([promise, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise->set_value();
            } else {
                promise->set_value(fn());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future.get();
}

} // namespace viewhost
