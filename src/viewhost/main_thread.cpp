/*
 * Carries work posted from any thread onto the GLib main loop, in the order it was posted. enqueue
 * adds a job under the mutex and arranges one idle callback. drain_queue then runs jobs until the
 * queue is empty.
 */
#include "viewhost/main_thread.h"

#include <deque>
#include <mutex>
#include <thread>

#include <glib.h>

#include "common/logging.h"

namespace viewhost {

namespace {

std::thread::id g_main_thread;
std::mutex g_queue_mutex;
std::deque<std::function<void()>> g_queue;
// Set while an idle callback is pending, so that many posts cost only one wakeup. It is cleared
// under the lock when the queue is found empty, so a job added after that arranges a new callback.
bool g_drain_scheduled = false;

gboolean drain_queue(gpointer) {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(g_queue_mutex);
            if (g_queue.empty()) {
                g_drain_scheduled = false;
                return G_SOURCE_REMOVE;
            }
            // The job is taken out under the lock but run outside it, so a job can post more work,
            // which this same pass then runs.
            job = std::move(g_queue.front());
            g_queue.pop_front();
        }
        // Each job's exception is caught and logged, so one failing job does not stop the ones
        // queued after it.
        try {
            job();
        } catch (const std::exception& e) {
            tamri::core_logger()->error("[app] work on the GUI thread ended abnormally: {}", e.what());
        } catch (...) {
            tamri::core_logger()->error("[app] work on the GUI thread ended abnormally");
        }
    }
}

void enqueue(std::function<void()> job) {
    bool schedule = false;
    {
        std::lock_guard lock(g_queue_mutex);
        g_queue.push_back(std::move(job));
        if (!g_drain_scheduled) {
            g_drain_scheduled = true;
            schedule = true;
        }
    }
    if (schedule) {
        // g_idle_add_full is safe from any thread and wakes the default context.
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
    }
}

} // namespace

void install_main_dispatcher() {
    g_main_thread = std::this_thread::get_id();
    tamri::set_main_dispatcher(enqueue);
}

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

} // namespace viewhost
