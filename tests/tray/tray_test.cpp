// The tray icon's life, its redraws and its menu's actions over a recording tray.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "account/login_state.h"
#include "account/settings.h"
#include "common/tasks.h"
#include "fixtures/control_api_stub.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "fixtures/test_app.h"
#include "lib/kernel/fake_host.h"
#include "lib/kernel/tray_port.h"
#include "lib/startup/shell.h"
#include "runtime/runtime_generation.h"
#include "tray/tray.h"
#include "tray/tray_menu.h"
#include "tray/tray_pictures.h"

namespace tamri {
namespace {

using test::TestApp;

// Records every call with the thread it came from; each call can be made to fail.
class RecordingTray final : public TrayPort {
public:
    // One entry per port call: the name that names() reports and the thread it ran on, so tests
    // can check both the order of calls and which thread made them.
    struct Call {
        std::string what;
        std::thread::id thread;
    };

    // Guards every recorded vector and icon_exists; each override that records takes it before
    // touching them, while on_gui_thread and load_image take no lock.
    std::mutex mutex;
    std::vector<Call> calls;
    // One spec per successful create only; a failing create is still in calls but adds nothing
    // here.
    std::vector<TrayIconSpec> created;
    // Every menu accepted by set_menu or update_menu, in order. The menu given to create is not
    // here but in created, so after initialize alone last_menu() is empty.
    std::vector<std::vector<MenuEntry>> menus;
    std::vector<std::filesystem::path> icons;
    std::vector<std::string> tooltips;
    // Set by a successful create and cleared by remove_and_hide; exists() answers with it whatever
    // id it is asked about.
    bool icon_exists = false;
    std::thread::id gui_thread; // the thread that counts as the GUI thread; none by default
    // Each non-empty string makes the matching call fail with that text as its error, and empty
    // means success. fail_menu covers both set_menu and update_menu; nothing makes set_tooltip
    // fail.
    std::string fail_create, fail_icon, fail_menu, fail_load;

    bool exists(const std::string&) override {
        std::lock_guard lock(mutex);
        return icon_exists;
    }
    // While gui_thread is default-constructed it equals no running thread's id, so every call
    // counts as off the GUI thread until a test sets it.
    bool on_gui_thread() override { return std::this_thread::get_id() == gui_thread; }
    // The real file system is checked first: a missing path or a directory fails with "Is a
    // directory" before fail_load is consulted at all.
    std::expected<void, std::string> load_image(const std::filesystem::path& path) override {
        if (!std::filesystem::is_regular_file(path)) {
            return std::unexpected("Is a directory");
        }
        return fail_load.empty() ? std::expected<void, std::string>{} : std::unexpected(fail_load);
    }
    // Records the call before checking fail_create, so a failed attempt still shows up in names().
    std::expected<TrayMenuHandle, std::string> create(const TrayIconSpec& spec) override {
        std::lock_guard lock(mutex);
        record("create");
        if (!fail_create.empty()) {
            return std::unexpected(fail_create);
        }
        created.push_back(spec);
        icon_exists = true;
        // The handle wraps 0, which tells the menu attached at creation apart from the handles of
        // set_menu and update_menu, which start at 1.
        return TrayMenuHandle(std::make_shared<int>(0));
    }
    std::expected<void, std::string> set_icon(const std::string&,
                                              const std::filesystem::path& icon) override {
        std::lock_guard lock(mutex);
        record("set_icon");
        if (!fail_icon.empty()) {
            return std::unexpected(fail_icon);
        }
        icons.push_back(icon);
        return {};
    }
    std::expected<void, std::string> set_tooltip(const std::string&, const std::string& tooltip) override {
        std::lock_guard lock(mutex);
        record("set_tooltip");
        tooltips.push_back(tooltip);
        return {};
    }
    std::expected<TrayMenuHandle, std::string> set_menu(const std::string&,
                                                        const std::vector<MenuEntry>& menu) override {
        std::lock_guard lock(mutex);
        record("set_menu");
        if (!fail_menu.empty()) {
            return std::unexpected(fail_menu);
        }
        menus.push_back(menu);
        // The handle holds the count of menus after the push, so the first accepted menu gives 1,
        // the second 2, and a handle tells which push it came from.
        return TrayMenuHandle(std::make_shared<int>(static_cast<int>(menus.size())));
    }
    std::expected<TrayMenuHandle, std::string> update_menu(const std::string&,
                                                           const std::vector<MenuEntry>& menu) override {
        std::lock_guard lock(mutex);
        record("update_menu");
        if (!fail_menu.empty()) {
            return std::unexpected(fail_menu);
        }
        menus.push_back(menu);
        return TrayMenuHandle(std::make_shared<int>(static_cast<int>(menus.size())));
    }
    // Returns whether an icon existed before, so a second removal returns false; the call is
    // recorded either way.
    bool remove_and_hide(const std::string&) override {
        std::lock_guard lock(mutex);
        record("remove");
        const bool existed = icon_exists;
        icon_exists = false;
        return existed;
    }

