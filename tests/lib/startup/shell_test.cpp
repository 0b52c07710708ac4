/*
 * Tests how the start-up shell handles exit requests, window and tray-menu events, close requests
 * that wait for the page, second instances and application set-up, each over a fresh FakeHost. The
 * flags close_to_tray_pending and quitting tie these together. A close of the main window to the
 * tray makes the next exit request be prevented. The quit steps stop the VPN, remove the tray icon
 * and set quitting, so they run once. The fake only records exit requests, so the tests call
 * handle_exit_request by hand to play the exit that would follow.
 */
#include "lib/startup/shell.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "common/tasks.h"
#include "lib/channels/dispatch.h"
#include "lib/kernel/fake_host.h"
#include "lib/kernel/page_close.h"
#include "tray/tray.h"

namespace tamri {
namespace {

using test::contains_line;
using test::FakeHost;
using test::LogCapture;

// A pending close prevents the exit only when a tray exists and the app is not quitting. Otherwise
// the first exit runs the quit steps and sets quitting, and any later exit goes straight ahead.
// Example: pending close, tray, not quitting gives prevent and leaves quitting false.
TEST(ExitPolicy, FlagsDecideEachExitRequest) {
    struct Case {
        const char* name;
        bool close_pending;
        bool quitting;
        CloseTarget target;
        ExitDecision decision;
        bool quitting_after;
    };
    constexpr CloseTarget tray = CloseTarget::tray;
    const std::vector<Case> cases = {
        {"window closed to the tray", true, false, tray, ExitDecision::prevent, false},
        {"window closed without a tray", true, false, CloseTarget::nowhere,
         ExitDecision::run_quit_steps_then_exit, true},
        {"first real exit", false, false, tray, ExitDecision::run_quit_steps_then_exit, true},
        {"exit after the quit steps", false, true, tray, ExitDecision::exit, true},
        {"close pending while quitting", true, true, tray, ExitDecision::exit, true},
    };
    for (const Case& c : cases) {
        BridgeState state;
        state.close_to_tray_pending.store(c.close_pending);
        state.quitting.store(c.quitting);
        EXPECT_EQ(c.decision, decide_exit_request(state, c.target)) << c.name;
        // The pending close is cleared whatever the decision, so one close to the tray prevents
        // one exit only.
        EXPECT_FALSE(state.close_to_tray_pending.load()) << c.name << ": the flag is consumed";
        EXPECT_EQ(c.quitting_after, state.quitting.load()) << c.name;
    }
}

TEST(ExitPolicy, QuitStepsRunOnce) {
    FakeHost host;
    host.tray.icon_exists = true;
    // false lets the exit go ahead. The second call finds quitting set and removes nothing, so
    // removed holds a single id.
    EXPECT_FALSE(handle_exit_request(host.app));
    EXPECT_FALSE(handle_exit_request(host.app));
    EXPECT_EQ(std::vector<std::string>{"zuf-main-tray"}, host.tray.removed);
}

TEST(ExitPolicy, ALostDisplayStopsTheVpnAndLeavesTheTrayAlone) {
    FakeHost host;
    host.tray.icon_exists = true;
    test::LogCapture log;
    stop_after_display_lost(host.app);
    EXPECT_TRUE(contains_line(log.lines(), "[vpn] operation=stop"));
    // The quit is marked done, so the later exit request finds nothing left to run and removes no
    // icon.
    EXPECT_TRUE(host.state.quitting.load());
    EXPECT_TRUE(host.tray.removed.empty()) << "the tray went with the display";
    EXPECT_TRUE(host.exit_requests.empty()) << "the display handler ends the process itself";
    // A later exit request finds the quit done.
    EXPECT_FALSE(handle_exit_request(host.app));
    EXPECT_TRUE(host.tray.removed.empty());
}

TEST(ExitPolicy, ClosingTheWindowKeepsTheProcessInTheTray) {
    FakeHost host;
    host.tray.icon_exists = true;
    // With a tray icon present, closing main sets close_to_tray_pending. The next exit is
    // prevented and no quit step runs.
    handle_window_event(host.app, "main", WindowEventKind::close_requested);
    EXPECT_TRUE(handle_exit_request(host.app)) << "the exit after a close to the tray is prevented";
    EXPECT_TRUE(host.tray.removed.empty());
    EXPECT_FALSE(host.state.quitting.load());

    // Once quitting, a close is no close to the tray.
    host.state.quitting.store(true);
    // While quitting, the close is not taken as a close to the tray, so the exit request goes
    // through.
    handle_window_event(host.app, "main", WindowEventKind::close_requested);
    EXPECT_FALSE(host.state.close_to_tray_pending.load());
    EXPECT_FALSE(handle_exit_request(host.app));

    FakeHost other;
    handle_window_event(other.app, "settings", WindowEventKind::close_requested);
    EXPECT_FALSE(other.state.close_to_tray_pending.load()) << "only the main window goes to the tray";
}

TEST(ExitPolicy, ClosingTheWindowWithoutATrayQuits) {
    FakeHost host; // no icon: its creation failed, or nothing on the desktop shows one
    LogCapture log;
    handle_window_event(host.app, "main", WindowEventKind::close_requested);
    // With no icon, the close does not keep the process: the next exit request runs the quit steps
    // and is allowed.
    EXPECT_FALSE(handle_exit_request(host.app));
    EXPECT_TRUE(host.state.quitting.load());
    EXPECT_TRUE(contains_line(log.lines(), "[vpn] operation=stop")) << "the quit steps stop the VPN";
    EXPECT_TRUE(contains_line(log.lines(), "[app] No tray shows the icon: closing the window quits"));
}

TEST(ExitPolicy, ResizeAnnouncesTheMaximizedState) {
    FakeHost host;
    host.windows.maximized = true;
    // The handler asks the window whether it is maximized and emits the answer as isMaximized.
    handle_window_event(host.app, "main", WindowEventKind::resized);
    ASSERT_EQ(std::vector<std::string>{"window:onMaximizeChange"}, host.events.names());
    EXPECT_EQ(json({{"isMaximized", true}}), host.events.events[0].second);
}

TEST(TrayMenu, OpenWindowRevealsAndQuitExitsWithZero) {
    FakeHost host;
    // The window exists, so it is shown at once with no re-creation.
    handle_menu_event(host.app, "tray:open-window");
    EXPECT_EQ(1, host.windows.count("show main"));

    // An unknown menu id is ignored and asks for no exit.
    handle_menu_event(host.app, "tray:unknown");
    EXPECT_TRUE(host.exit_requests.empty());

    host.tray.icon_exists = true;
    host.windows.window_exists = false; // closed to the tray: no page to wait for
    // With no window there is no page to wait for, so quit runs the steps itself and asks to exit
    // with code 0.
    handle_menu_event(host.app, "tray:quit");
    EXPECT_TRUE(host.state.quitting.load());
    EXPECT_EQ(std::vector<std::string>{"zuf-main-tray"}, host.tray.removed);
    EXPECT_EQ(std::vector<int>{0}, host.exit_requests);
    // The exit request that follows goes ahead without a second run of the steps.
    EXPECT_FALSE(handle_exit_request(host.app));
    // A second quit asks to exit again, but the steps are already done, so removed keeps one
    // entry.
    handle_menu_event(host.app, "tray:quit");
    EXPECT_EQ(1u, host.tray.removed.size());
    EXPECT_EQ((std::vector<int>{0, 0}), host.exit_requests);
}

// The page saves a change it shows but has not saved before its window goes: it hears the close
// request and asks for the close itself once done.
TEST(PageClose, TheTraysQuitWaitsForThePage) {
    // The main window is open, so the tray's quit first asks the page through
    // k_close_requested_event; quitting and the exit wait until the page invokes window:close.
    FakeHost host;
    host.tray.icon_exists = true;
    handle_menu_event(host.app, "tray:quit");
    // A second quit while the page is being asked sends no second event.
    handle_menu_event(host.app, "tray:quit");
    EXPECT_TRUE(handle_close_request(host.app, "main")) << "a close meanwhile waits as well";
    EXPECT_EQ(std::vector<std::string>{k_close_requested_event}, host.events.names()) << "asked once";
    EXPECT_TRUE(host.exit_requests.empty());
    EXPECT_FALSE(host.state.quitting.load());

    // The page's own close shuts the window and lets the held quit go on: the steps run once and
    // exit code 0 is asked for.
    ASSERT_TRUE(handle_invoke(host.app, "main", "window:close", nullptr));
    EXPECT_EQ(1, host.windows.count("close main"));
    EXPECT_TRUE(host.state.quitting.load()) << "the close did not undo the quit";
    EXPECT_EQ(std::vector<std::string>{"zuf-main-tray"}, host.tray.removed);
    EXPECT_EQ(std::vector<int>{0}, host.exit_requests);
}

TEST(PageClose, TheWindowManagersCloseWaitsForThePageOrItsTimeLimit) {
    FakeHost host;
    // Returns true when it holds the window for the page. A window other than main is not held.
    EXPECT_FALSE(handle_close_request(host.app, "settings")) << "only the main window has the page";
    EXPECT_TRUE(handle_close_request(host.app, "main"));
    // A repeated request is still held, but no second event goes out while the page is being
    // asked.
    EXPECT_TRUE(handle_close_request(host.app, "main"));
    EXPECT_EQ(std::vector<std::string>{k_close_requested_event}, host.events.names());
    EXPECT_EQ(0, host.windows.count("close main")) << "the window stays until the page asks";
    ASSERT_TRUE(handle_invoke(host.app, "main", "window:close", nullptr));
    EXPECT_EQ(1, host.windows.count("close main"));
    EXPECT_TRUE(host.exit_requests.empty());
    // The window is gone after the close, so there is nothing left to hold.
    EXPECT_FALSE(handle_close_request(host.app, "main")) << "no window left to ask";

    FakeHost quitting;
    quitting.state.quitting.store(true);
    // While quitting, a close is not held for the page.
    EXPECT_FALSE(handle_close_request(quitting.app, "main"));

    // A page that never asks does not keep the window.
    FakeHost silent;
    // A short limit keeps the wait brief. When it runs out, the window is closed as if the page
    // had asked, and the close still counts as a close to the tray.
    silent.state.page_close.limit = std::chrono::milliseconds(20);
    LogCapture log;
    EXPECT_TRUE(handle_close_request(silent.app, "main"));
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(5)));
    EXPECT_EQ(1, silent.windows.count("close main"));
    EXPECT_TRUE(silent.state.close_to_tray_pending.load());
    EXPECT_TRUE(
        contains_line(log.lines(), "[window] The page did not ask for its window's close within 20 ms"));
}

