// The tray's view of the stored state, its texts and its menu model, without GTK.
#include <gtest/gtest.h>

#include "account/login_state.h"
#include "account/settings.h"
#include "account/store_file.h"
#include "fixtures/file_facts.h"
#include "fixtures/sandbox.h"
#include "fixtures/test_app.h"
#include "runtime/runtime_generation.h"
#include "tray/tray_labels.h"
#include "tray/tray_menu.h"
#include "tray/tray_snapshot.h"

namespace tamri {
namespace {

using test::read_file;
using test::replace_as_another_process;
using test::TestApp;

// The texts as the tray must show them, byte for byte.
struct Language {
    // One text for each place in the tray, in the order they are checked below.
    const char* code;
    const char* disable_vpn;
    const char* enable_vpn;
    const char* vpn_on;
    const char* vpn_off;
    const char* no_selected_node;
    const char* no_available_nodes;
    const char* unnamed_node;
    const char* open_window;
    const char* quit;
    const char* smart;
    const char* global;
    const char* split;
    const char* direct;
};

// These English texts also serve for any language code without its own texts.
const Language k_english{"en-US",
                         "Disable VPN",
                         "Enable VPN",
                         "VPN On",
                         "VPN Off",
                         "No selected node",
                         "No available nodes",
                         "Unnamed node",
                         "Open window",
                         "Quit App",
                         "Smart",
                         "Global",
                         "Split",
                         "Direct"};
const Language k_chinese{"zh-CN",    "关闭VPN",      "开启VPN",    "VPN 已开启", "VPN 已关闭",
                         "暂无节点", "暂无可用节点", "未命名节点", "打开窗口",   "完全退出",
                         "智能",     "全局",         "分流",       "直连"};
const Language k_russian{"ru-RU",     "Выключить VPN",       "Включить VPN",   "VPN включен",  "VPN выключен",
                         "Нет узлов", "Нет доступных узлов", "Узел без имени", "Открыть окно", "Выход",
                         "Умный",     "Глобальный",          "Раздельный",     "Прямой"};

// One line per entry: kind, identifier, label, enabled, checked; submenu entries indented.
void render(const std::vector<MenuEntry>& entries, const std::string& indent, std::string& out) {
    // Writes one line per entry; a separator has no identifier or label, so it gets only "---" and
    // no children.
    for (const MenuEntry& e : entries) {
        switch (e.kind) {
        case MenuEntry::Kind::separator:
            out += indent + "---\n";
            continue;
        case MenuEntry::Kind::item:
            out += indent + "item ";
            break;
        case MenuEntry::Kind::check_item:
            out += indent + "check ";
            break;
        case MenuEntry::Kind::submenu:
            out += indent + "submenu ";
            break;
        }
        // A disabled entry gets " (disabled)" and a checked check item gets " *"; the checked flag
        // of any other kind is not shown.
        out += "[" + e.id + "] " + e.label + (e.enabled ? "" : " (disabled)");
        if (e.kind == MenuEntry::Kind::check_item && e.checked) {
            out += " *";
        }
        out += "\n";
        // Children go two spaces deeper; an entry without children adds nothing here.
        render(e.children, indent + "  ", out);
    }
}

// Renders a whole model from the top level, with no indent.
std::string render(const std::vector<MenuEntry>& entries) {
    std::string out;
    render(entries, "", out);
    return out;
}

// A plan with three nodes, one of them twice, besides a second plan and broken entries.
const json k_login = json::parse(R"({
  "user": {"email": "alice@example.test"},
  "packages": [
    {"sid": 7, "node": [{"id": "x1", "name": "Other plan"}]},
    {"sid": 11, "node": [
      {"id": "9", "name": "Nine", "country": " us "},
      {"id": " 10 ", "name": "  Ten  ", "country": "DE"},
      {"id": "10", "name": "Second ten", "country": "FR"},
      {"id": "A1", "country": "USA"},
      {"id": 12, "name": "number id"},
      {"id": "   ", "name": "blank id"},
      "not a node"
    ]}
  ]
})");

// A failed assertion here ends only this helper, not the calling test.
void sign_in(TestApp& t, const json& login = k_login) {
    ASSERT_TRUE(persist_login_state(t.app, "secret-password", login));
}

// Language and selection each start from their defaults, so anything not given here is the default
// value.
void store(TestApp& t, const char* language, const json& selection) {
    ASSERT_TRUE(save_settings(t.app, merge_settings(Settings{}, json{{"language", language}})));
    ASSERT_TRUE(save_selection(t.app, merge_selection(UserSelection{}, selection)));
}

void set_status(TestApp& t, const char* state) {
    // The text must name a known state; the state is set under the status lock.
    t.state.vpn_status.lock()->state = vpn_state_from_text(state).value();
}

TEST(TrayTexts, EveryTextInEachLanguageAndEnglishForAnyOtherLanguageText) {
    struct Case {
        const char* language;
        const Language& texts;
    };
    // Only the exact codes en-US, zh-CN and ru-RU get their own texts; zh-TW, en-GB, an empty code
    // and the lower-case ru-ru all fall back to English, so matching is exact and case-sensitive.
    for (const Case& c : {Case{"en-US", k_english}, Case{"zh-CN", k_chinese}, Case{"ru-RU", k_russian},
                          Case{"zh-TW", k_english}, Case{"en-GB", k_english}, Case{"", k_english},
                          Case{"ru-ru", k_english}}) {
        SCOPED_TRACE(c.language);
        const Language& x = c.texts;
        EXPECT_EQ(x.disable_vpn, tray_toggle_label(true, c.language));
        EXPECT_EQ(x.enable_vpn, tray_toggle_label(false, c.language));
        EXPECT_EQ(x.vpn_on, tray_status_label(true, c.language));
        EXPECT_EQ(x.vpn_off, tray_status_label(false, c.language));
        EXPECT_EQ(x.no_selected_node, tray_no_selected_node_label(c.language));
        EXPECT_EQ(x.no_available_nodes, tray_node_empty_label(c.language));
        EXPECT_EQ(x.open_window, tray_open_window_label(c.language));
        EXPECT_EQ(x.quit, tray_quit_label(c.language));
        EXPECT_EQ(x.smart, connection_mode_label(ConnectionMode::smart, c.language));
        EXPECT_EQ(x.global, connection_mode_label(ConnectionMode::global, c.language));
        EXPECT_EQ(x.split, connection_mode_label(ConnectionMode::split, c.language));
        EXPECT_EQ(x.direct, connection_mode_label(ConnectionMode::direct, c.language));
        // A name made only of spaces gives the unnamed-node text.
        EXPECT_EQ(x.unnamed_node, node_menu_label(TrayNodeOption{"n1", "  ", std::nullopt}, c.language));
    }
    // The tooltip is "Tamri", the mode and the VPN state, joined by a middle dot with spaces.
    EXPECT_EQ("Tamri \u00b7 Global \u00b7 VPN On", tray_tooltip(ConnectionMode::global, true, "en-US"));
    EXPECT_EQ("Tamri · Раздельный · VPN выключен", tray_tooltip(ConnectionMode::split, false, "ru-RU"));
}

TEST(TrayTexts, NodeLabelCarriesAFlagOnlyForTwoAsciiCapitals) {
    struct Case {
        std::optional<std::string> country;
        std::string label;
    };
    // Each capital becomes a regional indicator symbol, U+1F1E6 plus its offset from A: U is 20
    // past A, giving U+1F1FA, and S is 18, giving U+1F1F8. Three letters, a digit, lower case, a
    // non-ASCII letter or no country give no flag, and the name is trimmed either way.
    for (const Case& c : {Case{"US", "\U0001F1FA\U0001F1F8 Node"}, Case{"AZ", "\U0001F1E6\U0001F1FF Node"},
                          Case{"USA", "Node"}, Case{"U1", "Node"}, Case{"us", "Node"}, Case{"\u00c9", "Node"},
                          Case{std::nullopt, "Node"}}) {
        EXPECT_EQ(c.label, node_menu_label(TrayNodeOption{"n1", " Node ", c.country}, "en-US"))
            << c.country.value_or("(none)");
    }
}

TEST(TraySnapshot, SignedOutHasNoNodesAndReadsDefaultsWhenNothingIsStored) {
    TestApp t;
    // With nothing stored, the snapshot falls back to English, smart mode and disconnected, with
    // no nodes and no selected node.
    const TraySnapshot s = capture_tray_snapshot(t.app, t.state);
    EXPECT_TRUE(s.nodes.empty());
    EXPECT_FALSE(s.selected_node);
    EXPECT_EQ("en-US", s.language);
    EXPECT_EQ(ConnectionMode::smart, s.mode);
    EXPECT_EQ(VpnState::disconnected, s.status);
    EXPECT_FALSE(s.vpn_on);
    EXPECT_FALSE(s.busy);

    // A cache without a stored password is no sign-in.
    sign_in(t);
    // Removing the stored password leaves the cached login in place, yet it yields no nodes.
    t.passwords.put(std::nullopt);
    EXPECT_TRUE(capture_tray_snapshot(t.app, t.state).nodes.empty());
}

TEST(TraySnapshot, NodesOfTheChosenPlanTrimmedOnceEachInByteOrder) {
    TestApp t;
    sign_in(t);
    // Plan 11 is chosen, so plan 7's node is left out.
    store(t, "zh-CN", {{"productSid", 11}, {"modeKey", "mode.global"}});
    const TraySnapshot s = capture_tray_snapshot(t.app, t.state);
    // In plan 11, ids and names are trimmed and countries trimmed and upper-cased; the second "10"
    // is dropped after trimming, so the first one wins. A node without a name takes its id as
    // name, and a numeric id, a blank id and a non-object entry are skipped. The byte order puts
    // "10" before "9" before "A1".
    const std::vector<TrayNodeOption> expected{{"10", "Ten", "DE"}, {"9", "Nine", "US"}, {"A1", "A1", "USA"}};
    EXPECT_EQ(expected, s.nodes);
    EXPECT_EQ("zh-CN", s.language);
    EXPECT_EQ(ConnectionMode::global, s.mode);
    EXPECT_EQ("\U0001F1E9\U0001F1EA Ten", node_menu_label(s.nodes[0], s.language));
}

TEST(TraySnapshot, CountryIsUpperCasedByTheFullUnicodeMapping) {
    TestApp t;
    sign_in(t, json{{"user", {{"email", "a@b.test"}}},
                    {"packages",
                     {{{"sid", 1}, {"node", {{{"id", "n1"}, {"name", "N"}, {"country", "\u00df"}}}}}}}});
    const TraySnapshot s = capture_tray_snapshot(t.app, t.state);
    ASSERT_EQ(1u, s.nodes.size());
    // German sharp s upper-cases to two letters, "SS", which then counts as two ASCII capitals and
    // gets a flag.
    EXPECT_EQ("SS", s.nodes[0].country);
    EXPECT_EQ("\U0001F1F8\U0001F1F8 N", node_menu_label(s.nodes[0], "en-US"));
}

TEST(TraySnapshot, SelectedNodeIsTheStoredOneElseTheFirstInIdOrder) {
    struct Case {
        json selection;
        const char* selected;
    };
    // A stored node is kept if the plan has it; a missing or absent node id falls back to "10",
    // the first in id order; an unknown plan falls back to plan 7, the first plan with nodes.
    for (const Case& c :
         {Case{{{"productSid", 11}, {"nodeId", "A1"}}, "A1"},
          Case{{{"productSid", 11}, {"nodeId", "gone"}}, "10"}, Case{{{"productSid", 11}}, "10"},
          // The plan named by the selection; else the first plan with nodes.
          Case{{{"productSid", 99}, {"nodeId", "x1"}}, "x1"}}) {
        TestApp t;
        sign_in(t);
        store(t, "en-US", c.selection);
        const TraySnapshot s = capture_tray_snapshot(t.app, t.state);
        ASSERT_TRUE(s.selected_node) << c.selection.dump();
        EXPECT_EQ(c.selected, s.selected_node->id) << c.selection.dump();
    }
}

// While sing-box runs, the tray names what it serves, not a stored choice it cannot serve: its
// plan's nodes (named from the login, by id when the login lost them), its node and its mode.
TEST(TraySnapshot, WhileRunningNamesTheRunningPlanNodeAndMode) {
    TestApp t;
    sign_in(t);
    store(t, "en-US", {{"productSid", 7}, {"nodeId", "x1"}, {"modeKey", "mode.smart"}});
    RunningConfiguration running;
    running.plan_id = 11;
    // "gone" is not in the login, so it is named by its id; the other two tags take their names
    // from plan 11.
    running.node_tags = {"10", "9", "gone"};
    running.mode_key = ConnectionMode::global;
    running.node = "9";
    // Both the kept configuration and the active flag are set before the snapshot is taken; the
    // stored plan 7, node x1 and smart mode are all overridden while it runs.
    keep_running_configuration(t.state, running, begin_runtime_generation(t.state));
    t.state.runtime_active.store(true);
    TraySnapshot s = capture_tray_snapshot(t.app, t.state);
    std::vector<std::string> ids;
    for (const auto& node : s.nodes) {
        ids.push_back(node.id + "=" + node.name);
    }
    EXPECT_EQ((std::vector<std::string>{"10=Ten", "9=Nine", "gone=gone"}), ids);
    ASSERT_TRUE(s.selected_node);
    EXPECT_EQ("9", s.selected_node->id);
    EXPECT_EQ(ConnectionMode::global, s.mode);

    // Once it has stopped, the stored choice shows again.
    t.state.runtime_active.store(false);
    s = capture_tray_snapshot(t.app, t.state);
    EXPECT_EQ("x1", s.selected_node->id);
    EXPECT_EQ(ConnectionMode::smart, s.mode);
}

// A redraw after this process's own selection write reads nothing from the disk and keeps the
// parsed login; a login that another process put in the store file is drawn.
TEST(TraySnapshot, KeepsTheLoginThroughItsOwnSelectionWriteAndSeesAnotherProcesssLogin) {
    TestApp t;
    sign_in(t);
    store(t, "en-US", {{"productSid", 11}, {"modeKey", "mode.smart"}});
    ASSERT_EQ("Nine", capture_tray_snapshot(t.app, t.state).nodes[1].name);

    ASSERT_TRUE(update_selection(t.app, json{{"modeKey", "mode.global"}}));
    // The read counter taken after this process's own write must not move while the snapshot is
    // taken.
    const std::uint64_t reads = store_disk_reads_for_testing();
    TraySnapshot s = capture_tray_snapshot(t.app, t.state);
    EXPECT_EQ(ConnectionMode::global, s.mode);
    EXPECT_EQ("Nine", s.nodes[1].name);
    EXPECT_EQ(reads, store_disk_reads_for_testing());

    // The same size and modification time, on another inode.
    const auto path = t.app.paths.data_dir / k_secure_store_file;
    std::string text = read_file(path);
    // "Nina" is as long as "Nine", so the file size stays the same and only the inode tells the
    // new file apart.
    text.replace(text.find("Nine"), 4, "Nina");
    ASSERT_TRUE(replace_as_another_process(path, text));
    s = capture_tray_snapshot(t.app, t.state);
    EXPECT_EQ("Nina", s.nodes[1].name);
    // The mode written before is still read from the replaced file.
    EXPECT_EQ(ConnectionMode::global, s.mode);
}

// A sign-out while connected leaves sing-box running on what it was rendered for: the menu keeps
// the names and flags the nodes were served under, and a node the render had no name for shows
// its id. Signing in again names them from the new login.
TEST(TraySnapshot, AfterASignOutTheRunningNodesKeepTheNamesTheyWereServedUnder) {
    TestApp t;
    const json login = json::parse(R"({"user": {"email": "alice@example.test"}, "packages": [{"sid": 11,
        "node": [{"id": "tunnel-a", "name": "Tunnel A", "country": "jp"}, {"id": "tunnel-b", "name": "B"}]}]})");
    sign_in(t, login);
    store(t, "en-US", {{"productSid", 11}, {"nodeId", "tunnel-a"}, {"modeKey", "mode.global"}});
    RunningConfiguration running;
    running.plan_id = 11;
    running.node_tags = {"tunnel-a", "tunnel-b"};
    // Only tunnel-a has a served name and country; tunnel-b has none, so its name depends on the
    // login alone.
    running.node_labels = {{"tunnel-a", {"Tunnel A", "jp"}}};
    running.mode_key = ConnectionMode::global;
    running.node = "tunnel-a";
    keep_running_configuration(t.state, running, begin_runtime_generation(t.state));
    t.state.runtime_active.store(true);
    const auto labels = [&t] {
        const TraySnapshot s = capture_tray_snapshot(t.app, t.state);
        std::vector<std::string> out;
        for (const auto& node : s.nodes) {
            out.push_back(node.id + "=" + node_menu_label(node, s.language));
        }
        // Entry 3 is the node submenu, titled by the selected node's label.
        out.push_back(build_tray_menu(s)[3].label);
        return out;
    };
    // The stored country "jp" is upper-cased into a Japanese flag.
    EXPECT_EQ((std::vector<std::string>{"tunnel-a=\U0001F1EF\U0001F1F5 Tunnel A", "tunnel-b=B",
                                        "\U0001F1EF\U0001F1F5 Tunnel A"}),
              labels());

    ASSERT_TRUE(clear_login_password(t.app));
    ASSERT_TRUE(clear_login_cache(t.app));
    // With no login left, tunnel-a keeps its served name and flag, while tunnel-b falls back to
    // its id.
    EXPECT_EQ((std::vector<std::string>{"tunnel-a=\U0001F1EF\U0001F1F5 Tunnel A", "tunnel-b=tunnel-b",
                                        "\U0001F1EF\U0001F1F5 Tunnel A"}),
              labels());

    json renamed = login;
    renamed["packages"][0]["node"][0]["name"] = "Renamed";
    sign_in(t, renamed);
    // A new login's names take the place of the served ones.
    EXPECT_EQ((std::vector<std::string>{"tunnel-a=\U0001F1EF\U0001F1F5 Renamed", "tunnel-b=B",
                                        "\U0001F1EF\U0001F1F5 Renamed"}),
              labels());
}