    // Copies the names under the lock, so a test can read them while tasks on other threads are
    // still recording.
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const Call& c : calls) {
            out.push_back(c.what);
        }
        return out;
    }
    // Returns an empty vector when nothing was pushed, so find_entry on it returns null instead of
    // reading menus.back() of an empty vector.
    std::vector<MenuEntry> last_menu() {
        std::lock_guard lock(mutex);
        return menus.empty() ? std::vector<MenuEntry>{} : menus.back();
    }

private:
    // Callers already hold mutex; record takes no lock of its own.
    void record(const std::string& what) { calls.push_back({what, std::this_thread::get_id()}); }
};

// Remembers the threads that read the password.
class ThreadRecordingPasswords final : public PasswordStore {
public:
    // Guards readers, which gets one thread id per load_password call, so a test can check that no
    // read ran on the GUI thread.
    std::mutex mutex;
    std::vector<std::thread::id> readers;
    // Always returns the same password the fixture persists the login with, so each reload of the
    // stored state succeeds.
    Result<std::optional<std::string>> load_password() override {
        std::lock_guard lock(mutex);
        readers.push_back(std::this_thread::get_id());
        return std::optional<std::string>("secret-password");
    }
    // Storing and clearing succeed without changing what load_password returns.
    VoidResult store_password(std::string_view) override { return {}; }
    VoidResult clear_password() override { return {}; }
};

// One signed-in user with one package, sid 11, holding nodes n1 and n2; tests use 11 as productSid
// and these ids in the "tray:node:<id>" entries.
const json k_login = json::parse(R"({
  "user": {"email": "alice@example.test"},
  "packages": [{"sid": 11, "node": [{"id": "n1", "name": "One"}, {"id": "n2", "name": "Two"}]}]
})");

// Points the app at the recording tray, makes redraw_tray call refresh_tray, and collects exit
// codes instead of exiting; the constructor stores the login, so every test starts signed in.
struct TrayApp : TestApp {
    RecordingTray tray;
    std::vector<int> exits;
    TrayApp() {
        app.tray = &tray;
        app.redraw_tray = refresh_tray;
        app.request_exit = [this](int code) {
            exits.push_back(code);
        };
        EXPECT_TRUE(persist_login_state(app, "secret-password", k_login));
    }
    // Waits up to ten seconds for background tasks, so tasks a test started finish before the tray
    // and exits members they write to are destroyed.
    ~TrayApp() { EXPECT_TRUE(wait_for_tasks(std::chrono::seconds(10))); }

    // Flags the test when the selection can't be loaded and then returns null json, so the
    // comparison that follows fails instead of dereferencing an empty result.
    json stored_selection() {
        auto selection = load_selection(app);
        EXPECT_TRUE(selection);
        return selection ? selection->serialize() : json();
    }
};

// Depth-first: each entry is checked before its children and the first match wins; callers that
// dereference the result rely on the entry being there.
const MenuEntry* find_entry(const std::vector<MenuEntry>& entries, const std::string& id) {
    for (const MenuEntry& e : entries) {
        if (e.id == id) {
            return &e;
        }
        if (const MenuEntry* inner = find_entry(e.children, id)) {
            return inner;
        }
    }
    return nullptr;
}

