#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <type_traits>

// The client's asynchronous runtime: every bridge call and background job runs as a task on
// a thread of its own (blocking I/O inside a task is fine), and work for the GUI thread is
// queued with post_to_main.
namespace tamri {

// Runs `fn` at once on a detached thread of its own: one that an ended task left waiting (for
// a few seconds), else a new one. An exception that escapes it is logged, never fatal.
// Gives false when no thread could be started: `fn` is then dropped without running, the
// failure is logged with the task's name, and the caller answers and releases whatever the
// task would have. Callable from any thread.
bool spawn_task(std::string name, std::function<void()> fn);

// Tests only: while set, every task fails to start as when no thread can be created.
void set_task_start_failure_for_testing(bool fail);

// Hands `fn` to `start`, which runs it on another thread, and waits for its result (or its
// exception). The waiting thread must not be the one `start` hands the work to.
template <class Start, class F> auto run_elsewhere_and_wait(Start start, F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    start([promise, fn = std::move(fn)]() mutable {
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

// Runs `fn` as a task and waits for its result. Never call it while holding a lock, and
// never from code on the exit path that the GUI thread waits for.
template <class F> auto block_on(F fn) -> std::invoke_result_t<F> {
    return run_elsewhere_and_wait([](std::function<void()> job) { spawn_task("block_on", std::move(job)); },
                                  std::move(fn));
}

// Number of tasks started with spawn_task that have not ended yet.
int running_task_count();

// Waits until no task runs, at most `limit`. Gives whether every task ended.
bool wait_for_tasks(std::chrono::milliseconds limit);

// Queues `fn` for the GUI thread (FIFO). Without a GUI loop (tools, tests) the queued work
// runs at once on the caller's thread, one job at a time.
void post_to_main(std::function<void()> fn);

// Installs the GUI loop's queue; called once by the desktop host before any task starts.
void set_main_dispatcher(std::function<void(std::function<void()>)> dispatcher);

} // namespace tamri