TEST(TraySnapshot, StatusBusyFlagAndModeKeys) {
    TestApp t;
    // Connecting and connected count as on; error and disconnected count as off.
    for (const auto& [state, on] : {std::pair{"connecting", true}, std::pair{"connected", true},
                                    std::pair{"error", false}, std::pair{"disconnected", false}}) {
        set_status(t, state);
        const TraySnapshot s = capture_tray_snapshot(t.app, t.state);
        EXPECT_EQ(state, to_text(s.status));
        EXPECT_EQ(on, s.vpn_on) << state;
    }
    // A poisoned status reads as disconnected and off instead of failing.
    t.state.vpn_status.poison_for_test();
    EXPECT_EQ(VpnState::disconnected, capture_tray_snapshot(t.app, t.state).status);
    EXPECT_FALSE(capture_tray_snapshot(t.app, t.state).vpn_on);

    t.state.tray_toggle_busy.store(true);
    EXPECT_TRUE(capture_tray_snapshot(t.app, t.state).busy);

    // A stored mode in other letter case counts as smart.
    test::write_file(t.sandbox / "data" / "secure-store.json",
                     R"({"user.selection": "{\"modeKey\":\"Mode.Global\"}"})");
    EXPECT_EQ(ConnectionMode::smart, capture_tray_snapshot(t.app, t.state).mode);
}

