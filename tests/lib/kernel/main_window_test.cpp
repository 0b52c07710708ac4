/*
 * Tests reveal_main_window and create_main_window over FakeHost. They check the order of window
 * calls when any one step fails, and that two reveals of a closed window create it only once. They
 * also check that a failed or unstartable re-creation clears window_create_pending, so the next
 * reveal tries again. Re-creation runs as a task, so the tests hold it with a promise or
 * wait_for_tasks before they count calls.
 */
#include "lib/kernel/main_window.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/tasks.h"
#include "fake_host.h"

namespace tamri {
namespace {

using test::contains_line;
using test::FakeHost;
using test::LogCapture;

// Each case uses a fresh host. A failing step does not stop the later ones: with a failing
// is_minimized, unminimize is skipped, yet show and focus still run.
TEST(RevealMainWindow, TriesEveryStepInOrder) {
    struct Case {
        const char* name;
        bool minimized;
        const char* failing;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"minimized", true, "", {"is_minimized main", "unminimize main", "show main", "focus main"}},
        {"not minimized", false, "", {"is_minimized main", "show main", "focus main"}},
        {"question fails", true, "is_minimized", {"is_minimized main", "show main", "focus main"}},
        {"unminimize fails",
         true,
         "unminimize",
         {"is_minimized main", "unminimize main", "show main", "focus main"}},
        {"show fails", false, "show", {"is_minimized main", "show main", "focus main"}},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.windows.minimized = c.minimized;
        host.windows.failing = c.failing;
        reveal_main_window(host.app);
        EXPECT_EQ(c.calls, host.windows.calls) << c.name;
        // The window exists in every case, so no re-creation starts and the pending flag stays
        // down.
        EXPECT_FALSE(host.state.window_create_pending.load()) << c.name;
    }
}

TEST(RevealMainWindow, TwoRevealsOfAClosedWindowCreateOne) {
    FakeHost host;
    host.windows.window_exists = false;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The first re-creation blocks here until release is set, so window_create_pending stays up
    // while the second reveal runs.
    host.windows.before_create = [released] {
        released.wait();
    };

    reveal_main_window(host.app);
    // Finds the flag up and must start no second creation; count("create") stays 1.
    reveal_main_window(host.app); // while the first re-creation runs
    EXPECT_TRUE(host.state.window_create_pending.load());
    release.set_value();
    // Counts come only after the task ends; the five-second limit keeps a hung task from hanging
    // the test.
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(5)));

    EXPECT_EQ(1, host.windows.count("create"));
    EXPECT_EQ(0, host.windows.count("show main")) << "a re-created window waits for its page";
    EXPECT_FALSE(host.state.window_create_pending.load());
    // Created but not booted yet: a later reveal shows it at once.
    reveal_main_window(host.app);
    EXPECT_EQ(1, host.windows.count("show main"));
}

TEST(RevealMainWindow, FailedRecreationWarnsAndAllowsTheNextTry) {
    FakeHost host;
    LogCapture log;
    host.windows.window_exists = false;
    host.windows.create_error = "no display";
    reveal_main_window(host.app);
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(5)));
    EXPECT_FALSE(host.state.window_create_pending.load());
    // The warning carries the error's debug form, with details rendered as JSON, under the window
    // tag.
    EXPECT_TRUE(contains_line(log.lines(),
                              "[warning] [window] Failed to recreate main window: AppError { code: "
                              "\"MAIN_WINDOW_CREATE_FAILED\", message: \"Failed to create main window\", "
                              "details: Some({\"reason\":\"no display\"}) }"));
    reveal_main_window(host.app);
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(5)));
    // Two creations show that the failure left the pending flag down.
    EXPECT_EQ(2, host.windows.count("create"));
}

TEST(RevealMainWindow, ARecreationThatCannotStartAllowsTheNextTry) {
    FakeHost host;
    LogCapture log;
    host.windows.window_exists = false;
    {
        // No task can start inside this scope, so the reveal must log the failed start and drop
        // the pending flag itself.
        test::FailingTaskStarts no_threads;
        reveal_main_window(host.app);
    }
    EXPECT_FALSE(host.state.window_create_pending.load());
    EXPECT_TRUE(contains_line(log.lines(), "[error] [app] could not start task create_main_window: "));
    reveal_main_window(host.app);
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(5)));
    // Only the second reveal's task ran; the start that failed created nothing.
    EXPECT_EQ(1, host.windows.count("create"));
}

// Three cases. An existing window is returned untouched. A missing window configuration fails
// before any creation. A host creation error becomes MAIN_WINDOW_CREATE_FAILED, with the host's
// reason in details.
TEST(CreateMainWindow, ErrorsAndTheExistingWindow) {
    {
        FakeHost host;
        ASSERT_TRUE(create_main_window(host.app));
        EXPECT_EQ(0, host.windows.count("create")) << "an existing window is returned as it is";
    }
    {
        FakeHost host;
        host.windows.window_exists = false;
        host.windows.has_config = false;
        const auto created = create_main_window(host.app);
        ASSERT_FALSE(created);
        EXPECT_EQ(app_error("MAIN_WINDOW_CONFIG_NOT_FOUND", "Failed to find main window configuration",
                            json{{"label", "main"}}),
                  created.error());
    }
    {
        FakeHost host;
        host.windows.window_exists = false;
        host.windows.create_error = "refused";
        const auto created = create_main_window(host.app);
        ASSERT_FALSE(created);
        EXPECT_EQ(app_error("MAIN_WINDOW_CREATE_FAILED", "Failed to create main window",
                            json{{"reason", "refused"}}),
                  created.error());
    }
}

} // namespace
} // namespace tamri
