#include "viewhost/tray.h"

#include <dlfcn.h>

#include <cstdint>
#include <deque>
#include <limits>

#include "common/gobject_ptr.h"
#include "common/logging.h"
#include "common/tasks.h"

namespace viewhost {

namespace {

// Values of the indicator library's enums; they are part of its stable interface.
constexpr int k_category_application_status = 0;
constexpr int k_status_passive = 0;
constexpr int k_status_active = 1;

// How many menu items a call builds or destroys before it returns, and how long one idle turn
// of the main loop does so, in microseconds.
constexpr std::size_t k_items_at_once = 64;
constexpr std::int64_t k_slice_us = 5'000;

struct IndicatorLibrary {
    void* (*create)(const gchar* id, const gchar* icon_name, int category) = nullptr;
    void (*set_status)(void* indicator, int status) = nullptr;
    void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
    void (*set_icon_full)(void* indicator, const gchar* icon_name, const gchar* description) = nullptr;
    void (*set_title)(void* indicator, const gchar* title) = nullptr;
    std::string problem; // why the library is not available
};

template <class F> bool resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}

IndicatorLibrary load_indicator_library() {
    IndicatorLibrary library;
    void* handle = nullptr;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
        handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            break;
        }
    }
    if (handle == nullptr) {
        library.problem =
            "no AppIndicator library (libayatana-appindicator3.so.1 or libappindicator3.so.1) found";
        return library;
    }
    const bool complete = resolve(handle, "app_indicator_new", library.create) &&
                          resolve(handle, "app_indicator_set_status", library.set_status) &&
                          resolve(handle, "app_indicator_set_menu", library.set_menu) &&
                          resolve(handle, "app_indicator_set_icon_full", library.set_icon_full) &&
                          resolve(handle, "app_indicator_set_title", library.set_title);
    if (!complete) {
        library = IndicatorLibrary{};
        library.problem = "the AppIndicator library lacks a needed function";
    }
    return library;
}

const IndicatorLibrary& indicator_library() {
    static const IndicatorLibrary library = load_indicator_library();
    return library;
}

struct ItemData {
    TrayRegistry::MenuListener* listener;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<ItemData*>(data);
    if (*item->listener) {
        try {
            (*item->listener)(item->id);
        } catch (...) {
            // Nothing may unwind into GTK.
        }
    }
}

void free_item_data(gpointer data, GClosure*) {
    delete static_cast<ItemData*>(data);
}

using BuiltItem = TrayRegistry::BuiltItem;

// One submenu's entries still to be built: the path of indices from the top level to it (empty
// for the top level), its widget, and the first entry not built yet.
struct PendingShell {
    std::vector<std::size_t> path;
    GtkMenuShell* shell = nullptr; // owned by the menu
    std::size_t next = 0;
};

GtkWidget* entry_widget(const tamri::MenuEntry& entry, TrayRegistry::MenuListener* listener) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
    case tamri::MenuEntry::Kind::separator:
        widget = gtk_separator_menu_item_new();
        break;
    case tamri::MenuEntry::Kind::check_item:
        widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        break;
    case tamri::MenuEntry::Kind::submenu:
        widget = gtk_menu_item_new_with_label(entry.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), gtk_menu_new());
        break;
    case tamri::MenuEntry::Kind::item:
        widget = gtk_menu_item_new_with_label(entry.label.c_str());
        break;
    }
    gtk_widget_set_sensitive(widget, entry.enabled);
    // Connected after the check state is set, so that only the user's clicks report.
    if (!entry.id.empty() && entry.kind != tamri::MenuEntry::Kind::submenu &&
        entry.kind != tamri::MenuEntry::Kind::separator) {
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                              new ItemData{listener, entry.id}, free_item_data, GConnectFlags(0));
    }
    gtk_widget_show(widget);
    return widget;
}

const std::vector<tamri::MenuEntry>& entries_at(const std::vector<tamri::MenuEntry>& top,
                                                const std::vector<std::size_t>& path) {
    const std::vector<tamri::MenuEntry>* entries = &top;
    for (const std::size_t index : path) {
        entries = &(*entries)[index].children;
    }
    return *entries;
}

