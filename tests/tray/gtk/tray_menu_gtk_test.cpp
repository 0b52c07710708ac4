// The tray's native menu built from the core's model, on a real display: a rebuilt menu reports
// no click of its own (setting a check item's state would otherwise raise one, and each pick
// redraws the menu), a click reports exactly its item's identifier, and a long menu is filled
// after it was attached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray/tray_menu.h"
#include "viewhost/tray.h"

namespace {

using tamri::MenuEntry;

// Returns the direct children of a menu shell in order; the list from `gtk_container_get_children`
// is freed here, while the widgets stay owned by their container.
std::vector<GtkWidget*> children(GtkWidget* shell) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* at = list; at != nullptr; at = at->next) {
        out.push_back(GTK_WIDGET(at->data));
    }
    g_list_free(list);
    return out;
}

// Needs a display: without one, every test in the fixture is skipped rather than failed.
class TrayMenuWidgets : public testing::Test {
protected:
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr)) {
            GTEST_SKIP() << "no display (run under Xvfb)";
        }
        // Records each identifier the registry reports, in order, so a test can check both which
        // clicks were raised and that none were raised by building or updating.
        registry.set_menu_listener([this](const std::string& id) { clicks.push_back(id); });
    }

    viewhost::TrayRegistry registry;
    std::vector<std::string> clicks;
};

TEST_F(TrayMenuWidgets, RebuildsReportNothingAndAClickReportsItsItem) {
    tamri::TraySnapshot snapshot;
    snapshot.language = "ru-RU";
    snapshot.mode = tamri::ConnectionMode::global;
    snapshot.nodes = {{"n1", "One", "DE"}, {"n2", "Two", std::nullopt}};
    snapshot.selected_node = snapshot.nodes[1];
    const std::vector<MenuEntry> model = tamri::build_tray_menu(snapshot);

    // Builds the same model twice, so the second build is a rebuild; neither may report a click.
    auto first = registry.build_menu(model);
    auto second = registry.build_menu(model);
    ASSERT_TRUE(first && second);
    // `clicks.front()` is streamed only when the expectation fails, that is, when `clicks` is not
    // empty.
    EXPECT_TRUE(clicks.empty()) << "building the menu raised " << clicks.front();

    GtkWidget* menu = GTK_WIDGET(second->get());
    const std::vector<GtkWidget*> top = children(menu);
    // Separators are widgets too, so the top level has exactly one widget per model entry.
    ASSERT_EQ(model.size(), top.size());
    EXPECT_TRUE(gtk_widget_get_sensitive(top[0])) << "the toggle is enabled while off";
    // Entry 2 is the mode submenu, titled by the current mode in the snapshot's language.
    EXPECT_STREQ("Глобальный", gtk_menu_item_get_label(GTK_MENU_ITEM(top[2])));

    const std::vector<GtkWidget*> modes = children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[2])));
    // The mode items come in the order direct, split, smart, global, so with global mode the last
    // one is checked.
    ASSERT_EQ(4u, modes.size());
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(modes[3])));
    const std::vector<GtkWidget*> nodes = children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[3])));
    ASSERT_EQ(2u, nodes.size());
    // The second node, n2, is the selected one.
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(nodes[1])));

    // A node item, the split mode item, the mode submenu's title and the quit item at entry 6;
    // only three of these four report an identifier.
    gtk_menu_item_activate(GTK_MENU_ITEM(nodes[0]));
    gtk_menu_item_activate(GTK_MENU_ITEM(modes[1]));
    gtk_menu_item_activate(GTK_MENU_ITEM(top[2])); // a submenu's title reports nothing
    gtk_menu_item_activate(GTK_MENU_ITEM(top[6]));
    EXPECT_EQ((std::vector<std::string>{"tray:node:n1", "tray:mode:mode.split", "tray:quit"}), clicks);
}

// An empty snapshot still gives seven top-level entries: the node submenu at entry 3 is disabled
// and holds one disabled placeholder, and activating that placeholder reports nothing.
TEST_F(TrayMenuWidgets, EmptyNodeListHoldsOneDisabledPlaceholder) {
    const std::vector<MenuEntry> model = tamri::build_tray_menu(tamri::TraySnapshot{});
    auto menu = registry.build_menu(model);
    ASSERT_TRUE(menu);
    const std::vector<GtkWidget*> top = children(GTK_WIDGET(menu->get()));
    ASSERT_EQ(7u, top.size());
    EXPECT_FALSE(gtk_widget_get_sensitive(top[3]));
    const std::vector<GtkWidget*> nodes = children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[3])));
    ASSERT_EQ(1u, nodes.size());
    EXPECT_FALSE(gtk_widget_get_sensitive(nodes[0]));
    EXPECT_STREQ("No available nodes", gtk_menu_item_get_label(GTK_MENU_ITEM(nodes[0])));
    gtk_menu_item_activate(GTK_MENU_ITEM(nodes[0]));
    EXPECT_TRUE(clicks.empty());
}

