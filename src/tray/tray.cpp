#include "tray/tray.h"

// The tray icon's life and its menu's actions.
//
// Threads: a redraw reads the password store (through the login cache), which blocks, so it
// never runs on the GUI thread: asked there, it runs on a task of its own; asked on a task, it
// runs there and hands its changes to the GUI thread without waiting (the exit sequence blocks
// the GUI thread on a VPN stop whose status changes redraw the tray). `trayRefresh` is held from
// the snapshot to the hand-over, so the GUI thread applies redraws in the order their snapshots
// were taken and the last state wins. Mode and node picks do their store work the same way,
// off the GUI thread, one at a time in the order they were clicked.
#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>

#include "account/login_state.h"
#include "account/settings.h"
#include "common/logging.h"
#include "common/tasks.h"
#include "common/text.h"
#include "lib/kernel/main_window.h"
#include "lib/kernel/page_close.h"
#include "lib/kernel/tray_port.h"
#include "runtime/runtime_generation.h"
#include "runtime/runtime_operation.h"
#include "runtime/selector_switch.h"
#include "runtime/vpn_status.h"
#include "singbox/node_values.h"
#include "singbox/plan_choice.h"
#include "tray/tray_labels.h"
#include "tray/tray_menu.h"
#include "tray/tray_snapshot.h"

