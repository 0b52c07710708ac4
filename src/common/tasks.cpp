#include "common/tasks.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

// The thread of an ended task waits a while for the next task before it ends: the bridge starts
// a task for every page call, and a thread at hand answers sooner than a new one.
constexpr auto k_idle_thread_life = std::chrono::seconds(5);

struct Pool {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<std::pair<std::string, std::function<void()>>> work;
    int idle = 0; // threads waiting for work
};

// Never destroyed: threads may still wait on it while the process exits.
Pool& pool() {
    static auto* const instance = new Pool();
    return *instance;
}

void task_thread(std::string name, std::function<void()> fn) {
    for (;;) {
        run_guarded(name, fn);
        // What the task holds goes before it counts as ended.
        fn = nullptr;
        {
            std::lock_guard lock(g_count_mutex);
            --g_running;
        }
        g_count_changed.notify_all();
        Pool& waiting = pool();
        std::unique_lock lock(waiting.mutex);
        ++waiting.idle;
        const bool more = waiting.work_ready.wait_for(lock, k_idle_thread_life,
                                                      [&waiting] { return !waiting.work.empty(); });
        --waiting.idle;
        if (!more) {
            return;
        }
        std::tie(name, fn) = std::move(waiting.work.front());
        waiting.work.pop_front();
    }
}

} // namespace

bool spawn_task(std::string name, std::function<void()> fn) {
    {
        std::lock_guard lock(g_count_mutex);
        ++g_running;
    }
    if (!g_fail_task_starts.load()) {
        // Only as many queued tasks as there are waiting threads: a task never waits for another.
        Pool& waiting = pool();
        std::lock_guard lock(waiting.mutex);
        if (waiting.idle > static_cast<int>(waiting.work.size())) {
            waiting.work.emplace_back(std::move(name), std::move(fn));
            waiting.work_ready.notify_one();
            return true;
        }
    }
    try {
        if (g_fail_task_starts.load()) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        // The name is copied, not moved: the failure below still has to name the task.
        std::thread(task_thread, name, std::move(fn)).detach();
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
