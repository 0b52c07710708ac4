/*
 * Handles a main-window close that waits for its page. ask_page_to_close stores a callback in
 * PageCloseWait, starts a timer task and sends the close-requested event. Whichever comes first,
 * page_close_answered or the timer's expiry, clears `waiting` and posts the callback to the main
 * thread with its outcome. Each wait takes a round number, so a timer left over from an earlier
 * round cannot settle a later one.
 */
#include "lib/kernel/page_close.h"

#include "common/logging.h"
#include "common/tasks.h"
#include "lib/kernel/main_window.h"

namespace tamri {

bool ask_page_to_close(App& app, std::function<void(PageCloseAnswer)> then, WaitingFollowUp waiting) {
    if (app.windows == nullptr || app.events == nullptr || !app.windows->exists(k_main_window_label)) {
        return false;
    }
    PageCloseWait& wait = app.state.page_close;
    std::uint64_t round = 0;
    {
        std::lock_guard lock(wait.mutex);
        // A wait already under way is not restarted. With replace the new callback takes over;
        // otherwise the first callback stays.
        if (wait.waiting) {
            if (waiting == WaitingFollowUp::replace) {
                wait.then = std::move(then);
            }
            return true;
        }
        wait.waiting = true;
        wait.then = std::move(then);
        round = ++wait.round;
    }
    const bool timed = spawn_task("page_close_wait", [&app, round] {
        PageCloseWait& wait = app.state.page_close;
        std::unique_lock lock(wait.mutex);
        const auto limit = wait.limit;
        if (wait.settled.wait_for(lock, limit, [&] { return !wait.waiting || wait.round != round; })) {
            return;
        }
        wait.waiting = false;
        auto then = std::move(wait.then);
        lock.unlock();
        core_logger()->warn(
            "[window] The page did not ask for its window's close within {} ms; closing without it",
            limit.count());
        post_to_main([then = std::move(then)] {
            if (then) {
                then(PageCloseAnswer::timed_out);
            }
        });
    });
    // If the timer task cannot start, the wait is undone, and false reports that the page was not
    // asked.
    if (!timed) {
        std::lock_guard lock(wait.mutex);
        wait.waiting = false;
        wait.then = nullptr;
        return false;
    }
    app.emit(k_close_requested_event, json::object());
    return true;
}

void page_close_answered(App& app) {
    PageCloseWait& wait = app.state.page_close;
    std::function<void(PageCloseAnswer)> then;
    {
        std::lock_guard lock(wait.mutex);
        if (!wait.waiting) {
            return;
        }
        wait.waiting = false;
        then = std::move(wait.then);
    }
    wait.settled.notify_all();
    post_to_main([then = std::move(then)] {
        if (then) {
            then(PageCloseAnswer::answered);
        }
    });
}

} // namespace tamri
