/*
 * Test doubles for the desktop host, used in tests of the window and start-up logic. FakeWindows
 * records each window call under its mutex, and a test can make it fail one named operation or the
 * window's creation. FakeEvents and FakeTray keep what they receive. FakeHost builds an App over a
 * sandbox and points its window, event and tray members at the three fakes. A test sets the public
 * fields first, calls into the App, then reads calls, events, created, removed and exit_requests.
 * FailingTaskStarts turns task starts off while it lives, and contains_line searches captured log
 * lines.
 */
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/tasks.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "lib/kernel/app.h"
#include "lib/kernel/tray_port.h"
#include "runtime/default_platform.h"
#include "tray/tray.h"

// Stand-ins for the desktop host in tests of the window and start-up logic: a window that
// records every call, an event sink and a tray that record what they get, and a capture of
// the core's log lines.
namespace tamri::test {

// Only the label "main" names a window. Any other label is still recorded, then answered with
// "window not found".
class FakeWindows final : public WindowHost {
public:
    // Guards calls and the window flags, because creation can run on a task's thread while a test
    // reads count; the main-window tests wait for that task with wait_for_tasks.
    std::mutex mutex;
    std::vector<std::string> calls; // "show main", "create", ...
    bool window_exists = true;
    bool minimized = false;
    bool maximized = false;
    bool has_config = true;
    std::string failing;                 // the one operation that fails ("show", "is_minimized", ...)
    std::string create_error;            // non-empty: create_main_window fails with it
    std::function<void()> before_create; // runs inside create_main_window

    // Counts exact matches only, so "show" never matches the recorded "show main"; pass the name
    // and the label together.
    int count(const std::string& call) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& c : calls) {
            n += c == call ? 1 : 0;
        }
        return n;
    }

    // Records no call and ignores failing: the result depends only on the label and window_exists.
    bool exists(const std::string& label) override {
        std::lock_guard lock(mutex);
        return label == "main" && window_exists;
    }
    std::expected<void, std::string> minimize(const std::string& label) override {
        return step("minimize", label, [this] { minimized = true; });
    }
    std::expected<bool, std::string> is_minimized(const std::string& label) override {
        return question("is_minimized", label, minimized);
    }
    std::expected<void, std::string> unminimize(const std::string& label) override {
        return step("unminimize", label, [this] { minimized = false; });
    }
    std::expected<bool, std::string> is_maximized(const std::string& label) override {
        return question("is_maximized", label, maximized);
    }
    std::expected<void, std::string> maximize(const std::string& label) override {
        return step("maximize", label, [this] { maximized = true; });
    }
    std::expected<void, std::string> unmaximize(const std::string& label) override {
        return step("unmaximize", label, [this] { maximized = false; });
    }
    std::expected<void, std::string> show(const std::string& label) override {
        return step("show", label, [] {});
    }
    std::expected<void, std::string> focus(const std::string& label) override {
        return step("focus", label, [] {});
    }
    std::expected<void, std::string> close(const std::string& label) override {
        return step("close", label, [this] { window_exists = false; });
    }
    // Records "create" without a label and ignores failing; only a non-empty create_error makes it
    // fail.
    std::expected<void, std::string> create_main_window() override {
        // Runs before the lock is taken, so a hook that blocks, such as one waiting on a promise,
        // leaves the other calls and count free to go on.
        if (before_create) {
            before_create();
        }
        std::lock_guard lock(mutex);
        calls.push_back("create");
        if (!create_error.empty()) {
            return std::unexpected(create_error);
        }
        window_exists = true;
        return {};
    }
    bool has_window_config(const std::string& label) override { return has_config && label == "main"; }