// Every item widget of a menu, depth first.
std::vector<GtkWidget*> all_items(GtkWidget* shell) {
    std::vector<GtkWidget*> out;
    for (GtkWidget* item : children(shell)) {
        out.push_back(item);
        // Only menu items can carry a submenu, and the check keeps the cast valid for any other
        // child; a submenu's items follow right after their parent item.
        if (GTK_IS_MENU_ITEM(item)) {
            if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
                for (GtkWidget* inner : all_items(submenu)) {
                    out.push_back(inner);
                }
            }
        }
    }
    return out;
}

// Where the widgets under `shell` differ from `entries` (kinds, labels, enabled states, checks,
// submenus); empty when they match.
std::string difference(GtkWidget* shell, const std::vector<MenuEntry>& entries, const std::string& at = "") {
    // The first mismatch is returned as a path of indices, so child 0 of top-level entry 3 reads
    // "/3/0"; a count mismatch stops the search at that level.
    const std::vector<GtkWidget*> items = children(shell);
    if (items.size() != entries.size()) {
        return at + ": " + std::to_string(items.size()) + " items, not " + std::to_string(entries.size());
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const MenuEntry& entry = entries[i];
        const std::string where = at + "/" + std::to_string(i);
        // Separator and check kinds must match the widget in both directions; a plain item and a
        // submenu are told apart further down by whether a submenu is attached.
        if ((entry.kind == MenuEntry::Kind::separator) != GTK_IS_SEPARATOR_MENU_ITEM(items[i]) ||
            (entry.kind == MenuEntry::Kind::check_item) != GTK_IS_CHECK_MENU_ITEM(items[i])) {
            return where + ": another kind of item";
        }
        if (entry.kind == MenuEntry::Kind::separator) {
            continue;
        }
        const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(items[i]));
        // A missing label, another label, another enabled state, or a hidden widget all count as a
        // mismatch, so a reused widget left hidden would fail here.
        if (label == nullptr || entry.label != label || gtk_widget_get_sensitive(items[i]) != entry.enabled ||
            !gtk_widget_get_visible(items[i])) {
            return where + ": not " + entry.label;
        }
        if (entry.kind == MenuEntry::Kind::check_item &&
            gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[i])) != entry.checked) {
            return where + ": " + entry.label + " checked wrongly";
        }
        GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(items[i]));
        // A submenu entry needs an attached submenu, and any other entry must have none.
        if ((entry.kind == MenuEntry::Kind::submenu) != (submenu != nullptr)) {
            return where + ": " + entry.label + (submenu != nullptr ? " has a submenu" : " has no submenu");
        }
        if (submenu != nullptr) {
            // The recursion prefixes its paths with this item's path, so the innermost mismatch is
            // the one reported.
            if (std::string inner = difference(submenu, entry.children, where); !inner.empty()) {
                return inner;
            }
        }
    }
    // An empty string means that every level matched.
    return {};
}

