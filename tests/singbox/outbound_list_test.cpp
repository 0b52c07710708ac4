/*
 * Unit tests for render_outbounds and the selector helpers, run on JSON templates without starting
 * sing-box. Each test builds a template and some socks_node nodes, calls render, and reads the
 * rewritten outbounds back by tag. render fixes the year and passes pointers to the nodes in their
 * given order. The expectations pin down the final order: template outbounds first, then nodes
 * sorted by tag, then the four selectors. They also cover each selector's members and default
 * under every connection mode, how nodes with a taken tag are skipped, and how the auto url-test
 * group is filled.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "singbox/outbound_list.h"
#include "singbox/render_fixtures.h"

namespace tamri {
namespace {

using test::socks_node;

// Wraps the given outbounds as the template's only key, with no dns or route section.
json template_with(json outbounds) {
    return {{"outbounds", std::move(outbounds)}};
}

// Three outbounds, in the order that the expected tag lists begin with; the auto group starts with
// an empty member list.
json basic_template() {
    return template_with(json::array({{{"type", "direct"}, {"tag", "direct"}},
                                      {{"type", "block"}, {"tag", "block"}},
                                      {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", json::array()}}}));
}

// render_outbounds receives pointers into the caller's nodes, so that array must stay alive and
// unchanged through the render call.
std::vector<const json*> pointers(const json& nodes) {
    std::vector<const json*> out;
    for (const auto& node : nodes) {
        out.push_back(&node);
    }
    return out;
}

// selected_node_from_selection is true exactly when an id is given, so nullopt means that no node
// was chosen.
OutboundChoices choose(ConnectionMode mode, std::optional<std::string> selected, bool ad_block = false,
                       bool privacy = false) {
    OutboundChoices choices;
    choices.mode = mode;
    choices.selected_node_from_selection = selected.has_value();
    choices.selected_node_id = std::move(selected);
    choices.ad_block_enabled = ad_block;
    choices.privacy_enabled = privacy;
    return choices;
}

// render's result split into named parts, so that tests can bind them with structured bindings.
struct Rendered {
    json document;
    std::vector<SkippedNode> skipped;
    std::string selector_node;
};

// document is taken by value, rewritten in place by render_outbounds and returned. current_year is
// always set to the row year, overriding whatever choices held.
Rendered render(json document, const json& nodes, OutboundChoices choices = {}) {
    choices.current_year = test::k_row_year;
    auto rendered = render_outbounds(document, json::object(), pointers(nodes), choices);
    return {std::move(document), std::move(rendered.skipped_nodes), std::move(rendered.selector_node)};
}

// Linear search that returns the first outbound with the tag; an outbound without a tag matches
// only an empty tag. With no match it returns a reference to one static null json, which stays
// valid after the call.
const json& by_tag(const json& document, const std::string& tag) {
    for (const auto& outbound : document["outbounds"]) {
        if (outbound.value("tag", "") == tag) {
            return outbound;
        }
    }
    static const json none;
    return none;
}

// A group's members; null when there is no such group.
json members_of(const json& document, const std::string& tag) {
    const json& group = by_tag(document, tag);
    // A missing group and a group without an outbounds key both yield null, so the tests cannot
    // tell these two apart.
    return group.is_object() ? group.value("outbounds", json()) : json();
}

// Tags in document order; an outbound without a tag appears as an empty string.
std::vector<std::string> tags(const json& document) {
    std::vector<std::string> out;
    for (const auto& outbound : document["outbounds"]) {
        out.push_back(outbound.value("tag", ""));
    }
    return out;
}

TEST(OutboundListTest, NodesFollowTheTemplateAndSelectorsComeLast) {
    // Nodes are given as b then a, to show that the render orders nodes by tag and not by input
    // order.
    const auto [document, skipped, selector_node] =
        render(basic_template(), json::array({socks_node("b"), socks_node("a")}));
    EXPECT_TRUE(skipped.empty());
    // Template outbounds keep their places, the nodes follow, and the four selectors are appended
    // last.
    EXPECT_EQ((std::vector<std::string>{"direct", "block", "auto", "a", "b", "selectorMain", "selectorOther",
                                        "selectorAD", "selectorPrivacy"}),
              tags(document));
    EXPECT_EQ(json::array({"a", "b"}), by_tag(document, "auto")["outbounds"]);
    // With default choices, selectorMain offers auto first, then direct, then the nodes, and
    // defaults to auto.
    EXPECT_EQ(json::parse(R"({"default":"auto","outbounds":["auto","direct","a","b"],"tag":"selectorMain",
                              "type":"selector"})"),
              by_tag(document, "selectorMain"));
    // selectorOther offers selectorMain ahead of the same candidates.
    EXPECT_EQ(json::array({"selectorMain", "auto", "direct", "a", "b"}),
              by_tag(document, "selectorOther")["outbounds"]);
    for (const char* blocking : {"selectorAD", "selectorPrivacy"}) {
        // The two blocking selectors offer just direct and block, whatever nodes exist.
        EXPECT_EQ(json::array({"direct", "block"}), by_tag(document, blocking)["outbounds"]) << blocking;
    }
}

TEST(OutboundListTest, SelectorDefaultsFollowModeNodeAndSwitches) {
    // One row per mode and selection: the template, the choices, and the expected default of each
    // of the four selectors.
    struct Case {
        const char* name;
        json document;
        ConnectionMode mode;
        std::optional<std::string> selected;
        bool ad_block;
        bool privacy;
        const char* main;
        const char* other;
        const char* ad;
        const char* privacy_default;
    };
    const json no_auto = template_with(
        json::array({{{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}}}));
    // Smart mode defaults selectorMain to auto; split and global use the selected node, and global
    // also uses it for selectorOther. The ad-block and privacy switches send their selectors to
    // block. For example, split with b and ad_block gives main b, other direct, ad block and
    // privacy direct.
    const Case cases[] = {
        {"smart", basic_template(), ConnectionMode::smart, "b", false, false, "auto", "direct", "direct",
         "direct"},
        {"split", basic_template(), ConnectionMode::split, "b", true, false, "b", "direct", "block",
         "direct"},
        {"global", basic_template(), ConnectionMode::global, "b", false, true, "b", "b", "direct", "block"},
        {"direct", basic_template(), ConnectionMode::direct, "b", true, true, "direct", "direct", "block",
         "block"},
        {"smart without auto", no_auto, ConnectionMode::smart, "b", false, false, "direct", "direct",
         "direct", "direct"},
        {"selected node without outbound", basic_template(), ConnectionMode::split, "c", false, false,
         "direct", "direct", "direct", "direct"},
        // Without a chosen node, the smallest node that got an outbound.
        {"no selected node", basic_template(), ConnectionMode::global, std::nullopt, false, false, "a", "a",
         "direct", "direct"},
        // Nodes skipped because a template outbound or a selector has their tag: the selectors
        // must not turn to that outbound (global mode would block everything, or loop).
        {"selected node named like a template outbound", basic_template(), ConnectionMode::global, "block",
         false, false, "direct", "direct", "direct", "direct"},
        {"selected node named like a selector", basic_template(), ConnectionMode::global, "selectorOther",
         false, false, "direct", "direct", "direct", "direct"},
        {"split, selected node named like the test group", basic_template(), ConnectionMode::split, "auto",
         false, false, "direct", "direct", "direct", "direct"},
    };
    // Only a and b build. c loses its uuid below, and block, selectorOther and auto clash with a
    // template outbound or a selector tag, so they are skipped.
    json nodes = json::array({socks_node("a"), socks_node("b"), socks_node("c"), socks_node("block"),
                              socks_node("selectorOther"), socks_node("auto")});
    // Makes c incomplete; the case "selected node without outbound" relies on this.
    nodes[2].erase("uuid");
    for (const auto& c : cases) {
        const auto [document, skipped, selector_node] =
            render(c.document, nodes, choose(c.mode, c.selected, c.ad_block, c.privacy));
        // Only in these two modes does a selector default to a node, so selector_node is compared
        // only here.
        if (c.mode == ConnectionMode::split || c.mode == ConnectionMode::global) {
            // What the render reports as the selectors' node is what it wrote.
            EXPECT_EQ(c.main, selector_node) << c.name;
        }
        EXPECT_EQ(c.main, by_tag(document, "selectorMain")["default"]) << c.name;
        EXPECT_EQ(c.other, by_tag(document, "selectorOther")["default"]) << c.name;
        EXPECT_EQ(c.ad, by_tag(document, "selectorAD")["default"]) << c.name;
        EXPECT_EQ(c.privacy_default, by_tag(document, "selectorPrivacy")["default"]) << c.name;
        // "auto" is offered whether or not the template has it.
        EXPECT_EQ("auto", by_tag(document, "selectorMain")["outbounds"][0]) << c.name;
    }
}

TEST(OutboundListTest, TemplateSelectorKeepsItsMembersAndExtras) {
    json document = basic_template();
    // A template selector with a padded name, a non-string member, a duplicate, a default to be
    // overridden, and a key the render does not manage.
    document["outbounds"].push_back({{"type", "selector"},
                                     {"tag", "selectorMain"},
                                     {"outbounds", json::array({" direct ", 5, "x", "x"})},
                                     {"default", "x"},
                                     {"interrupt_exist_connections", true}});
    // A non-object entry, to check that the render drops it rather than failing.
    document["outbounds"].push_back("not an outbound");
    const auto [rendered, skipped, selector_node] =
        render(document, json::array({socks_node("b"), socks_node("a")}), choose(ConnectionMode::split, "a"));
    const json& main = by_tag(rendered, "selectorMain");
    // " direct " is trimmed, 5 is dropped, the duplicate x stays, then the nodes a and b and
    // finally auto are appended; direct is not added twice.
    EXPECT_EQ(json::array({"direct", "x", "x", "a", "b", "auto"}), main["outbounds"]);
    // Split mode with node a overrides the template's default x.
    EXPECT_EQ("a", main["default"]);
    // Keys that the render does not manage are kept as they were.
    EXPECT_EQ(true, main["interrupt_exist_connections"]);
    // The template's selector stays where it was; the string entry is gone.
    EXPECT_EQ((std::vector<std::string>{"direct", "block", "auto", "selectorMain", "a", "b", "selectorOther",
                                        "selectorAD", "selectorPrivacy"}),
              tags(rendered));
}

TEST(OutboundListTest, NodeTagsReachTheGroupsThatExist) {
    // node-select exists in some templates; in the cases below it gains the node only when the
    // template has neither selectorMain nor auto.
    const json node_select = {
        {"type", "selector"}, {"tag", "node-select"}, {"outbounds", json::array({"direct"})}};
    const json main = {{"type", "selector"}, {"tag", "selectorMain"}};
    const json group_auto = {{"type", "urltest"}, {"tag", "auto"}};
    const json direct = {{"type", "direct"}, {"tag", "direct"}};
    struct Case {
        const char* name;
        json outbounds;
        json node_select_members; // null: no such group
        json auto_members;
        json main_members;
    };
    const Case cases[] = {
        // The template's "selectorMain" receives the node first, then the missing candidates.
        {"main and auto", json::array({direct, main, group_auto, node_select}), json::array({"direct"}),
         json::array({"a"}), json::array({"a", "auto", "direct"})},
        {"only node-select", json::array({direct, node_select}), json::array({"direct", "a"}), nullptr,
         json::array({"auto", "direct", "a"})},
        {"none of them", json::array({direct}), nullptr, nullptr, json::array({"auto", "direct", "a"})},
    };
    for (const auto& c : cases) {
        const auto [document, skipped, selector_node] =
            render(template_with(c.outbounds), json::array({socks_node("a")}));
        EXPECT_EQ(c.node_select_members, members_of(document, "node-select")) << c.name;
        EXPECT_EQ(c.auto_members, members_of(document, "auto")) << c.name;
        EXPECT_EQ(c.main_members, members_of(document, "selectorMain")) << c.name;
    }
}

// sing-box refuses a configuration with two outbounds of one tag, and a node named like a
// template outbound would take over its traffic: the first holder keeps the tag.
TEST(OutboundListTest, NodesNeverTakeATagThatIsTaken) {
    json document = basic_template();
    document["outbounds"].push_back({{"type", "direct"}, {"tag", "custom-out"}});
    document["endpoints"] = json::array({{{"type", "wireguard"}, {"tag", "wg-ep"}}});
    // Two nodes tagged 7, on ports 1001 and 1002, plus one node for each kind of taken tag:
    // template outbound, generated selector, extra outbound and endpoint. node-select is refused
    // as well, although this template has no such group; " ok " is trimmed to ok.
    const json nodes = json::array({socks_node("7", 1001), socks_node("7", 1002), socks_node("direct"),
                                    socks_node("selectorMain"), socks_node("node-select"),
                                    socks_node("custom-out"), socks_node("wg-ep"), socks_node(" ok ")});
    const auto [rendered, skipped, selector_node] = render(document, nodes);
    // The first node tagged 7 keeps the tag, so its port 1001 is the one written.
    EXPECT_EQ(1001, by_tag(rendered, "7")["server_port"]);
    // direct still belongs to the template's direct outbound, not to a socks node.
    EXPECT_EQ("direct", by_tag(rendered, "direct")["type"]);
    std::vector<std::string> skipped_ids;
    for (const auto& skip : skipped) {
        EXPECT_EQ(NodeSkipKind::refused, skip.kind);
        EXPECT_EQ(k_taken_tag_reason, skip.reason);
        skipped_ids.push_back(skip.id.value_or("?"));
    }
    // Six of the eight nodes are skipped, and the skips come out sorted by id rather than in input
    // order.
    EXPECT_EQ((std::vector<std::string>{"7", "custom-out", "direct", "node-select", "selectorMain", "wg-ep"}),
              skipped_ids);
    EXPECT_TRUE(test::structural_problems(rendered).empty());
    // Only the two surviving nodes, 7 and the trimmed ok, join auto.
    EXPECT_EQ(json::array({"7", "ok"}), by_tag(rendered, "auto")["outbounds"]);
}

// A url-test group serves its first member until its first test ends, and the fastest after
// that: once "auto" holds nodes, the "direct" and "block" a template lists in it (a group must
// not be empty for a plan without nodes) are dropped, so that smart mode never leaves the
// tunnel. Without a node they stay.
TEST(OutboundListTest, TheAutoGroupHoldsOnlyNodesOnceItHasOne) {
    // The template's auto lists direct, block and another group. Once nodes build, direct and
    // block leave, while other-group stays ahead of the nodes a and b.
    const json group = {
        {"type", "urltest"}, {"tag", "auto"}, {"outbounds", json::array({"direct", "block", "other-group"})}};
    const json other = {{"type", "selector"}, {"tag", "other-group"}, {"outbounds", json::array({"direct"})}};
    // A node without a uuid never builds; it gives the case where no node builds.
    json unusable = socks_node("x");
    unusable.erase("uuid");
    struct Case {
        const char* name;
        json nodes;
        json auto_members;
    };
    const Case cases[] = {
        {"nodes", json::array({socks_node("b"), socks_node("a")}), json::array({"other-group", "a", "b"})},
        {"no node builds", json::array({unusable}), json::array({"direct", "block", "other-group"})},
    };
    for (const auto& c : cases) {
        const auto [document, skipped, selector_node] =
            render(template_with(json::array({{{"type", "direct"}, {"tag", "direct"}},
                                              {{"type", "block"}, {"tag", "block"}},
                                              group,
                                              other})),
                   c.nodes, choose(ConnectionMode::smart, "a"));
        EXPECT_EQ(c.auto_members, members_of(document, "auto")) << c.name;
        // The selectors keep "direct" among their members: direct mode needs it.
        EXPECT_EQ("auto", by_tag(document, "selectorMain")["default"]) << c.name;
        EXPECT_EQ(std::vector<std::string>{}, test::structural_problems(document)) << c.name;
    }
}

TEST(OutboundListTest, NoNodeBuiltStillRewritesGroupsAndSelectors) {
    // A template that holds only an auto group without an outbounds key.
    json document = template_with(json::array({{{"type", "urltest"}, {"tag", "auto"}}}));
    json unusable = socks_node("a");
    unusable.erase("uuid");
    const auto [rendered, skipped, selector_node] =
        render(document, json::array({unusable}), choose(ConnectionMode::global, "a"));
    ASSERT_EQ(1u, skipped.size());
    // The skip carries the node id, the kind incomplete (not refused), and the reason.
    EXPECT_EQ((SkippedNode{"a", NodeSkipKind::incomplete, "no credential"}), skipped[0]);
    // auto receives an empty members array instead of staying without the key.
    EXPECT_EQ(json::array(), by_tag(rendered, "auto")["outbounds"]);
    EXPECT_EQ(json::array({"auto", "direct"}), by_tag(rendered, "selectorMain")["outbounds"]);
    // Global mode asks for node a, which did not build, so selectorMain falls back to direct.
    EXPECT_EQ("direct", by_tag(rendered, "selectorMain")["default"]);
}

TEST(OutboundListTest, NodeOutboundsResolveWithTheDirectResolver) {
    // A template with nothing but DNS servers; the single udp server's tag becomes the node's
    // domain_resolver.
    const auto servers = [](json list) {
        return json{{"dns", {{"servers", std::move(list)}}}};
    };
    const auto [rendered, skipped, selector_node] =
        render(servers(json::array({{{"type", "udp"}, {"tag", "dns_udp"}}})), json::array({socks_node("a")}));
    EXPECT_EQ("dns_udp", by_tag(rendered, "a")["domain_resolver"]);
}

TEST(OutboundListTest, SelectorRuleOnItsOwn) {
    json document = {{"outbounds", json::array({5, {{"tag", "s"}, {"type", "selector"}}})}};
    // Names are trimmed, and empty and duplicate members are dropped, leaving a and b. The blank
    // default becomes the first member, a, and the non-object entry 5 is removed from the list.
    apply_selector_rule(document, "s", " ", {" a ", "", "a", "b"});
    EXPECT_EQ(json::parse(R"([{"default":"a","outbounds":["a","b"],"tag":"s","type":"selector"}])"),
              document["outbounds"]);
    // A selector that is missing is appended; with no members and an empty default, it defaults to
    // direct.
    apply_selector_rule(document, "new", "", {});
    EXPECT_EQ(json::parse(R"({"default":"direct","outbounds":[],"tag":"new","type":"selector"})"),
              document["outbounds"][1]);

    json list = json::array({{{"tag", "g"}}});
    // False when no entry has the tag; the list is left as it was.
    EXPECT_FALSE(inject_node_ids_by_tag(list, "other", std::vector<std::string>{"a"}));
    // True for a matching group even with no ids, which then gets an empty outbounds array.
    EXPECT_TRUE(inject_node_ids_by_tag(list, "g", std::vector<std::string>{}));
    EXPECT_EQ(json::array(), list[0]["outbounds"]);
}

} // namespace
} // namespace tamri
