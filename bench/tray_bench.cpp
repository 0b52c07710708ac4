// The tray menu of a plan of 12, 1,000 and 10,000 nodes on the GUI thread: one rebuild (the
// menu built and handed to the indicator, as a sign-in does once), beside the indicator
// library's own set_menu of the same, already built menu (the floor of any rebuild); and one
// refresh in place (another checked node, mode and VPN state), the redraw of every later status
// change. Each figure includes the main loop's work until it is idle again. Also printed: the
// core's preparation of the menu off the GUI thread. Prints figures only; nothing asserts a
// time. Run it on a display (Xvfb) with a session bus of its own.
//
// Usage: tray-bench [--smoke]
// --smoke measures the two smaller plans once, and fails unless each menu was attached.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "tray/tray_menu.h"
#include "viewhost/tray.h"

namespace {

using namespace tamri;
using Clock = std::chrono::steady_clock;

constexpr const char* k_picture = TAMRI_BENCH_TRAY_PICTURE;

void run_until_idle() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

template <class Work> double timed_ms(Work work) {
    const auto start = Clock::now();
    work();
    run_until_idle();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TraySnapshot snapshot_with_nodes(int count) {
    TraySnapshot snapshot;
    snapshot.mode = ConnectionMode::global;
    static constexpr const char* k_countries[] = {"DE", "US", "JP", "NL", "SG"};
    for (int i = 0; i < count; ++i) {
        snapshot.nodes.push_back({"node-" + std::to_string(100000 + i), "Node " + std::to_string(i),
                                  std::string(k_countries[i % 5])});
    }
    snapshot.selected_node = snapshot.nodes.front();
    return snapshot;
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

    std::printf("%8s %12s %14s %8s %12s %12s\n", "nodes", "rebuild ms", "set_menu ms", "ratio", "in place ms",
                "prepare ms");
    bool all_attached = true;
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
        std::vector<MenuEntry> menu;
        const auto prepare_start = Clock::now();
        menu = build_tray_menu(snapshot);
        const std::string basis = tray_menu_basis(snapshot);
        const double prepare =
            std::chrono::duration<double, std::milli>(Clock::now() - prepare_start).count();
        all_attached = all_attached && !basis.empty();

        const double rebuild =
            timed_ms([&] { all_attached = registry.set_menu(id, menu).has_value() && all_attached; });

        // The floor: the indicator library alone, given the same menu already built.
        void* indicator = own.create(("bench-own-" + std::to_string(count)).c_str(), k_picture, 0);
        auto built = registry.build_menu(menu);
        all_attached = all_attached && indicator != nullptr && built.has_value();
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
            all_attached = all_attached && updated.has_value() && created.has_value();
        });

        std::printf("%8d %12.1f %14.1f %8.2f %12.3f %12.1f\n", count, rebuild, library,
                    library > 0 ? rebuild / library : 0.0, in_place, prepare);
        if (indicator != nullptr) {
            g_object_unref(indicator);
        }
        built = {};
        run_until_idle();
    }
    if (!all_attached) {
        std::fprintf(stderr, "tray-bench: a menu was not attached\n");
        return 1;
    }
    return 0;
}