TEST(TraySnapshot, UnreadableStoreGivesTheDefaults) {
    TestApp t;
    sign_in(t);
    store(t, "ru-RU", {{"modeKey", "mode.global"}});
    // A directory in place of the store file makes every read fail, so language, mode, nodes and
    // profile id all fall back to their defaults.
    std::filesystem::remove(t.sandbox / "data" / "secure-store.json");
    std::filesystem::create_directory(t.sandbox / "data" / "secure-store.json");
    const TraySnapshot s = capture_tray_snapshot(t.app, t.state);
    EXPECT_EQ("en-US", s.language);
    EXPECT_EQ(ConnectionMode::smart, s.mode);
    EXPECT_TRUE(s.nodes.empty());
    EXPECT_EQ("default", resolve_profile_id_for_tray(t.app));
}

TEST(TraySnapshot, ProfileIdForTheToggleIsTheStoredNodeOrDefault) {
    struct Case {
        const char* stored; // the raw stored selection document
        const char* profile;
    };
    // The stored node id is trimmed; a blank, null or missing id gives "default".
    for (const Case& c : {Case{R"({"nodeId":"  n1  "})", "n1"}, Case{R"({"nodeId":"   "})", "default"},
                          Case{R"({"nodeId":null})", "default"}, Case{R"({})", "default"}}) {
        TestApp t;
        test::write_file(t.sandbox / "data" / "secure-store.json", json{{"user.selection", c.stored}}.dump());
        EXPECT_EQ(c.profile, resolve_profile_id_for_tray(t.app)) << c.stored;
    }
}