// The first initialize builds the icon from the stored state. With the icon in place, a second
// initialize makes no second create: it redraws through set_icon, set_tooltip and update_menu, as
// the full list of calls shows.
TEST(TrayLifecycle, InitializeCreatesTheIconFromTheStoredStateAndThenRefreshes) {
    TrayApp t;
    ASSERT_TRUE(initialize_tray(t.app));
    ASSERT_EQ(1u, t.tray.created.size());
    const TrayIconSpec& spec = t.tray.created[0];
    EXPECT_EQ("zuf-main-tray", spec.id);
    EXPECT_EQ("mode.smart.off.png", spec.icon.filename());
    EXPECT_TRUE(spec.icon.is_absolute());
    EXPECT_EQ("Tamri · Smart · VPN Off", spec.tooltip);
    EXPECT_TRUE(find_entry(spec.menu, "tray:node:n2")) << "the signed-in nodes are in the first menu";
    EXPECT_TRUE(t.state.tray_menu.lock()->has_value());

    // Once the icon exists, initialising again is a redraw.
    ASSERT_TRUE(save_selection(t.app, merge_selection(UserSelection{}, {{"modeKey", "mode.global"}})));
    // Connected and global give the "on" picture and the "VPN On" tooltip checked below.
    t.state.vpn_status.lock()->state = VpnState::connected;
    ASSERT_TRUE(initialize_tray(t.app));
    EXPECT_EQ((std::vector<std::string>{"create", "set_icon", "set_tooltip", "update_menu"}), t.tray.names());
    EXPECT_EQ("mode.global.on.win.png", t.tray.icons.back().filename());
    EXPECT_EQ("Tamri · Global · VPN On", t.tray.tooltips.back());
    EXPECT_TRUE(find_entry(t.tray.last_menu(), "tray:mode:mode.global")->checked);
    // Only update_menu has pushed to menus at this point, so a kept handle holding 1 is the one it
    // returned, not create's 0.
    EXPECT_EQ(1, *std::static_pointer_cast<int>(**t.state.tray_menu.lock())) << "the attached menu is kept";
}

// update_menu changes items already shown; set_menu builds the menu anew after a change of
// language, of nodes or a failed attach.
TEST(TrayLifecycle, RedrawsRebuildTheMenuOnlyWhenTheNodesOrTheLanguageChange) {
    TrayApp t;
    ASSERT_TRUE(initialize_tray(t.app));
    const auto last_call = [&] {
        return t.tray.names().back();
    };
    const auto redraw = [&] {
        EXPECT_TRUE(refresh_tray(t.app));
    };

    // The state, the mode and the checked node change the items that are there.
    t.state.vpn_status.lock()->state = VpnState::connecting;
    // Connecting disables the toggle entry, but it is still an update of the same menu.
    redraw();
    EXPECT_EQ("update_menu", last_call());
    EXPECT_FALSE(find_entry(t.tray.last_menu(), "tray:toggle-vpn")->enabled);
    ASSERT_TRUE(save_selection(
        t.app, merge_selection(UserSelection{}, {{"modeKey", "mode.global"}, {"nodeId", "n2"}})));
    redraw();
    EXPECT_EQ("update_menu", last_call());
    EXPECT_TRUE(find_entry(t.tray.last_menu(), "tray:node:n2")->checked);

    // Another language or other nodes build it anew, once.
    Settings russian;
    russian.language = Language::ru_ru;
    ASSERT_TRUE(save_settings(t.app, russian));
    // Each rebuild happens once: the redraw right after the language change uses set_menu, the
    // next one with nothing changed goes back to update_menu.
    redraw();
    EXPECT_EQ("set_menu", last_call());
    redraw();
    EXPECT_EQ("update_menu", last_call());
    json renamed = k_login;
    renamed["packages"][0]["node"][1]["name"] = "Zwei";
    ASSERT_TRUE(persist_login_state(t.app, "secret-password", renamed));
    redraw();
    EXPECT_EQ("set_menu", last_call()) << "a node's new name";
    // A login with the user and no packages leaves no nodes, which also counts as a change of
    // nodes.
    ASSERT_TRUE(persist_login_state(t.app, "secret-password", json{{"user", k_login["user"]}}));
    redraw();
    EXPECT_EQ("set_menu", last_call()) << "no nodes any more";

    // After a menu that failed to attach, what is shown is unknown: the next one is built anew.
    t.tray.fail_menu = "bad menu";
    // The failed attach makes refresh_tray fail; once fail_menu is cleared, the next redraw builds
    // with set_menu.
    EXPECT_FALSE(refresh_tray(t.app));
    t.tray.fail_menu.clear();
    redraw();
    EXPECT_EQ("set_menu", last_call());
}