namespace tamri {

namespace {

using FailureHandler = std::function<void(const AppError&)>;

AppError not_initialized_error() {
    return app_error("TRAY_NOT_INITIALIZED", "Tray icon is not initialized");
}

void store_menu(BridgeState& state, const TrayMenuHandle& menu) {
    auto guard = state.tray_menu.lock();
    if (!guard.poisoned()) {
        *guard = menu;
    }
}

bool on_gui_thread(const App& app) {
    return app.tray != nullptr && app.tray->on_gui_thread();
}

// Runs `work` on a task when called on the GUI thread, else here; a failure goes to `failed`.
void off_gui_thread(App& app, const char* name, std::function<VoidResult()> work, FailureHandler failed) {
    auto run = [work = std::move(work), failed = std::move(failed)] {
        if (auto done = work(); !done && failed) {
            failed(done.error());
        }
    };
    if (on_gui_thread(app)) {
        spawn_task(name, std::move(run));
    } else {
        run();
    }
}

FailureHandler warn_with(const char* prefix) {
    return [prefix](const AppError& error) {
        core_logger()->warn("{}{}", prefix, debug_form(error));
    };
}

VoidResult refresh_tray_here(App& app) {
    auto guard = app.state.tray_refresh.lock();
    if (guard.poisoned()) {
        return fail(bridge_state_lock_error(k_label_tray_refresh, "Failed to access tray refresh state"));
    }
    if (app.tray == nullptr) {
        // A process without a tray (the developer tools) never has an icon to draw.
        return fail(not_initialized_error());
    }
    const TraySnapshot snapshot = capture_tray_snapshot(app, app.state);
    const std::vector<MenuEntry> menu = build_tray_menu(snapshot);
    const std::string tooltip = tray_tooltip(snapshot.mode, snapshot.vpn_on, snapshot.language);
    auto icon = TRY(tray_icon_image(app, snapshot.mode, snapshot.vpn_on));
    if (!app.tray->exists(k_main_tray_id)) {
        return fail(not_initialized_error());
    }
    if (auto set = app.tray->set_icon(k_main_tray_id, icon); !set) {
        return fail(
            app_error("TRAY_UPDATE_FAILED", "Failed to update tray icon", json{{"reason", set.error()}}));
    }
    (void)app.tray->set_tooltip(k_main_tray_id, tooltip);
    // Building the menu anew replaces every item, which the indicator exports one by one (on a
    // plan of thousands of nodes, for a second of idle turns): it is done only when the nodes or
    // the language changed. A new checked node, mode or VPN state changes the items in place.
    std::string basis = tray_menu_basis(snapshot);
    const bool rebuild = basis != *guard;
    auto attached =
        rebuild ? app.tray->set_menu(k_main_tray_id, menu) : app.tray->update_menu(k_main_tray_id, menu);
    if (!attached) {
        // What is attached now is unknown: the next redraw builds the menu anew.
        guard->clear();
        return fail(app_error("TRAY_UPDATE_FAILED", "Failed to update tray menu",
                              json{{"reason", attached.error()}}));
    }
    *guard = std::move(basis);
    store_menu(app.state, *attached);
    return {};
}

VoidResult create_tray_here(App& app) {
    TrayIconSpec spec;
    {
        // Held so that a redraw on another task cannot slip between this snapshot and the icon.
        auto guard = app.state.tray_refresh.lock();
        if (!app.tray->exists(k_main_tray_id)) {
            const TraySnapshot snapshot = capture_tray_snapshot(app, app.state);
            auto icon = TRY(tray_icon_image(app, snapshot.mode, snapshot.vpn_on));
            spec.id = k_main_tray_id;
            spec.icon = icon;
            spec.tooltip = tray_tooltip(snapshot.mode, snapshot.vpn_on, snapshot.language);
            spec.menu = build_tray_menu(snapshot);
            auto menu = app.tray->create(spec);
            if (!menu) {
                return fail(app_error("TRAY_INITIALIZE_FAILED", "Failed to initialize tray icon",
                                      json{{"reason", menu.error()}}));
            }
            *guard = tray_menu_basis(snapshot);
            store_menu(app.state, *menu);
            return {};
        }
    }
    return refresh_tray_here(app);
}

// Redraws the tray after a change; GUI-thread callers get the outcome through `failed`.
void refresh_tray_then(App& app, FailureHandler failed) {
    off_gui_thread(
        app, "refresh_tray", [&app] { return refresh_tray_here(app); }, std::move(failed));
}

void toggle_vpn_from_tray(App& app, const std::shared_ptr<HttpClient>& http) {
    // The flag is cleared on every way out, an exception included: otherwise the toggle item
    // would stay disabled for good.
    struct ClearBusy {
        App& app;
        ~ClearBusy() {
            app.state.tray_toggle_busy.exchange(false);
            try {
                (void)refresh_tray_here(app);
            } catch (...) {
                // A redraw that failed abnormally leaves the tray as it was.
            }
        }
    } clear{app};
    const std::string profile_id = resolve_profile_id_for_tray(app);
    auto toggled = run_vpn_runtime_operation(app, http, ToggleOperation{profile_id});
    if (!toggled) {
        core_logger()->warn("[tray] Failed to toggle VPN from tray: {}", debug_form(toggled.error()));
        // Nobody is signed in: the window's sign-in screen is the way on, so it is shown.
        if (toggled.error().code == "AUTH_REAUTH_REQUIRED") {
            reveal_main_window_to_sign_in(app);
        }
    }
}

void toggle_from_menu(App& app) {
    if (app.state.tray_toggle_busy.exchange(true)) {
        return;
    }
    refresh_tray_then(app, nullptr);
    if (!spawn_task("toggle_vpn_from_tray",
                    [&app, http = app.state.http_client] { toggle_vpn_from_tray(app, http); })) {
        // No toggle runs, so the menu must not stay busy.
        app.state.tray_toggle_busy.store(false);
        refresh_tray_then(app, nullptr);
    }
}

// A mode or node picked in the menu: saved (also when unchanged), announced and switched on a
// running sing-box when it changed, and the tray redrawn. Runs on the pick task (run_pick).
void pick(App& app, const char* key, std::string_view rest, const char* reason, const char* warning) {
    auto update = update_selection(app, json{{key, std::string(rest)}});
    if (!update) {
        warn_with(warning)(update.error());
        return;
    }
    if (update->changed()) {
        announce_selection_change(app, *update);
        spawn_apply_selectors_after_tray_selection(app, app.state.http_client, reason);
    }
    refresh_tray_then(app, warn_with(warning));
}

// Whether a node picked in the menu is one to store: a node of the running configuration or
// of the stored plan, or none at all (which clears the node). A menu drawn before the login
// changed may offer a node that neither has any more.
bool node_pick_allowed(App& app, std::string_view rest) {
    const std::string id = trim_ws(rest);
    if (id.empty()) {
        return true;
    }
    if (auto running = current_running_configuration(app.state, app.state.runtime_generation.load());
        running && running->holds_node(id)) {
        return true;
    }
    auto login = load_login_cache_raw(app);
    auto selection = load_selection(app);
    if (!login || !selection) {
        // An unreadable store fails the pick itself, with the pick's own warning.
        return true;
    }
    if (!*login) {
        return false;
    }
    const auto plan = choose_plan_and_node(**login, *selection);
    return plan && std::any_of(plan->nodes.begin(), plan->nodes.end(),
                               [&](const json* node) { return get_string_value(*node, "id") == id; });
}

// Picks run one at a time, in the order they were clicked, on one task that takes them in
// turn: the store work waits for the store's lock (up to its limit), which must never freeze
// the GUI thread, and a later pick must never be saved before an earlier one.
struct PickQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> waiting; // guarded by mutex
    bool running = false;                      // guarded by mutex
};

PickQueue& pick_queue() {
    static PickQueue queue;
    return queue;
}

void run_picks() {
    PickQueue& queue = pick_queue();
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard guard(queue.mutex);
            if (queue.waiting.empty()) {
                queue.running = false;
                return;
            }
            next = std::move(queue.waiting.front());
            queue.waiting.pop_front();
        }
        try {
            next();
        } catch (...) {
            core_logger()->warn("[tray] A menu pick failed abnormally");
        }
    }
}

