// The tray menu of a plan of 12, 1,000 and 10,000 nodes on the GUI thread, as the client draws
// it:
// - a rebuild (the menu built and handed to the indicator, as a sign-in does once), then
//   another that replaces it (a language change): each until the menu holds all its items and
//   the main loop is idle again;
// - the GUI thread's longest stall meanwhile: the longest single piece of work it did (the
//   hand-over itself, or one turn of the main loop), which is how long the window could not
//   answer;
// - beside them the indicator library's own set_menu of the same menu built whole beforehand
//   (what handing over a whole menu at once costs);
// - a refresh in place (another checked node, mode and VPN state);
// - a mode switch while connected: the selection saved, the snapshot taken from the store (the
//   login of that many nodes) and the running configuration, the menu derived and brought up to
//   date in place, the median of several;
// - the core's preparation of the menu off the GUI thread.
// The figures at 12 nodes are the floor of the larger ones. Prints figures only; nothing
// asserts a time. Run it on a display (Xvfb) with a session bus of its own.
//
// Usage: tray-bench [--smoke]
// --smoke measures the two smaller plans once, and fails unless each menu was attached whole
// and every figure was taken.
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "account/login_state.h"
#include "account/settings.h"
#include "memory_passwords.h"
#include "tray/tray_menu.h"
#include "tray/tray_snapshot.h"
#include "viewhost/tray.h"

namespace {

using namespace tamri;
using Clock = std::chrono::steady_clock;

constexpr const char* k_picture = TAMRI_BENCH_TRAY_PICTURE;
constexpr const char* k_countries[] = {"DE", "US", "JP", "NL", "SG"};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void run_until_idle() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

template <class Work> double timed_ms(Work work) {
    const auto start = Clock::now();
    work();
    run_until_idle();
    return ms_since(start);
}

// A change handed to the GUI thread: how long until the menu is whole and the loop idle, and
// the longest single piece of work on the way.
struct Stall {
    double total_ms = 0;
    double longest_ms = 0;
    bool complete = false;
};

template <class Work>
Stall measure_stall(viewhost::TrayRegistry& registry, const std::string& id, Work work) {
    Stall stall;
    const auto start = Clock::now();
    work();
    stall.longest_ms = ms_since(start);
    // Bounded: a menu that never fills ends the measure without a figure.
    const auto limit = start + std::chrono::seconds(120);
    for (;;) {
        const auto turn = Clock::now();
        const bool dispatched = g_main_context_iteration(nullptr, FALSE) != 0;
        stall.longest_ms = std::max(stall.longest_ms, ms_since(turn));
        if (!dispatched && registry.menu_complete(id)) {
            stall.complete = true;
            break;
        }
        if (Clock::now() > limit) {
            break;
        }
    }
    stall.total_ms = ms_since(start);
    return stall;
}

TraySnapshot snapshot_with_nodes(int count) {
    TraySnapshot snapshot;
    snapshot.mode = ConnectionMode::global;
    for (int i = 0; i < count; ++i) {
        snapshot.nodes.push_back({"node-" + std::to_string(100000 + i), "Node " + std::to_string(i),
                                  std::string(k_countries[i % 5])});
    }
    snapshot.selected_node = snapshot.nodes.front();
    return snapshot;
}

json login_with_nodes(int count) {
    json nodes = json::array();
    for (int i = 0; i < count; ++i) {
        nodes.push_back({{"id", "node-" + std::to_string(100000 + i)},
                         {"name", "Node " + std::to_string(i)},
                         {"type", "vless"},
                         {"address", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)},
                         {"client_port", 443},
                         {"uuid", "5b0c7e1a-3f2d-4c8b-9a6e-00000000" + std::to_string(1000 + i % 9000)},
                         {"country", k_countries[i % 5]}});
    }
    return {{"packages", json::array({{{"sid", 1}, {"name", "Plan"}, {"node", std::move(nodes)}}})},
            {"user", {{"email", "bench@example.test"}}}};
}

struct Indicator {
    void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
};

