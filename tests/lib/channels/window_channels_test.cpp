/*
 * Tests the window channels against FakeHost, whose window fake can be told to fail one named
 * operation and whose event list records what the page is told. Toggling maximize flips the state
 * and announces it. Each failing host call becomes a WINDOW_CONTROL_FAILED error with no event and
 * no pending close-to-tray. A successful close removes the window and marks close-to-tray pending.
 */
#include "lib/channels/window_channels.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/channels/dispatch.h"
#include "lib/kernel/fake_host.h"

namespace tamri {
namespace {

using test::FakeHost;

TEST(WindowChannels, ToggleMaximizeFlipsAndAnnounces) {
    FakeHost host;
    // The window starts unmaximized: the first toggle maximizes and announces true, and the second
    // restores it and announces false.
    ASSERT_TRUE(handle_invoke(host.app, "main", "window:toggleMaximize", nullptr));
    ASSERT_TRUE(handle_invoke(host.app, "main", "window:toggleMaximize", nullptr));
    ASSERT_EQ(2u, host.events.events.size());
    EXPECT_EQ(json({{"isMaximized", true}}), host.events.events[0].second);
    EXPECT_EQ(json({{"isMaximized", false}}), host.events.events[1].second);
    EXPECT_EQ(json({{"isMaximized", false}}),
              *handle_invoke(host.app, "main", "window:isMaximized", nullptr));
}

TEST(WindowChannels, FrameworkFailuresBecomeWindowControlErrors) {
    struct Case {
        const char* channel;
        const char* failing;
        AppError expected;
    };
    // Close keeps the host's message as details.reason under its own message; the other channels
    // report the host's message directly.
    const std::vector<Case> cases = {
        {"window:minimize", "minimize", app_error("WINDOW_CONTROL_FAILED", "minimize failed")},
        {"window:isMaximized", "is_maximized", app_error("WINDOW_CONTROL_FAILED", "is_maximized failed")},
        {"window:toggleMaximize", "is_maximized", app_error("WINDOW_CONTROL_FAILED", "is_maximized failed")},
        {"window:toggleMaximize", "maximize", app_error("WINDOW_CONTROL_FAILED", "maximize failed")},
        {"window:close", "close",
         app_error("WINDOW_CONTROL_FAILED", "Failed to close main window", json{{"reason", "close failed"}})},
    };
    for (const Case& c : cases) {
        FakeHost host;
        // failing names the one host operation that should fail. toggleMaximize reads is_maximized
        // before calling maximize, so a failure in either one reaches it.
        host.windows.failing = c.failing;
        const auto reply = handle_invoke(host.app, "main", c.channel, nullptr);
        ASSERT_FALSE(reply) << c.channel;
        EXPECT_EQ(c.expected, reply.error()) << c.channel << " " << c.failing;
        EXPECT_TRUE(host.events.events.empty()) << c.channel;
        EXPECT_FALSE(host.state.close_to_tray_pending.load()) << c.channel;
    }
}

TEST(WindowChannels, CloseGoesToTheTray) {
    FakeHost host;
    const auto reply = handle_invoke(host.app, "main", "window:close", nullptr);
    ASSERT_TRUE(reply);
    EXPECT_EQ(json({{"ok", true}}), *reply);
    EXPECT_TRUE(host.state.close_to_tray_pending.load());
    EXPECT_FALSE(host.windows.window_exists);
}

} // namespace
} // namespace tamri