// The whole menu and icon for each state in each language.
TEST(TrayMenuModel, StatesByLanguages) {
    struct State {
        const char* name;
        bool signed_in;
        const char* status;
        bool busy;
        const char* mode;
        bool toggle_on; // the toggle reads "Disable VPN"
        bool toggle_enabled;
        const char* icon;
    };
    // Connecting and busy disable the toggle; connecting and connected make it read "Disable VPN"
    // and select the "on.win" icon, while the other states use the "off" icon.
    const State states[] = {
        {"signed out", false, "disconnected", false, "mode.smart", false, true, "mode.smart.off.png"},
        {"signed in, off", true, "disconnected", false, "mode.split", false, true, "mode.split.off.png"},
        {"connecting", true, "connecting", false, "mode.global", true, false, "mode.global.on.win.png"},
        {"on", true, "connected", false, "mode.direct", true, true, "mode.direct.on.win.png"},
        {"busy", true, "connected", true, "mode.global", true, false, "mode.global.on.win.png"},
        {"error", true, "error", false, "mode.smart", false, true, "mode.smart.off.png"},
    };
    for (const Language* language : {&k_english, &k_chinese, &k_russian}) {
        for (const State& state : states) {
            SCOPED_TRACE(std::string(language->code) + ", " + state.name);
            TestApp t;
            if (state.signed_in) {
                sign_in(t);
            }
            store(t, language->code, {{"productSid", 11}, {"nodeId", "9"}, {"modeKey", state.mode}});
            set_status(t, state.status);
            t.state.tray_toggle_busy.store(state.busy);
            const TraySnapshot s = capture_tray_snapshot(t.app, t.state);

            // Any key other than direct, split or global gets the smart text.
            const auto mode_label = [&](std::string_view mode) -> std::string {
                return mode == "mode.direct"   ? language->direct
                       : mode == "mode.split"  ? language->split
                       : mode == "mode.global" ? language->global
                                               : language->smart;
            };
            // The model has seven top-level entries: the toggle, a separator, the mode submenu,
            // the node submenu, a separator, open window and quit.
            std::string expected = std::string("item [tray:toggle-vpn] ") +
                                   (state.toggle_on ? language->disable_vpn : language->enable_vpn) +
                                   (state.toggle_enabled ? "" : " (disabled)") + "\n---\n";
            expected += "submenu [] " + mode_label(state.mode) + "\n";
            // The mode items always come in this order, and only the stored mode is checked.
            for (const char* mode : {"mode.direct", "mode.split", "mode.smart", "mode.global"}) {
                expected += "  check [tray:mode:" + std::string(mode) + "] " + mode_label(mode) +
                            (std::string_view(mode) == state.mode ? " *" : "") + "\n";
            }
            // The node submenu is enabled only in global and split modes.
            const bool routed =
                std::string_view(state.mode) == "mode.global" || std::string_view(state.mode) == "mode.split";
            if (state.signed_in) {
                // The node submenu is titled by the selected node "9" and lists plan 11's nodes in
                // byte order, with that node checked.
                expected += std::string("submenu [] \U0001F1FA\U0001F1F8 Nine") +
                            (routed ? "" : " (disabled)") +
                            "\n  check [tray:node:10] \U0001F1E9\U0001F1EA Ten\n"
                            "  check [tray:node:9] \U0001F1FA\U0001F1F8 Nine *\n"
                            "  check [tray:node:A1] A1\n";
            } else {
                // Signed out, the submenu is disabled whatever the mode and holds one disabled
                // placeholder with no identifier.
                expected += std::string("submenu [] ") + language->no_selected_node +
                            " (disabled)\n  item [] " + language->no_available_nodes + " (disabled)\n";
            }
            expected += std::string("---\nitem [tray:open-window] ") + language->open_window +
                        "\nitem [tray:quit] " + language->quit + "\n";
            EXPECT_EQ(expected, render(build_tray_menu(s)));
            EXPECT_EQ(state.icon, tray_icon_file_name(s.mode, s.vpn_on));
            EXPECT_EQ(std::string("Tamri · ") + mode_label(state.mode) + " · " +
                          (state.toggle_on ? language->vpn_on : language->vpn_off),
                      tray_tooltip(s.mode, s.vpn_on, s.language));
        }
    }
}