Indicator load_indicator() {
    Indicator indicator;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
        if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
            indicator.create =
                reinterpret_cast<decltype(indicator.create)>(dlsym(handle, "app_indicator_new"));
            indicator.set_menu =
                reinterpret_cast<decltype(indicator.set_menu)>(dlsym(handle, "app_indicator_set_menu"));
            break;
        }
    }
    return indicator;
}

// Medians of several redraws while connected, from the change to the menu brought up to date:
// after a mode switch (the selection saved into the store file the login shares) and after a
// status change (the store as it was); negative when one failed.
struct Redraws {
    double mode_ms = -1;
    double status_ms = -1;
};

Redraws redraw_ms(const std::filesystem::path& data, int count, viewhost::TrayRegistry& registry,
                  const std::string& id) {
    BridgeState state;
    bench_support::MemoryPasswords passwords;
    App app{state, BuildSettings{}, AppPaths{data / "data", data / "cache", data / "logs", {}}};
    app.passwords = &passwords;
    if (!persist_login_state(app, "bench-password", login_with_nodes(count)) ||
        !update_selection(app, json{{"modeKey", "mode.global"}, {"productSid", 1}})) {
        return {};
    }
    // A running runtime of every node, as a start leaves it.
    RunningConfiguration running;
    for (int i = 0; i < count; ++i) {
        running.node_tags.push_back("node-" + std::to_string(100000 + i));
        running.node_labels[running.node_tags.back()] =
            RenderedNodeLabel{"Node " + std::to_string(i), std::string(k_countries[i % 5])};
    }
    std::sort(running.node_tags.begin(), running.node_tags.end());
    running.plan_id = 1;
    running.mode_key = ConnectionMode::global;
    running.node = running.node_tags.front();
    running.generation = state.runtime_generation.fetch_add(1) + 1;
    *state.running_config.lock() = running;
    state.runtime_active.store(true);
    *state.vpn_status.lock() = VpnStatusSnapshot{VpnState::connected, std::nullopt, std::nullopt};

    // The first draw reads the login; the switches after it are what is measured.
    if (!registry.set_menu(id, build_tray_menu(capture_tray_snapshot(app, state)))) {
        return {};
    }
    while (!registry.menu_complete(id)) {
        g_main_context_iteration(nullptr, FALSE);
    }
    run_until_idle();
    const auto median = [&](auto change) {
        std::vector<double> times;
        for (int i = 0; i < 7; ++i) {
            bool done = true;
            times.push_back(timed_ms([&] {
                done = change(i);
                const TraySnapshot snapshot = capture_tray_snapshot(app, state);
                const std::vector<MenuEntry> menu = build_tray_menu(snapshot);
                done = done && !tray_menu_basis(snapshot).empty() &&
                       registry.update_menu(id, menu).has_value() &&
                       snapshot.nodes.size() == static_cast<std::size_t>(count);
            }));
            if (!done) {
                return -1.0;
            }
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    Redraws redraws;
    redraws.mode_ms = median([&](int i) {
        return update_selection(app, json{{"modeKey", i % 2 == 0 ? "mode.split" : "mode.global"}})
            .has_value();
    });
    redraws.status_ms = median([&](int i) {
        state.vpn_status.lock()->state = i % 2 == 0 ? VpnState::connecting : VpnState::connected;
        return true;
    });
    return redraws;
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "tray-bench: no display (run it under Xvfb)\n");
        return 2;
    }
    const Indicator own = load_indicator();
    if (own.create == nullptr || own.set_menu == nullptr) {
        std::fprintf(stderr, "tray-bench: no indicator library\n");
        return 2;
    }
    char folder_template[] = "/tmp/tamri-tray-bench-XXXXXX";
    if (::mkdtemp(folder_template) == nullptr) {
        std::fprintf(stderr, "tray-bench: cannot make a folder\n");
        return 2;
    }
    const std::filesystem::path folder = folder_template;

    std::printf("%8s %11s %11s %11s %11s %11s %11s %11s\n", "nodes", "rebuild ms", "stall ms", "one-shot ms",
                "in place ms", "mode ms", "status ms", "prepare ms");
    bool all_measured = true;
    std::map<int, double> stalls;
    std::map<int, Redraws> redraws;
    const std::vector<int> sizes = smoke ? std::vector<int>{12, 1000} : std::vector<int>{12, 1000, 10000};
    for (const int count : sizes) {
        viewhost::TrayRegistry registry;
        const std::string id = "bench-tray-" + std::to_string(count);
        auto created = registry.create({id, k_picture, "Tamri", build_tray_menu(TraySnapshot{})});
        if (!created) {
            std::fprintf(stderr, "tray-bench: %s\n", created.error().c_str());
            return 2;
        }
        run_until_idle();

        TraySnapshot snapshot = snapshot_with_nodes(count);
        const auto prepare_start = Clock::now();
        const std::vector<MenuEntry> menu = build_tray_menu(snapshot);
        const std::string basis = tray_menu_basis(snapshot);
        const double prepare = ms_since(prepare_start);
        all_measured = all_measured && !basis.empty();

        const Stall first = measure_stall(
            registry, id, [&] { all_measured = registry.set_menu(id, menu).has_value() && all_measured; });
        snapshot.language = "ru-RU";
        const std::vector<MenuEntry> other_language = build_tray_menu(snapshot);
        const Stall second = measure_stall(registry, id, [&] {
            all_measured = registry.set_menu(id, other_language).has_value() && all_measured;
        });
        all_measured = all_measured && first.complete && second.complete;
        const double stall = std::max(first.longest_ms, second.longest_ms);
        stalls[count] = stall;

        // The indicator library alone, given the same menu already built whole.
        void* indicator = own.create(("bench-own-" + std::to_string(count)).c_str(), k_picture, 0);
        auto built = registry.build_menu(menu);
        all_measured = all_measured && indicator != nullptr && built.has_value();
        const double library = indicator != nullptr && built
                                   ? timed_ms([&] { own.set_menu(indicator, GTK_MENU(built->get())); })
                                   : 0;

        // Another node, mode and state: the items that are there change.
        snapshot.selected_node = snapshot.nodes.back();
        snapshot.mode = ConnectionMode::split;
        snapshot.status = VpnState::connected;
        snapshot.vpn_on = true;
        const std::vector<MenuEntry> refreshed = build_tray_menu(snapshot);
        const double in_place = timed_ms([&] {
            auto updated = registry.update_menu(id, refreshed);
            all_measured = all_measured && updated.has_value();
        });

        const Redraws redraw = redraw_ms(folder / std::to_string(count), count, registry, id);
        all_measured = all_measured && redraw.mode_ms >= 0 && redraw.status_ms >= 0;
        redraws[count] = redraw;

        std::printf("%8d %11.1f %11.1f %11.1f %11.3f %11.1f %11.1f %11.1f\n", count, first.total_ms, stall,
                    library, in_place, redraw.mode_ms, redraw.status_ms, prepare);
        if (indicator != nullptr) {
            g_object_unref(indicator);
        }
        built = {};
        run_until_idle();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    const int largest = sizes.back();
    std::printf("longest GUI-thread stall: %.1f ms at %d nodes, beside %.1f ms at 12 nodes (floor)\n",
                stalls[largest], largest, stalls[12]);
    for (const auto& [what, figure] :
         {std::pair{"mode switch", &Redraws::mode_ms}, std::pair{"status change", &Redraws::status_ms}}) {
        const double large = redraws[largest].*figure;
        const double floor = redraws[12].*figure;
        std::printf(
            "redraw after a %s while connected: %.1f ms at %d nodes, beside %.1f ms at 12 nodes (floor), "
            "ratio %.2f\n",
            what, large, largest, floor, floor > 0 ? large / floor : 0.0);
    }
    if (!all_measured) {
        std::fprintf(stderr, "tray-bench: a menu was not attached whole or a figure was not taken\n");
        return 1;
    }
    return 0;
}