// Each block uses its own TrayApp, so the failures don't carry over from one to the next.
TEST(TrayLifecycle, FailuresOfInitializeAndRefresh) {
    {
        TrayApp t;
        t.tray.fail_create = "no indicator";
        auto r = initialize_tray(t.app);
        // The port's text is passed on as the error's reason, and no menu handle is kept.
        ASSERT_FALSE(r);
        EXPECT_EQ(app_error("TRAY_INITIALIZE_FAILED", "Failed to initialize tray icon",
                            json{{"reason", "no indicator"}}),
                  r.error());
        EXPECT_FALSE(t.state.tray_menu.lock()->has_value());
    }
    {
        TrayApp t;
        // Without a created icon exists() is false, so refresh fails before any port call; a null
        // tray pointer gives the same code.
        auto r = refresh_tray(t.app);
        ASSERT_FALSE(r) << "no icon yet";
        EXPECT_EQ(app_error("TRAY_NOT_INITIALIZED", "Tray icon is not initialized"), r.error());
        t.app.tray = nullptr;
        EXPECT_EQ("TRAY_NOT_INITIALIZED", refresh_tray(t.app).error().code) << "a process without a tray";
    }
    {
        TrayApp t;
        ASSERT_TRUE(initialize_tray(t.app));
        t.tray.fail_icon = "bad picture";
        EXPECT_EQ(
            app_error("TRAY_UPDATE_FAILED", "Failed to update tray icon", json{{"reason", "bad picture"}}),
            refresh_tray(t.app).error());
        // menus is still empty, so set_icon comes before the menu step and its failure ends the
        // refresh there.
        EXPECT_TRUE(t.tray.menus.empty()) << "the menu stays as it was";
        t.tray.fail_icon.clear();
        t.tray.fail_menu = "bad menu";
        EXPECT_EQ(app_error("TRAY_UPDATE_FAILED", "Failed to update tray menu", json{{"reason", "bad menu"}}),
                  refresh_tray(t.app).error());
        t.tray.fail_menu.clear();
        // The picture file exists, so load_image gets past its directory check to fail_load.
        t.tray.fail_load = "not a picture";
        EXPECT_EQ(
            app_error("TRAY_ICON_LOAD_FAILED", "Failed to load tray icon", json{{"reason", "not a picture"}}),
            refresh_tray(t.app).error());

        // Removed at quit: every later redraw says so and changes nothing.
        t.tray.fail_load.clear();
        // Removed directly on the port, as at quit; exists() is not recorded, so the unchanged
        // count shows that the refresh made no recorded call at all.
        t.tray.remove_and_hide("zuf-main-tray");
        const std::size_t calls = t.tray.names().size();
        EXPECT_EQ("TRAY_NOT_INITIALIZED", refresh_tray(t.app).error().code);
        EXPECT_EQ(calls, t.tray.names().size());

        // A poisoned refresh-state lock is reported with the state's name rather than as a tray
        // failure.
        t.state.tray_refresh.poison_for_test();
        EXPECT_EQ(app_error("VIEWHOST_BRIDGE_STATE_LOCK_FAILED", "Failed to access tray refresh state",
                            json{{"state", "trayRefresh"}}),
                  refresh_tray(t.app).error());
    }
}

