#include "viewhost/tray.h"

#include <dlfcn.h>

#include "common/gobject_ptr.h"
#include "common/tasks.h"

namespace viewhost {

namespace {

// Values of the indicator library's enums; they are part of its stable interface.
constexpr int k_category_application_status = 0;
constexpr int k_status_passive = 0;
constexpr int k_status_active = 1;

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

void append_entries(GtkMenuShell* shell, const std::vector<tamri::MenuEntry>& entries,
                    TrayRegistry::MenuListener* listener, std::vector<BuiltItem>& built) {
    built.reserve(entries.size());
    for (const tamri::MenuEntry& entry : entries) {
        BuiltItem& item = built.emplace_back();
        item.kind = entry.kind;
        item.id = entry.id;
        GtkWidget* widget = nullptr;
        switch (entry.kind) {
        case tamri::MenuEntry::Kind::separator:
            widget = gtk_separator_menu_item_new();
            break;
        case tamri::MenuEntry::Kind::check_item:
            widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
            break;
        case tamri::MenuEntry::Kind::submenu: {
            widget = gtk_menu_item_new_with_label(entry.label.c_str());
            GtkWidget* submenu = gtk_menu_new();
            append_entries(GTK_MENU_SHELL(submenu), entry.children, listener, item.children);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
            break;
        }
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
        gtk_menu_shell_append(shell, widget);
        item.widget = widget;
    }
}

bool same_entries(const std::vector<BuiltItem>& built, const std::vector<tamri::MenuEntry>& entries) {
    if (built.size() != entries.size()) {
        return false;
    }
    for (std::size_t i = 0; i < built.size(); ++i) {
        if (built[i].kind != entries[i].kind || built[i].id != entries[i].id ||
            !same_entries(built[i].children, entries[i].children)) {
            return false;
        }
    }
    return true;
}

// Sets what differs between the widgets and the entries. The widgets are compared, not the
// entries they were last given: a click has already flipped the check of the item clicked,
// and a pick that is refused must flip it back.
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

} // namespace

struct TrayRegistry::Icon {
    MenuHandle menu;
    std::vector<BuiltItem> items; // the widgets of `menu`
    // The indicator library's object (its functions take it untyped); let go before its menu.
    tamri::GObjectPtr<GObject> indicator;
};

TrayRegistry::TrayRegistry() = default;

TrayRegistry::~TrayRegistry() = default;

std::expected<TrayRegistry::BuiltMenu, std::string>
TrayRegistry::build(const std::vector<tamri::MenuEntry>& entries) {
    auto menu = tamri::GObjectPtr<GtkWidget>::adopt(gtk_menu_new());
    if (!menu) {
        return std::unexpected("the menu could not be created");
    }
    BuiltMenu built;
    append_entries(GTK_MENU_SHELL(menu.get()), entries, &m_listener, built.items);
    gtk_widget_show_all(menu.get());
    // The last holder may be a task thread: the widget is released on the GUI thread, which
    // takes the reference over again there.
    built.handle = MenuHandle(menu.release(), [](void* widget) {
        tamri::post_to_main([widget] {
            const auto menu = tamri::GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(widget));
            gtk_widget_destroy(menu.get());
        });
    });
    return built;
}

std::expected<MenuHandle, std::string>
TrayRegistry::build_menu(const std::vector<tamri::MenuEntry>& entries) {
    auto built = build(entries);
    if (!built) {
        return std::unexpected(built.error());
    }
    return built->handle;
}

std::expected<MenuHandle, std::string> TrayRegistry::create(const TrayIconOptions& options) {
    const IndicatorLibrary& library = indicator_library();
    if (library.create == nullptr) {
        return std::unexpected(library.problem);
    }
    if (m_icons.contains(options.id)) {
        return std::unexpected("a tray icon with the identifier " + options.id + " exists already");
    }
    auto menu = build(options.menu);
    if (!menu) {
        return std::unexpected(menu.error());
    }
    auto indicator = tamri::GObjectPtr<GObject>::adopt(static_cast<GObject*>(
        library.create(options.id.c_str(), options.icon.c_str(), k_category_application_status)));
    if (!indicator) {
        return std::unexpected("the tray icon could not be created");
    }
    library.set_title(indicator.get(), options.tooltip.c_str());
    library.set_icon_full(indicator.get(), options.icon.c_str(), options.tooltip.c_str());
    library.set_menu(indicator.get(), GTK_MENU(menu->handle.get()));
    library.set_status(indicator.get(), k_status_active);
    auto icon = std::make_unique<Icon>();
    icon->indicator = std::move(indicator);
    icon->menu = menu->handle;
    icon->items = std::move(menu->items);
    m_icons[options.id] = std::move(icon);
    {
        std::lock_guard lock(m_ids_mutex);
        m_ids.insert(options.id);
    }
    return menu->handle;
}

bool TrayRegistry::exists(const std::string& id) const {
    std::lock_guard lock(m_ids_mutex);
    return m_ids.contains(id);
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
    auto menu = build(entries);
    if (!menu) {
        return std::unexpected(menu.error());
    }
    indicator_library().set_menu(it->second->indicator.get(), GTK_MENU(menu->handle.get()));
    it->second->menu = menu->handle;
    it->second->items = std::move(menu->items);
    return menu->handle;
}

std::expected<MenuHandle, std::string>
TrayRegistry::update_menu(const std::string& id, const std::vector<tamri::MenuEntry>& entries) {
    const auto it = m_icons.find(id);
    if (it == m_icons.end()) {
        return std::unexpected("no tray icon " + id);
    }
    Icon& icon = *it->second;
    if (!icon.menu || !same_entries(icon.items, entries)) {
        return set_menu(id, entries);
    }
    update_entries(icon.items, entries);
    return icon.menu;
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
    indicator_library().set_status(icon->indicator.get(), k_status_passive);
    return true;
}

} // namespace viewhost