TEST(SecondInstance, RevealsTheWindow) {
    FakeHost host;
    host.windows.window_exists = false;
    // With no window, the reveal re-creates it in a task, which the test waits for.
    on_second_instance(host.app);
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(5)));
    EXPECT_EQ(1, host.windows.count("create"));
}

// The hooks replace three start-up steps. Cleanup and tray set-up both fail, and the refresh
// blocks on a promise. This shows that setup_application runs cleanup before the tray, logs each
// failure as a warning and carries on, and returns without waiting for the refresh.
TEST(SetupApplication, RunsItsStepsInOrderAndSurvivesFailures) {
    FakeHost host;
    LogCapture log;
    std::vector<std::string> steps;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::shared_ptr<HttpClient>> refresh_client;
    StartupHooks hooks;
    hooks.cleanup_stale_resource_versions = [&](App&) -> VoidResult {
        steps.push_back("cleanup");
        return fail(app_error("SINGBOX_CLEANUP_FAILED", "cleanup failed"));
    };
    hooks.refresh_templates_on_startup = [&, released](App&, std::shared_ptr<HttpClient> http) {
        released.wait();
        refresh_client.set_value(std::move(http));
    };
    hooks.initialize_tray = [&](App&) -> VoidResult {
        steps.push_back("tray");
        return fail(
            app_error("TRAY_INITIALIZE_FAILED", "Failed to initialize tray icon", json{{"reason", "x"}}));
    };
    setup_application(host.app, hooks); // returns while the refresh still waits
    EXPECT_EQ((std::vector<std::string>{"cleanup", "tray"}), steps);
    // Only now can the refresh task finish; get() blocks until it hands over the client it was
    // given.
    release.set_value();
    EXPECT_EQ(host.state.http_client, refresh_client.get_future().get()) << "the shared client is handed on";
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(5)));
    const auto lines = log.lines();
    EXPECT_TRUE(contains_line(lines,
                              "[warning] [app] Failed to cleanup stale sing-box resources on startup: "
                              "AppError { code: \"SINGBOX_CLEANUP_FAILED\", message: \"cleanup failed\", "
                              "details: None }"));
    EXPECT_TRUE(contains_line(lines,
                              "[warning] [tray] Failed to initialize tray: AppError { code: "
                              "\"TRAY_INITIALIZE_FAILED\", message: \"Failed to initialize tray icon\", "
                              "details: Some({\"reason\":\"x\"}) }"));
}