TEST_F(TrayMenuWidgets, AnUpdateOfTheSameItemsKeepsThemAndOtherItemsBuildAnew) {
    tamri::TraySnapshot snapshot;
    snapshot.mode = tamri::ConnectionMode::global;
    snapshot.nodes = {{"n1", "One", "DE"}, {"n2", "Two", std::nullopt}};
    snapshot.selected_node = snapshot.nodes[1];
    // The icon path does not exist; creation must still succeed, and the returned object is the
    // menu.
    auto created =
        registry.create({"test-tray", "/nonexistent/icon.png", "tip", tamri::build_tray_menu(snapshot)});
    ASSERT_TRUE(created) << created.error();
    GtkWidget* menu = GTK_WIDGET(created->get());
    // Every widget pointer, submenus included, taken before the update so the update can be
    // checked to replace none of them.
    const std::vector<GtkWidget*> before = all_items(menu);

    // Another node, mode and state: the same widgets, changed in place, and no click reported.
    snapshot.mode = tamri::ConnectionMode::split;
    snapshot.selected_node = snapshot.nodes[0];
    snapshot.status = tamri::VpnState::connecting;
    snapshot.vpn_on = true;
    // The new model has the same entries with other labels, checks and enabled states, so the
    // widgets are changed in place.
    auto updated = registry.update_menu("test-tray", tamri::build_tray_menu(snapshot));
    ASSERT_TRUE(updated);
    EXPECT_EQ(created->get(), updated->get());
    EXPECT_EQ(before, all_items(menu));
    EXPECT_TRUE(clicks.empty()) << "updating raised " << clicks.front();
    const std::vector<GtkWidget*> top = children(menu);
    EXPECT_STREQ("Disable VPN", gtk_menu_item_get_label(GTK_MENU_ITEM(top[0])));
    // While connecting, the toggle reads "Disable VPN" but is disabled.
    EXPECT_FALSE(gtk_widget_get_sensitive(top[0]));
    EXPECT_STREQ("Split", gtk_menu_item_get_label(GTK_MENU_ITEM(top[2])));
    const std::vector<GtkWidget*> modes = children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[2])));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(modes[1])));
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(modes[3])));
    const std::vector<GtkWidget*> nodes = children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[3])));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(nodes[0])));
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(nodes[1])));

    // A click flips its item's check at once; a pick that is refused redraws the same state,
    // which flips it back.
    gtk_menu_item_activate(GTK_MENU_ITEM(nodes[1]));
    EXPECT_EQ(std::vector<std::string>{"tray:node:n2"}, clicks);
    // The snapshot still selects n1, so this update sets the checks back; setting them must not
    // report a click either.
    ASSERT_TRUE(registry.update_menu("test-tray", tamri::build_tray_menu(snapshot)));
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(nodes[1])));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(nodes[0])));
    EXPECT_EQ(1u, clicks.size());

    // A node more: the icon's menu with its items built anew (a small menu at once).
    snapshot.nodes.push_back({"n3", "Three", std::nullopt});
    const std::vector<MenuEntry> longer = tamri::build_tray_menu(snapshot);
    auto rebuilt = registry.update_menu("test-tray", longer);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(created->get(), rebuilt->get());
    // A menu this small is complete as soon as the update returns.
    EXPECT_TRUE(registry.menu_complete("test-tray"));
    EXPECT_EQ("", difference(menu, longer));
    EXPECT_EQ(1u, clicks.size());
}

// A menu of 10,000 nodes is attached with its first items and filled on the main loop's idle
// turns; a redraw meanwhile (another checked node, mode and state) reaches the items built
// before it and those built after it, and in the end the widgets are the model item for item.
TEST_F(TrayMenuWidgets, ALongMenuIsFilledAfterItWasAttachedAndTakesRedrawsMeanwhile) {
    tamri::TraySnapshot snapshot;
    snapshot.mode = tamri::ConnectionMode::global;
    // Ids from node-100000 upwards all have the same width, so their byte order is also their
    // numeric order.
    for (int i = 0; i < 10'000; ++i) {
        snapshot.nodes.push_back({"node-" + std::to_string(100'000 + i), "Node " + std::to_string(i),
                                  std::string(i % 2 ? "JP" : "DE")});
    }
    snapshot.selected_node = snapshot.nodes.front();
    auto created =
        registry.create({"long-tray", "/nonexistent/icon.png", "tip", tamri::build_tray_menu(snapshot)});
    ASSERT_TRUE(created) << created.error();
    // Right after creation only the first items exist; the rest are built on idle turns.
    EXPECT_FALSE(registry.menu_complete("long-tray")) << "the whole menu was built at once";
    GtkWidget* menu = GTK_WIDGET(created->get());

    // Node 9,000 is selected so that the new check lands among items that may not have been built
    // yet.
    snapshot.selected_node = snapshot.nodes[9'000];
    snapshot.mode = tamri::ConnectionMode::split;
    snapshot.status = tamri::VpnState::connected;
    snapshot.vpn_on = true;
    const std::vector<MenuEntry> redrawn = tamri::build_tray_menu(snapshot);
    auto updated = registry.update_menu("long-tray", redrawn);
    ASSERT_TRUE(updated);
    EXPECT_EQ(created->get(), updated->get()) << "the same items, updated in place";

    // Each iteration may block until the main loop has work, and it runs one pending idle step of
    // filling.
    while (!registry.menu_complete("long-tray")) {
        g_main_context_iteration(nullptr, TRUE);
    }
    // The finished widgets must match the redrawn model and not the one the menu was created with.
    EXPECT_EQ("", difference(menu, redrawn));
    EXPECT_TRUE(clicks.empty()) << "filling or updating raised " << clicks.front();
}

} // namespace