std::vector<BuiltItem>& built_at(std::vector<BuiltItem>& top, const std::vector<std::size_t>& path) {
    std::vector<BuiltItem>* built = &top;
    for (const std::size_t index : path) {
        built = &(*built)[index].children;
    }
    return *built;
}

// Whether two menus have the same entries (kinds, identifiers, counts), so that one can be
// brought to the other in place.
bool same_entries(const std::vector<tamri::MenuEntry>& a, const std::vector<tamri::MenuEntry>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].id != b[i].id || !same_entries(a[i].children, b[i].children)) {
            return false;
        }
    }
    return true;
}

// Sets what differs between the widgets and the entries. The widgets are compared, not the
// entries they were last given: a click has already flipped the check of the item clicked,
// and a pick that is refused must flip it back.
// Items not built yet are left alone: they are built from the entries they will be given.
void update_entries(const std::vector<BuiltItem>& built, const std::vector<tamri::MenuEntry>& entries) {
    for (std::size_t i = 0; i < built.size(); ++i) {
        const tamri::MenuEntry& entry = entries[i];
        GtkWidget* widget = built[i].widget;
        if (entry.kind == tamri::MenuEntry::Kind::separator) {
            continue;
        }
        const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        if (label == nullptr || entry.label != label) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(widget), entry.label.c_str());
        }
        if (gtk_widget_get_sensitive(widget) != static_cast<gboolean>(entry.enabled)) {
            gtk_widget_set_sensitive(widget, entry.enabled);
        }
        if (entry.kind == tamri::MenuEntry::Kind::check_item &&
            gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) !=
                static_cast<gboolean>(entry.checked)) {
            // Setting the check activates the item, which would report a click.
            g_signal_handlers_block_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                            reinterpret_cast<gpointer>(on_item_activate), nullptr);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
            g_signal_handlers_unblock_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                              reinterpret_cast<gpointer>(on_item_activate), nullptr);
        }
        if (entry.kind == tamri::MenuEntry::Kind::submenu) {
            update_entries(built[i].children, entry.children);
        }
    }
}

// The indicator says when a desktop's panel takes its icon and when it lets go: what a user
// who misses the icon (or a failed window test) needs to know first.
void on_connection_changed(GObject*, gboolean connected, gpointer) {
    try {
        if (connected) {
            tamri::core_logger()->info("[tray] The desktop's panel shows the tray icon");
        } else {
            tamri::core_logger()->info("[tray] No panel of the desktop shows the tray icon now");
        }
    } catch (...) {
        // Nothing may unwind into GLib.
    }
}

void follow_connection(GObject* indicator) {
    if (g_signal_lookup("connection-changed", G_OBJECT_TYPE(indicator)) != 0) {
        g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), nullptr);
    }
}

} // namespace

// An icon's menu: one root menu for the icon's life, whose items are built (and, when the menu
// is rebuilt, the old items destroyed) a slice at a time. The indicator exports each change as
// it is made, where a whole menu handed over at once is exported in one go, and the old one
// torn down in another, each in time that grows with the square of its length (seconds at
// thousands of items): so what is handed over is small, and the rest follows on the main
// loop's idle turns, after the events of the window and the desktop.
struct TrayRegistry::LiveMenu {
    MenuHandle handle;
    GtkMenuShell* root = nullptr;          // the widget of `handle`
    std::vector<tamri::MenuEntry> entries; // what the menu holds once built
    std::vector<BuiltItem> items;          // the widgets built so far, in the shape of `entries`
    std::deque<PendingShell> pending;      // breadth first: the top level before any submenu
    std::vector<GtkWidget*> doomed;        // items before a rebuild; the back (deepest) goes first
    MenuListener* listener = nullptr;
    guint source = 0; // the idle source that carries on; 0 when none is attached

    LiveMenu() = default;
    LiveMenu(const LiveMenu&) = delete;
    LiveMenu& operator=(const LiveMenu&) = delete;
    ~LiveMenu() {
        if (source != 0) {
            g_source_remove(source);
        }
    }

    bool complete() const { return pending.empty() && doomed.empty(); }