// A copy in the resource directory wins. Otherwise the built-in picture is written under
// cache_dir/tray and that path is returned.
TEST(TrayLifecycle, IconPictureComesFromTheResourceDirectoryFirst) {
    TrayApp t;
    const auto resources = t.sandbox / "resources";
    std::filesystem::create_directories(resources / "tray");
    std::filesystem::copy_file(std::filesystem::path(TAMRI_SOURCE_DIR) / "resources/tray/mode.split.off.png",
                               resources / "tray" / "mode.split.off.png");
    t.app.paths.resource_dir = resources;
    auto split = tray_icon_image(t.app, ConnectionMode::split, false);
    ASSERT_TRUE(split);
    EXPECT_EQ(resources / "tray" / "mode.split.off.png", *split);
    // Not in the resource directory: the program's own picture, written out beside the cache,
    // never a path into the source tree. A damaged copy there is written again.
    const auto own = t.app.paths.cache_dir / "tray" / "mode.smart.on.win.png";
    const std::string shipped =
        test::read_file(std::filesystem::path(TAMRI_SOURCE_DIR) / "resources/tray/mode.smart.on.win.png");
    // After each round the cached copy is overwritten with junk, so the second round checks that a
    // damaged copy is written again from the built-in bytes.
    for (const char* round : {"first use", "damaged copy"}) {
        auto smart = tray_icon_image(t.app, ConnectionMode::smart, true);
        ASSERT_TRUE(smart) << round;
        EXPECT_EQ(own, *smart) << round;
        EXPECT_EQ(shipped, test::read_file(own)) << round;
        test::write_file(own, "not a picture");
    }
    EXPECT_EQ(8u, embedded_tray_pictures().size()) << "every picture of resources/tray is built in";
    // A directory under the picture's name counts as found, and then fails to load.
    std::filesystem::create_directory(resources / "tray" / "mode.global.off.png");
    auto global = tray_icon_image(t.app, ConnectionMode::global, false);
    ASSERT_FALSE(global);
    EXPECT_EQ("TRAY_ICON_LOAD_FAILED", global.error().code);
}

// gui_thread is set only after initialize, so the initial build runs as off the GUI thread and
// only the later refresh counts as on it.
TEST(TrayLifecycle, RedrawAskedOnTheGuiThreadReadsThePasswordStoreElsewhere) {
    TrayApp t;
    ThreadRecordingPasswords passwords;
    t.app.passwords = &passwords;
    ASSERT_TRUE(initialize_tray(t.app));
    t.tray.gui_thread = std::this_thread::get_id();
    // A change of the store makes the redraw read it (and the password) again.
    ASSERT_TRUE(save_selection(t.app, merge_selection(UserSelection{}, json{{"modeKey", "mode.split"}})));
    passwords.readers.clear();
    t.tray.calls.clear();

    // On the GUI thread the refresh returns at once; the port calls and password reads happen in a
    // task, hence the wait before checking them.
    ASSERT_TRUE(refresh_tray(t.app)) << "handed over";
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(10)));
    EXPECT_EQ((std::vector<std::string>{"set_icon", "set_tooltip", "update_menu"}), t.tray.names());
    ASSERT_FALSE(passwords.readers.empty());
    for (const auto& reader : passwords.readers) {
        EXPECT_NE(t.tray.gui_thread, reader);
    }
}