// A long node list comes in pages of at most k_tray_node_page_size nodes, in id order, each
// titled with its first and last node; every node is there once, and only the selected one is
// checked. A list that fits one page stays flat.
TEST(TrayMenuModel, LongNodeListsComeInPages) {
    for (const std::size_t count : {std::size_t{200}, std::size_t{201}, std::size_t{10'000}}) {
        SCOPED_TRACE(count);
        TraySnapshot s;
        s.mode = ConnectionMode::global;
        for (std::size_t i = 0; i < count; ++i) {
            s.nodes.push_back({"node-" + std::to_string(100'000 + i), "Node " + std::to_string(i),
                               i % 2 == 0 ? std::optional<std::string>("JP") : std::nullopt});
        }
        // The selected node is seven from the end, so with pages it falls on the last page.
        s.selected_node = s.nodes[count - 7];
        const std::vector<MenuEntry> menu = build_tray_menu(s);
        const MenuEntry& nodes = menu[3];
        EXPECT_EQ(node_menu_label(*s.selected_node, "en-US"), nodes.label);
        EXPECT_TRUE(nodes.enabled);

        std::vector<const MenuEntry*> items;
        if (count <= k_tray_node_page_size) {
            for (const MenuEntry& item : nodes.children) {
                items.push_back(&item);
            }
        } else {
            // The division rounds up: with a page size of 100, 201 nodes would give (201 + 99) /
            // 100 = 3 pages.
            ASSERT_EQ((count + k_tray_node_page_size - 1) / k_tray_node_page_size, nodes.children.size());
            for (const MenuEntry& page : nodes.children) {
                ASSERT_EQ(MenuEntry::Kind::submenu, page.kind);
                ASSERT_FALSE(page.children.empty());
                EXPECT_LE(page.children.size(), k_tray_node_page_size);
                EXPECT_TRUE(page.enabled);
                // A page's title joins its first and last node labels with an en dash between
                // spaces.
                EXPECT_EQ(page.children.front().label + " \u2013 " + page.children.back().label, page.label);
                for (const MenuEntry& item : page.children) {
                    items.push_back(&item);
                }
            }
        }
        // Flattening the pages in order must give back every node exactly once, in the snapshot's
        // order.
        ASSERT_EQ(count, items.size());
        std::size_t checked = 0;
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(MenuEntry::Kind::check_item, items[i]->kind);
            EXPECT_EQ("tray:node:" + s.nodes[i].id, items[i]->id);
            EXPECT_EQ(node_menu_label(s.nodes[i], "en-US"), items[i]->label);
            checked += items[i]->checked ? 1 : 0;
        }
        // Across all pages, exactly one item is checked: the selected node.
        EXPECT_EQ(1u, checked);
        EXPECT_TRUE(items[count - 7]->checked);
    }
}

} // namespace
} // namespace tamri