    // The items built so far give way to `next`: they are destroyed, deepest first, before
    // anything of `next` is built.
    void replace(const std::vector<tamri::MenuEntry>& next) {
        std::vector<const std::vector<BuiltItem>*> levels{&items};
        std::vector<GtkWidget*> shallow_first;
        for (std::size_t at = 0; at < levels.size(); ++at) {
            for (const BuiltItem& item : *levels[at]) {
                shallow_first.push_back(item.widget);
                if (!item.children.empty()) {
                    levels.push_back(&item.children);
                }
            }
        }
        // Taken from the back: the deepest go first, and the top level stays until the end.
        doomed.insert(doomed.begin(), shallow_first.begin(), shallow_first.end());
        items.clear();
        entries = next;
        pending.clear();
        pending.push_back(PendingShell{{}, root, 0});
    }

    // Destroys and builds items, at most `units` of them and until `until_us` (monotonic time)
    // has passed, at least one; gives whether some work is left.
    bool work(std::size_t units, std::int64_t until_us) {
        const auto spent = [&] {
            return --units == 0 || g_get_monotonic_time() >= until_us;
        };
        while (!doomed.empty()) {
            gtk_widget_destroy(doomed.back());
            doomed.pop_back();
            if (spent()) {
                return !complete();
            }
        }
        while (!pending.empty()) {
            PendingShell& at = pending.front();
            const std::vector<tamri::MenuEntry>& shell_entries = entries_at(entries, at.path);
            std::vector<BuiltItem>& built = built_at(items, at.path);
            built.reserve(shell_entries.size());
            while (at.next < shell_entries.size()) {
                const tamri::MenuEntry& entry = shell_entries[at.next];
                GtkWidget* widget = entry_widget(entry, listener);
                gtk_menu_shell_append(at.shell, widget);
                built.push_back(BuiltItem{entry.kind, entry.id, widget, {}});
                if (entry.kind == tamri::MenuEntry::Kind::submenu) {
                    std::vector<std::size_t> path = at.path;
                    path.push_back(at.next);
                    pending.push_back(
                        PendingShell{std::move(path),
                                     GTK_MENU_SHELL(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))), 0});
                }
                ++at.next;
                if (spent()) {
                    if (at.next == shell_entries.size()) {
                        pending.pop_front();
                    }
                    return !complete();
                }
            }
            pending.pop_front();
        }
        return false;
    }

    // What one call does before it returns: a small menu is done at once, and a long one
    // hands the indicator little to export in one go.
    void work_now() { (void)work(k_items_at_once, G_MAXINT64); }

    // Carries on with the rest on idle turns, a slice each.
    void work_later() {
        if (complete() || source != 0) {
            return;
        }
        source = g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                auto* menu = static_cast<LiveMenu*>(data);
                if (menu->work(std::numeric_limits<std::size_t>::max(),
                               g_get_monotonic_time() + k_slice_us)) {
                    return G_SOURCE_CONTINUE;
                }
                menu->source = 0;
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
};

struct TrayRegistry::Icon {
    std::unique_ptr<LiveMenu> menu;
    // The indicator library's object (its functions take it untyped); let go before its menu.
    tamri::GObjectPtr<GObject> indicator;
};

TrayRegistry::TrayRegistry() = default;

TrayRegistry::~TrayRegistry() = default;

std::expected<std::unique_ptr<TrayRegistry::LiveMenu>, std::string>
TrayRegistry::build(const std::vector<tamri::MenuEntry>& entries, bool whole) {
    auto widget = tamri::GObjectPtr<GtkWidget>::adopt(gtk_menu_new());
    if (!widget) {
        return std::unexpected("the menu could not be created");
    }
    gtk_widget_show(widget.get());
    auto menu = std::make_unique<LiveMenu>();
    menu->root = GTK_MENU_SHELL(widget.get());
    menu->listener = &m_listener;
    // The last holder may be a task thread: the widget is released on the GUI thread, which
    // takes the reference over again there.
    menu->handle = MenuHandle(widget.release(), [](void* released) {
        tamri::post_to_main([released] {
            const auto menu = tamri::GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(released));
            gtk_widget_destroy(menu.get());
        });
    });
    menu->replace(entries);
    if (whole) {
        (void)menu->work(std::numeric_limits<std::size_t>::max(), G_MAXINT64);
    } else {
        menu->work_now();
    }
    return menu;
}

std::expected<MenuHandle, std::string>
TrayRegistry::build_menu(const std::vector<tamri::MenuEntry>& entries) {
    auto built = build(entries, true);
    if (!built) {
        return std::unexpected(built.error());
    }
    return (*built)->handle;
}