// Ids match only exactly: other case, a trailing blank, a bare prefix, an unknown id or an empty
// one make no port call, event or exit.
TEST(TrayEvents, DispatchOnExactIdentifiers) {
    TrayApp t;
    ASSERT_TRUE(initialize_tray(t.app));
    for (const char* ignored : {"TRAY:QUIT", "tray:quit ", "tray:mode", "tray:unknown", ""}) {
        handle_tray_menu_event(t.app, ignored);
    }
    EXPECT_EQ(std::vector<std::string>{"create"}, t.tray.names());
    EXPECT_TRUE(t.events.events().empty());
    EXPECT_TRUE(t.exits.empty());

    // Opening the window goes through the app's windows and shows the main one.
    test::FakeWindows windows;
    t.app.windows = &windows;
    handle_tray_menu_event(t.app, "tray:open-window");
    EXPECT_EQ(1, windows.count("show main"));

    windows.window_exists = false; // closed to the tray: no page to wait for
    // The first quit removes the icon, sets quitting and asks for exit code 0.
    handle_tray_menu_event(t.app, "tray:quit");
    EXPECT_EQ("remove", t.tray.names().back());
    EXPECT_TRUE(t.state.quitting.load());
    EXPECT_EQ(std::vector<int>{0}, t.exits);
    handle_tray_menu_event(t.app, "tray:quit");
    EXPECT_EQ((std::vector<int>{0, 0}), t.exits) << "a second quit only asks for the exit";
    const std::vector<std::string> names = t.tray.names();
    // Only one removal was recorded although quit was handled twice.
    EXPECT_EQ(1, std::count(names.begin(), names.end(), "remove"));
}

// Each case starts from a stored selection, makes one pick and checks the stored result and
// whether a change event was sent. A missing modeKey reads back as mode.smart, blanks around a
// node id are trimmed, and an empty id clears the node.
TEST(TrayEvents, ModeAndNodePicks) {
    struct Case {
        const char* name;
        json stored; // the selection before the pick
        const char* id;
        json after; // the stored selection afterwards
        bool event;
    };
    const json none = nullptr;
    const Case cases[] = {
        {"another mode",
         {{"modeKey", "mode.smart"}},
         "tray:mode:mode.global",
         {{"modeKey", "mode.global"}, {"nodeId", none}, {"productSid", none}},
         true},
        {"the same mode",
         {{"modeKey", "mode.split"}},
         "tray:mode:mode.split",
         {{"modeKey", "mode.split"}, {"nodeId", none}, {"productSid", none}},
         false},
        {"an unknown mode",
         {{"modeKey", "mode.split"}},
         "tray:mode:Mode.Global",
         {{"modeKey", "mode.split"}, {"nodeId", none}, {"productSid", none}},
         false},
        {"a node while none is stored",
         {{"productSid", 11}},
         "tray:node:n2",
         {{"modeKey", "mode.smart"}, {"nodeId", "n2"}, {"productSid", 11}},
         true},
        {"a node with blanks",
         {{"nodeId", "n1"}},
         "tray:node:  n2 ",
         {{"modeKey", "mode.smart"}, {"nodeId", "n2"}, {"productSid", none}},
         true},
        {"the same node",
         {{"nodeId", "n2"}},
         "tray:node:n2",
         {{"modeKey", "mode.smart"}, {"nodeId", "n2"}, {"productSid", none}},
         false},
        {"an empty node id clears it",
         {{"nodeId", "n1"}},
         "tray:node:",
         {{"modeKey", "mode.smart"}, {"nodeId", none}, {"productSid", none}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrayApp t;
        ASSERT_TRUE(initialize_tray(t.app));
        ASSERT_TRUE(save_selection(t.app, merge_selection(UserSelection{}, c.stored)));
        // Takes the store's time and then sleeps 5 ms, so a rewrite gets a different timestamp
        // even where file times are coarse.
        const auto before = std::filesystem::last_write_time(t.sandbox / "data" / "secure-store.json");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

        handle_tray_menu_event(t.app, c.id);
        EXPECT_EQ(c.after, t.stored_selection());
        EXPECT_NE(before, std::filesystem::last_write_time(t.sandbox / "data" / "secure-store.json"))
            << "saved even when unchanged";
        const auto events = t.events.named("selection:onChange");
        // A change event is sent only when the stored selection really changed.
        ASSERT_EQ(c.event ? 1u : 0u, events.size());
        if (c.event) {
            EXPECT_EQ(c.after, events[0].payload["selection"]);
            EXPECT_TRUE(events[0].payload["ts"].is_number_unsigned());
        }
        EXPECT_EQ("update_menu", t.tray.names().back()) << "the tray is redrawn in every case";
        // The checked mode entry of the redrawn menu must match the stored modeKey.
        const MenuEntry* mode =
            find_entry(t.tray.last_menu(), "tray:mode:" + c.after["modeKey"].get<std::string>());
        ASSERT_TRUE(mode);
        EXPECT_TRUE(mode->checked);
    }
}

// A menu drawn before the login changed may offer a node that neither the running sing-box
// nor the stored plan has: that pick is refused, not stored.
// A pick made on the GUI thread while another process keeps the store's lock: the GUI thread
// goes on at once (the pick waits on its task), and once the lock is free the picks are saved
// in the order they were clicked.
TEST(TrayEvents, PicksOnTheGuiThreadNeverWaitForTheStoreLock) {
    TrayApp t;
    ASSERT_TRUE(initialize_tray(t.app));
    t.tray.gui_thread = std::this_thread::get_id();
    const auto lock_path = t.app.paths.data_dir / "secure-store.json.lock";
    // flock locks belong to the open file description, so holding it through this descriptor
    // blocks the app's own flock on a separate open even in the same process.
    const int other = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_LE(0, other);
    ASSERT_EQ(0, ::flock(other, LOCK_EX));
    handle_tray_menu_event(t.app, "tray:mode:mode.global");
    handle_tray_menu_event(t.app, "tray:node:n2");
    // The three picks build on one another: global clears the node, n2 is picked under global, and
    // split keeps n2, as the expected events below show.
    handle_tray_menu_event(t.app, "tray:mode:mode.split");
    // Had a pick waited here, it would have given up on the lock and changed nothing.
    ::close(other);
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(10)));
    EXPECT_EQ((json{{"modeKey", "mode.split"}, {"nodeId", "n2"}, {"productSid", nullptr}}),
              t.stored_selection());
    std::vector<std::string> changes;
    for (const auto& event : t.events.events()) {
        if (event.name == "selection:onChange") {
            changes.push_back(event.payload["selection"]["modeKey"].get<std::string>() + " " +
                              event.payload["selection"]["nodeId"].dump());
        }
    }
    EXPECT_EQ((std::vector<std::string>{"mode.global null", "mode.global \"n2\"", "mode.split \"n2\""}),
              changes);
}

