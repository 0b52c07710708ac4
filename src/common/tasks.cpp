#include "common/tasks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/logging.h"

namespace tamri {

namespace {

std::mutex g_count_mutex;
std::condition_variable g_count_changed;
int g_running = 0;

std::mutex g_dispatcher_mutex;
std::function<void(std::function<void()>)> g_dispatcher;
std::mutex g_inline_mutex;
std::atomic<bool> g_fail_task_starts{false};

void run_guarded(const std::string& name, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        core_logger()->error("[app] task {} ended abnormally: {}", name, e.what());
    } catch (...) {
        core_logger()->error("[app] task {} ended abnormally", name);
    }
}

} // namespace

bool spawn_task(std::string name, std::function<void()> fn) {
    {
        std::lock_guard lock(g_count_mutex);
        ++g_running;
    }
    try {
        if (g_fail_task_starts.load()) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        // The name is copied, not moved: the failure below still has to name the task.
        std::thread([name, fn = std::move(fn)]() {
            run_guarded(name, fn);
            std::lock_guard lock(g_count_mutex);
            --g_running;
            g_count_changed.notify_all();
        }).detach();
        return true;
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(g_count_mutex);
            --g_running;
        }
        g_count_changed.notify_all();
        core_logger()->error("[app] could not start task {}: {}", name, e.what());
        return false;
    }
}

void set_task_start_failure_for_testing(bool fail) {
    g_fail_task_starts.store(fail);
}

int running_task_count() {
    std::lock_guard lock(g_count_mutex);
    return g_running;
}

bool wait_for_tasks(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_count_mutex);
    return g_count_changed.wait_for(lock, limit, [] { return g_running == 0; });
}

void post_to_main(std::function<void()> fn) {
    std::function<void(std::function<void()>)> dispatcher;
    {
        std::lock_guard lock(g_dispatcher_mutex);
        dispatcher = g_dispatcher;
    }
    if (dispatcher) {
        dispatcher(std::move(fn));
        return;
    }
    std::lock_guard lock(g_inline_mutex);
    run_guarded("main", fn);
}

void set_main_dispatcher(std::function<void(std::function<void()>)> dispatcher) {
    std::lock_guard lock(g_dispatcher_mutex);
    g_dispatcher = std::move(dispatcher);
}

} // namespace tamri