// Runs `work` after the picks before it: on the pick task when called on the GUI thread, else
// here. A failure goes to `failed`.
void run_pick(App& app, std::function<VoidResult()> work, FailureHandler failed) {
    auto run = [work = std::move(work), failed = std::move(failed)] {
        if (auto done = work(); !done && failed) {
            failed(done.error());
        }
    };
    if (!on_gui_thread(app)) {
        run();
        return;
    }
    PickQueue& queue = pick_queue();
    {
        std::lock_guard guard(queue.mutex);
        queue.waiting.push_back(std::move(run));
        if (queue.running) {
            return;
        }
        queue.running = true;
    }
    if (!spawn_task("tray_pick", run_picks)) {
        // No task: the picks waiting are dropped (spawn_task has logged why).
        std::lock_guard guard(queue.mutex);
        queue.waiting.clear();
        queue.running = false;
    }
}

void pick_mode(App& app, std::string rest) {
    run_pick(
        app,
        [&app, rest = std::move(rest)]() -> VoidResult {
            pick(app, "modeKey", rest, "tray:mode", "[tray] Failed to switch mode: ");
            return {};
        },
        warn_with("[tray] Failed to switch mode: "));
}

void pick_node(App& app, std::string rest) {
    // The check reads the password store (through the login cache): not on the GUI thread.
    run_pick(
        app,
        [&app, rest = std::move(rest)]() -> VoidResult {
            if (!node_pick_allowed(app, rest)) {
                core_logger()->warn("[tray] Refused node pick {}: neither the running configuration nor the "
                                    "plan has it",
                                    single_line(rest));
                return refresh_tray_here(app);
            }
            pick(app, "nodeId", rest, "tray:node", "[tray] Failed to switch node: ");
            return {};
        },
        warn_with("[tray] Failed to switch node: "));
}

} // namespace

void spawn_apply_selectors_after_tray_selection(App app, std::shared_ptr<HttpClient> http,
                                                std::string reason) {
    spawn_task("apply_selectors_after_tray_selection",
               [app, http = std::move(http), reason = std::move(reason)]() mutable {
                   if (auto applied = apply_selectors_from_state(app, http, reason); !applied) {
                       core_logger()->warn("[sing-box] Failed to apply runtime selector switch after {}: {}",
                                           reason, debug_form(applied.error()));
                   } else if (*applied == SelectorApply::skipped) {
                       return;
                   }
                   // The pick's own redraw came before the switch; this one names what runs now.
                   if (auto refreshed = refresh_tray(app); !refreshed) {
                       core_logger()->warn("[tray] Failed to refresh after selector switch: {}",
                                           debug_form(refreshed.error()));
                   }
               });
}

VoidResult refresh_tray(App& app) {
    if (on_gui_thread(app)) {
        refresh_tray_then(app, warn_with("[tray] Failed to refresh: "));
        return {};
    }
    return refresh_tray_here(app);
}

VoidResult initialize_tray(App& app) {
    if (app.tray == nullptr) {
        return fail(app_error("TRAY_INITIALIZE_FAILED", "Failed to initialize tray icon",
                              json{{"reason", "this process has no tray"}}));
    }
    // From now on a status change redraws the icon. Written once, before the icon exists, so
    // no status change reads it meanwhile.
    if (!app.redraw_tray) {
        app.redraw_tray = refresh_tray;
    }
    if (app.tray->exists(k_main_tray_id)) {
        return refresh_tray(app);
    }
    if (on_gui_thread(app)) {
        off_gui_thread(
            app, "initialize_tray", [&app] { return create_tray_here(app); },
            warn_with("[tray] Failed to initialize tray: "));
        return {};
    }
    return create_tray_here(app);
}

void handle_tray_menu_event(App& app, const std::string& item_id) {
    const std::string_view id = item_id;
    if (id == k_tray_toggle_id) {
        toggle_from_menu(app);
    } else if (id == k_tray_open_window_id) {
        reveal_main_window(app);
    } else if (id == k_tray_quit_id) {
        quit_once_page_finished(app);
    } else if (id.starts_with(k_tray_mode_prefix)) {
        pick_mode(app, std::string(id.substr(k_tray_mode_prefix.size())));
    } else if (id.starts_with(k_tray_node_prefix)) {
        pick_node(app, std::string(id.substr(k_tray_node_prefix.size())));
    }
}

void run_quit_steps(App& app) {
    if (app.tray != nullptr) {
        (void)app.tray->remove_and_hide(k_main_tray_id);
    }
    stop_runtime_before_exit(app);
}

void quit_once_page_finished(App& app) {
    // The page saves what it shows but has not saved yet (a settings change) before the quit
    // takes its window. A close that already waits for the page becomes this quit.
    if (!app.state.quitting.load() &&
        ask_page_to_close(
            app, [&app](PageCloseAnswer) { quit_application(app); }, WaitingFollowUp::replace)) {
        return;
    }
    quit_application(app);
}

void quit_application(App& app) {
    if (!app.state.quitting.exchange(true)) {
        run_quit_steps(app);
    }
    if (app.request_exit) {
        app.request_exit(0);
    }
}

} // namespace tamri