// Body of the test described by the first paragraph of the comment above the previous test.
TEST(TrayEvents, NodePickOutsideTheRunningConfigurationAndThePlanIsRefused) {
    TrayApp t;
    ASSERT_TRUE(initialize_tray(t.app));
    ASSERT_TRUE(save_selection(t.app, UserSelection{ConnectionMode::global, "n1", 11}));
    test::LogCapture log;
    // The refused pick changes no selection and sends no event, logs one warning, and still
    // redraws the menu it came from.
    handle_tray_menu_event(t.app, "tray:node:gone");
    EXPECT_EQ("n1", load_selection(t.app)->node_id);
    EXPECT_TRUE(t.events.named("selection:onChange").empty());
    EXPECT_EQ(1u, log.count_warnings_starting_with("[tray] Refused node pick gone: "));
    EXPECT_EQ("update_menu", t.tray.names().back()) << "the stale menu is redrawn";

    // A node the running sing-box holds is taken even when the login no longer lists it.
    test::ControlApiStub control_api;
    control_api.serve_selectors();
    const auto env = control_api.client_environment();
    RunningConfiguration running;
    running.plan_id = 11;
    running.node_tags = {"gone", "n1"};
    running.mode_key = ConnectionMode::global;
    running.node = "n1";
    // The running configuration is kept under a new runtime generation; with runtime_active set,
    // its node tags count as known nodes.
    keep_running_configuration(t.state, running, begin_runtime_generation(t.state));
    t.state.runtime_active.store(true);
    handle_tray_menu_event(t.app, "tray:node:gone");
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(10)));
    // Cleared again so the runtime counts as stopped for the checks below and for the destructor's
    // wait.
    t.state.runtime_active.store(false);
    EXPECT_EQ("gone", load_selection(t.app)->node_id);
    EXPECT_EQ(1u, t.events.named("selection:onChange").size());
}