std::expected<MenuHandle, std::string> TrayRegistry::create(const TrayIconOptions& options) {
    const IndicatorLibrary& library = indicator_library();
    if (library.create == nullptr) {
        return std::unexpected(library.problem);
    }
    if (m_icons.contains(options.id)) {
        return std::unexpected("a tray icon with the identifier " + options.id + " exists already");
    }
    auto menu = build(options.menu, false);
    if (!menu) {
        return std::unexpected(menu.error());
    }
    auto indicator = tamri::GObjectPtr<GObject>::adopt(static_cast<GObject*>(
        library.create(options.id.c_str(), options.icon.c_str(), k_category_application_status)));
    if (!indicator) {
        return std::unexpected("the tray icon could not be created");
    }
    follow_connection(indicator.get());
    library.set_title(indicator.get(), options.tooltip.c_str());
    library.set_icon_full(indicator.get(), options.icon.c_str(), options.tooltip.c_str());
    library.set_menu(indicator.get(), GTK_MENU((*menu)->handle.get()));
    library.set_status(indicator.get(), k_status_active);
    (*menu)->work_later();
    MenuHandle handle = (*menu)->handle;
    auto icon = std::make_unique<Icon>();
    icon->indicator = std::move(indicator);
    icon->menu = std::move(*menu);
    m_icons[options.id] = std::move(icon);
    {
        std::lock_guard lock(m_ids_mutex);
        m_ids.insert(options.id);
    }
    return handle;
}

bool TrayRegistry::exists(const std::string& id) const {
    std::lock_guard lock(m_ids_mutex);
    return m_ids.contains(id);
}

bool TrayRegistry::menu_complete(const std::string& id) const {
    const auto it = m_icons.find(id);
    return it != m_icons.end() && it->second->menu && it->second->menu->complete();
}

std::expected<void, std::string> TrayRegistry::set_icon(const std::string& id,
                                                        const std::filesystem::path& icon) {
    const auto it = m_icons.find(id);
    if (it == m_icons.end()) {
        return std::unexpected("no tray icon " + id);
    }
    indicator_library().set_icon_full(it->second->indicator.get(), icon.c_str(), nullptr);
    return {};
}

std::expected<void, std::string> TrayRegistry::set_tooltip(const std::string& id,
                                                           const std::string& tooltip) {
    const auto it = m_icons.find(id);
    if (it == m_icons.end()) {
        return std::unexpected("no tray icon " + id);
    }
    indicator_library().set_title(it->second->indicator.get(), tooltip.c_str());
    return {};
}

std::expected<MenuHandle, std::string> TrayRegistry::set_menu(const std::string& id,
                                                              const std::vector<tamri::MenuEntry>& entries) {
    const auto it = m_icons.find(id);
    if (it == m_icons.end()) {
        return std::unexpected("no tray icon " + id);
    }
    LiveMenu& menu = *it->second->menu;
    menu.replace(entries);
    menu.work_now();
    menu.work_later();
    return menu.handle;
}

std::expected<MenuHandle, std::string>
TrayRegistry::update_menu(const std::string& id, const std::vector<tamri::MenuEntry>& entries) {
    const auto it = m_icons.find(id);
    if (it == m_icons.end()) {
        return std::unexpected("no tray icon " + id);
    }
    LiveMenu* menu = it->second->menu.get();
    if (!same_entries(menu->entries, entries)) {
        return set_menu(id, entries);
    }
    update_entries(menu->items, entries);
    // Entries not built yet are built from these.
    menu->entries = entries;
    return menu->handle;
}

bool TrayRegistry::remove_and_hide(const std::string& id) {
    const auto it = m_icons.find(id);
    if (it == m_icons.end()) {
        return false;
    }
    std::unique_ptr<Icon> icon = std::move(it->second);
    m_icons.erase(it);
    {
        std::lock_guard lock(m_ids_mutex);
        m_ids.erase(id);
    }
    // Taken away on purpose: the icon going is no news of the panel.
    g_signal_handlers_disconnect_by_func(icon->indicator.get(),
                                         reinterpret_cast<gpointer>(on_connection_changed), nullptr);
    indicator_library().set_status(icon->indicator.get(), k_status_passive);
    return true;
}

} // namespace viewhost