// The icon must exist on disk under the sandbox. The menu has seven entries, with toggle first and
// open-window and quit last, and the handle that create returned is kept in state.tray_menu.
TEST(InitializeTray, CreatesTheIconWithItsMenu) {
    FakeHost host;
    ASSERT_TRUE(initialize_tray(host.app));
    ASSERT_EQ(1u, host.tray.created.size());
    const TrayIconSpec& spec = host.tray.created[0];
    EXPECT_EQ("zuf-main-tray", spec.id);
    EXPECT_EQ("mode.smart.off.png", spec.icon.filename());
    EXPECT_TRUE(std::filesystem::exists(spec.icon)) << spec.icon;
    ASSERT_EQ(7u, spec.menu.size());
    EXPECT_EQ("tray:toggle-vpn", spec.menu[0].id);
    EXPECT_EQ("tray:open-window", spec.menu[5].id);
    EXPECT_EQ("tray:quit", spec.menu[6].id);
    EXPECT_EQ("Quit App", spec.menu[6].label);
    EXPECT_TRUE(host.state.tray_menu.lock()->has_value()) << "the menu is kept";

    FakeHost failing;
    // A tray create error becomes TRAY_INITIALIZE_FAILED, with the tray's reason in details.
    failing.tray.create_error = "no indicator";
    const auto created = initialize_tray(failing.app);
    ASSERT_FALSE(created);
    EXPECT_EQ(app_error("TRAY_INITIALIZE_FAILED", "Failed to initialize tray icon",
                        json{{"reason", "no indicator"}}),
              created.error());
}

} // namespace
} // namespace tamri
