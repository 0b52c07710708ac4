/*
 * Tests the app channels against a fake host. The bootstrap-complete handler must emit the
 * download status, then the VPN status, then the maximize state, and only then show the main
 * window. When a state lock is poisoned, the handler either sends a default or skips that event.
 * The sign-in reveal reports its reason only to a newly created window, and only once, through the
 * startup auto-refresh reply.
 */
#include "lib/channels/app_channels.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tasks.h"
#include "lib/channels/dispatch.h"
#include "lib/kernel/fake_host.h"
#include "lib/kernel/main_window.h"

namespace tamri {
namespace {

using test::FakeHost;

TEST(BootstrapComplete, SendsTheThreeStatesInOrderThenReveals) {
    FakeHost host;
    {
        // The inner block ends the guard before the handler reads the same status.
        auto status = host.state.vpn_status.lock();
        *status = VpnStatusSnapshot{VpnState::connected, "node-1", 1234};
    }
    host.windows.maximized = true;
    const auto reply = handle_invoke(host.app, "main", "app:notifyBootstrapComplete", nullptr);
    ASSERT_TRUE(reply);
    EXPECT_EQ(json({{"ok", true}}), *reply);
    ASSERT_EQ(
        (std::vector<std::string>{"singboxDownload:onStatus", "vpn:onStatus", "window:onMaximizeChange"}),
        host.events.names());
    EXPECT_EQ(false, host.events.events[0].second["isDownloading"]);
    json vpn = host.events.events[1].second;
    // The send stamp differs on every run, so the test checks only its type and then removes it
    // before comparing.
    EXPECT_TRUE(vpn["ts"].is_number_unsigned());
    vpn.erase("ts");
    EXPECT_EQ(json({{"connectedAtMs", 1234}, {"detail", "node-1"}, {"state", "connected"}}), vpn);
    EXPECT_EQ(json({{"isMaximized", true}}), host.events.events[2].second);
    EXPECT_EQ(1, host.windows.count("show main")) << "the page has its events before the window shows";
}

TEST(BootstrapComplete, PoisonedLocksSendDefaultsOrNothing) {
    FakeHost host;
    // A poisoned VPN lock still yields an event with the disconnected default and null fields. A
    // poisoned download lock yields no event, so only two names remain.
    host.state.vpn_status.poison_for_test();
    host.state.singbox_download.poison_for_test();
    ASSERT_TRUE(handle_invoke(host.app, "main", "app:notifyBootstrapComplete", nullptr));
    ASSERT_EQ((std::vector<std::string>{"vpn:onStatus", "window:onMaximizeChange"}), host.events.names());
    json vpn = host.events.events[0].second;
    vpn.erase("ts");
    EXPECT_EQ(json({{"connectedAtMs", nullptr}, {"detail", nullptr}, {"state", "disconnected"}}), vpn);
}

// A window built anew for a start that needs a sign-in tells its page why, once; a window
// that was already there is only shown, and no later page hears of it.
TEST(SignInToConnect, ToldOnceToTheWindowBuiltForIt) {
    FakeHost host;
    const auto startup_reply = [&host] {
        return *handle_invoke(host.app, "main", "app:consumeStartupAutoRefresh", nullptr);
    };
    // The window already exists, so it is only shown, and the startup reply carries no sign-in
    // flag.
    reveal_main_window_to_sign_in(host.app);
    EXPECT_EQ(1, host.windows.count("show main"));
    EXPECT_EQ(json({{"shouldRefresh", true}}), startup_reply());

    // With no window, the reveal creates one through a queued task, so the test waits for tasks
    // before reading the reply.
    host.windows.window_exists = false;
    reveal_main_window_to_sign_in(host.app);
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(5)));
    EXPECT_EQ(1, host.windows.count("create"));
    EXPECT_EQ(json({{"shouldRefresh", false}, {"signInToConnect", true}}), startup_reply());
    // The second read shows that the flag was consumed by the first.
    EXPECT_EQ(json({{"shouldRefresh", false}}), startup_reply());
}

} // namespace
} // namespace tamri