private:
    // The call is recorded before any check. failing is tested before the window lookup, so a
    // failing operation reports "<name> failed" even when there is no window. change runs only
    // when both checks pass.
    std::expected<void, std::string> step(const std::string& name, const std::string& label,
                                          const std::function<void()>& change) {
        std::lock_guard lock(mutex);
        calls.push_back(name + " " + label);
        if (failing == name) {
            return std::unexpected(name + " failed");
        }
        if (label != "main" || !window_exists) {
            return std::unexpected("window not found");
        }
        change();
        return {};
    }
    // Reads the flag through step, so a question is recorded and fails exactly as a command does;
    // answer is returned only when step succeeded.
    std::expected<bool, std::string> question(const std::string& name, const std::string& label,
                                              bool& value) {
        bool answer = false;
        auto done = step(name, label, [&] { answer = value; });
        if (!done) {
            return std::unexpected(done.error());
        }
        return answer;
    }
};

// Keeps every emitted event and its payload in the order it was emitted.
class FakeEvents final : public EventSink {
public:
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;

    void emit(const std::string& event, const json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(event, payload);
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [name, payload] : events) {
            out.push_back(name);
        }
        return out;
    }
};

// Unlike FakeWindows it has no mutex, and set_icon, set_tooltip and set_menu change nothing.
class FakeTray final : public TrayPort {
public:
    std::vector<TrayIconSpec> created;
    std::vector<std::string> removed;
    bool icon_exists = false;
    std::string create_error;

    bool exists(const std::string&) override { return icon_exists; }
    // A create_error fails the call without recording the spec. On success the spec is kept, the
    // icon marked present, and the returned handle wraps a shared int, unlike the default-built
    // handle that set_menu returns.
    std::expected<TrayMenuHandle, std::string> create(const TrayIconSpec& spec) override {
        if (!create_error.empty()) {
            return std::unexpected(create_error);
        }
        created.push_back(spec);
        icon_exists = true;
        return TrayMenuHandle(std::make_shared<int>(1));
    }
    std::expected<void, std::string> set_icon(const std::string&, const std::filesystem::path&) override {
        return {};
    }
    std::expected<void, std::string> set_tooltip(const std::string&, const std::string&) override {
        return {};
    }
    std::expected<TrayMenuHandle, std::string> set_menu(const std::string&,
                                                        const std::vector<MenuEntry>&) override {
        return TrayMenuHandle{};
    }
    // Records every id it is asked to remove, even when no icon exists, so a repeated run of the
    // quit steps shows as a second entry; the result tells whether an icon existed.
    bool remove_and_hide(const std::string& id) override {
        removed.push_back(id);
        const bool existed = icon_exists;
        icon_exists = false;
        return existed;
    }
};

// Substring match, so a test can check a log line by a fragment of it.
inline bool contains_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// While it lives, no task can start, as when the system can create no more threads.
struct FailingTaskStarts {
    // Sets a process-wide switch. Copies are deleted so that only one destructor turns the switch
    // back off.
    FailingTaskStarts() { set_task_start_failure_for_testing(true); }
    ~FailingTaskStarts() { set_task_start_failure_for_testing(false); }
    FailingTaskStarts(const FailingTaskStarts&) = delete;
    FailingTaskStarts& operator=(const FailingTaskStarts&) = delete;
};

// An App over the fakes.
struct FakeHost {
    Sandbox sandbox; // the user's folders, where the tray's pictures are written out
    BridgeState state;
    FakeWindows windows;
    FakeEvents events;
    FakeTray tray;
    std::vector<int> exit_requests;
    // Members are built in declaration order, so sandbox and state exist before app is built from
    // them.
    App app{state, BuildSettings{}, AppPaths{sandbox / "data", sandbox / "cache", sandbox / "logs", {}}};

    FakeHost() {
        // The fakes are assigned after attach_default_platform, so whatever it set for these
        // members is overwritten.
        attach_default_platform(app);
        app.windows = &windows;
        app.events = &events;
        app.tray = &tray;
        app.redraw_tray = refresh_tray;
        // Only records the exit code. The process keeps running, and a test checks which codes
        // were asked for.
        app.request_exit = [this](int code) {
            exit_requests.push_back(code);
        };
    }
};

} // namespace tamri::test
