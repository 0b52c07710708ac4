#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "common/tasks.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;

// Threads of ended tasks wait for more work: a new task must still start at once, never queue
// behind a running one, even when it is the running one that waits for it.
TEST(Tasks, ATaskStartsAtOnceWhileOthersRunAndThreadsWait) {
    // Leave threads of ended tasks waiting.
    for (int i = 0; i < 3; ++i) {
        spawn_task("warm-up", [] {});
    }
    ASSERT_TRUE(wait_for_tasks(5s));

    constexpr int k_chain = 6;
    auto done = std::make_shared<std::promise<void>>();
    std::function<void(int)> link = [&link, done](int left) {
        if (left == 0) {
            done->set_value();
            return;
        }
        // Each task waits for the one it starts: queued behind a busy thread, it would hang.
        auto next = std::make_shared<std::promise<void>>();
        auto ended = next->get_future();
        spawn_task("link", [&link, left, next] {
            link(left - 1);
            next->set_value();
        });
        ended.wait();
    };
    spawn_task("chain", [&link] { link(k_chain); });
    ASSERT_EQ(done->get_future().wait_for(10s), std::future_status::ready);
    // Counted are tasks, not the threads that wait for the next one.
    EXPECT_TRUE(wait_for_tasks(5s));
    EXPECT_EQ(running_task_count(), 0);
}

TEST(Tasks, WhatATaskHoldsIsReleasedWhenItEnds) {
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    spawn_task("holder", [held = std::move(held)] {});
    ASSERT_TRUE(wait_for_tasks(5s));
    // Its thread stays waiting for a next task, but the task's captures are gone.
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace tamri