// A directory in place of the store file makes both reading and writing the selection fail.
TEST(TrayEvents, PickWithAnUnreadableStoreWarnsAndChangesNothing) {
    TrayApp t;
    ASSERT_TRUE(initialize_tray(t.app));
    std::filesystem::remove(t.sandbox / "data" / "secure-store.json");
    std::filesystem::create_directory(t.sandbox / "data" / "secure-store.json");
    test::LogCapture log;
    handle_tray_menu_event(t.app, "tray:node:n1");
    handle_tray_menu_event(t.app, "tray:mode:mode.global");
    EXPECT_EQ(1u, log.count_warnings_starting_with("[tray] Failed to switch node: AppError { code: \""));
    EXPECT_EQ(1u, log.count_warnings_starting_with("[tray] Failed to switch mode: AppError { code: \""));
    EXPECT_TRUE(t.events.events().empty());
    // Neither failed pick reached the port, so create is still the only recorded call.
    EXPECT_EQ(std::vector<std::string>{"create"}, t.tray.names());

    // A redraw that fails after a pick gets the pick's warning.
    std::filesystem::remove(t.sandbox / "data" / "secure-store.json");
    t.tray.fail_menu = "bad menu";
    handle_tray_menu_event(t.app, "tray:mode:mode.global");
    EXPECT_EQ(1u, log.count_warnings_starting_with(
                      "[tray] Failed to switch mode: AppError { code: \"TRAY_UPDATE_FAILED\""));
    EXPECT_EQ(1u, t.events.named("selection:onChange").size()) << "nothing done before is undone";
}

// A busy flag already set makes a click do nothing. Otherwise the flag is set, the menu redrawn
// with the toggle disabled, and the flag cleared and the menu redrawn again however the task ends.
TEST(TrayEvents, ToggleRunsOneTaskAtATimeAndAlwaysClearsTheBusyFlag) {
    TrayApp t;
    ASSERT_TRUE(initialize_tray(t.app));
    test::LogCapture log;

    // While a toggle from the tray runs, a click does nothing.
    t.state.tray_toggle_busy.store(true);
    handle_tray_menu_event(t.app, "tray:toggle-vpn");
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(10)));
    EXPECT_EQ(std::vector<std::string>{"create"}, t.tray.names());
    EXPECT_TRUE(log.warnings().empty());
    t.state.tray_toggle_busy.store(false);

    // Nobody is signed in to start with: the operation fails, and the flag is cleared and the
    // tray redrawn all the same; the window is shown, where the user can sign in.
    ASSERT_TRUE(clear_login_password(t.app));
    ASSERT_FALSE(t.window.visible());
    handle_tray_menu_event(t.app, "tray:toggle-vpn");
    ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(20)));
    EXPECT_FALSE(t.state.tray_toggle_busy.load());
    // The first menu is the redraw at the click and the second the one at the end.
    ASSERT_EQ(2u, t.tray.menus.size()) << "one redraw at the click, one at the end";
    EXPECT_FALSE(find_entry(t.tray.menus[0], "tray:toggle-vpn")->enabled) << "disabled while it runs";
    EXPECT_TRUE(find_entry(t.tray.menus[1], "tray:toggle-vpn")->enabled);
    ASSERT_EQ(1u,
              log.count_warnings_starting_with("[tray] Failed to toggle VPN from tray: AppError { code: \""));
    const std::string warning = log.warnings().back();
    EXPECT_NE(std::string::npos, warning.find("AUTH_REAUTH_REQUIRED")) << warning;
    EXPECT_TRUE(test::contains_line(log.lines(), "[vpn] operation=toggle profile=default"));
    EXPECT_TRUE(t.window.visible()) << "the signed-out toggle did not show the window";

    // A toggle whose task cannot start leaves the menu usable.
    set_task_start_failure_for_testing(true);
    handle_tray_menu_event(t.app, "tray:toggle-vpn");
    set_task_start_failure_for_testing(false);
    EXPECT_FALSE(t.state.tray_toggle_busy.load());
}

} // namespace
} // namespace tamri
