#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fixtures/file_facts.h"
#include "singbox/node_rows.h"
#include "singbox/render_fixtures.h"
#include "singbox/renderer.h"

// Large accounts render to exactly the bytes the renderer gave before it was made fast: the
// digests below were recorded from that renderer for the same generated accounts, and changed
// since only where VMess nodes with the HTTP-header disguise inside TLS, and VMess and VLESS nodes
// with HTTP/2 without TLS, came to be skipped, where TUN inbounds gained their IPv6 address, and
// where the "auto" group gave up the template's "direct" and "block" once it holds nodes, and on
// "darwin" and "win32" where root's cache file moved and the allow-list dropped members. A plan of
// thousands of nodes is where duplicate tags, the id order and the selector members cost the
// most, and where a shortcut would first change the output.
namespace tamri {
namespace {

// Every node kind of the tables, with ids in random order, duplicates, padded, blank and
// reserved ids, and nodes that are refused or incomplete. Raw engine output only, so the
// account is the same on every standard library.
json generated_nodes(std::uint32_t seed, int count) {
    std::mt19937 random(seed);
    const auto pick = [&random](std::size_t n) {
        return static_cast<std::size_t>(random() % n);
    };
    // The rows the digests were recorded with; rows added later would change every pick.
    std::vector<test::NodeRow> rows = test::node_rows();
    std::erase_if(rows, [](const test::NodeRow& row) {
        return row.name == "vmess_tls_h2" || row.name == "vmess_tls_httpupgrade" ||
               row.name == "trojan_http" || row.name == "trojan_httpupgrade";
    });
    const std::vector<std::string> reserved = {"direct",       "auto",        "block",
                                               "selectorMain", "node-select", "selectorPrivacy"};
    std::vector<std::string> ids;
    json nodes = json::array();
    for (int i = 0; i < count; ++i) {
        json node = rows[pick(rows.size())].node;
        std::string id = "g-" + std::to_string(pick(1000000));
        switch (pick(24)) {
        case 0:
        case 1:
            id = ids.empty() ? id : ids[pick(ids.size())];
            break;
        case 2:
            id = " \u00a0" + id + "\u3000 ";
            break;
        case 3:
            id = reserved[pick(reserved.size())];
            break;
        case 4:
            id = "  ";
            break;
        case 5:
            node.erase("id");
            break;
        default:
            break;
        }
        if (node.contains("id")) {
            node["id"] = id;
            ids.push_back(id);
        }
        node["client_port"] = 1 + static_cast<int>(pick(65535));
        switch (pick(20)) {
        case 0:
            node["client_port"] = pick(2) == 0 ? 0 : 70000;
            break;
        case 1:
            node["client_port"] = " 4433 ";
            break;
        case 2:
            node.erase("address");
            break;
        case 3:
            node["type"] = pick(2) == 0 ? "Unknown" : " VLESS ";
            break;
        case 4:
            node.erase("uuid");
            break;
        case 5:
            node["encryption"] = pick(2) == 0 ? "2022-blake3-chacha20-poly1305" : "rc4";
            break;
        case 6:
            node["network_settings_json"] = R"({"path":"/a%zz","serviceName":"s"})";
            break;
        case 7:
            node["tls"] = pick(2) == 0 ? "REALITY" : "none";
            break;
        default:
            break;
        }
        nodes.push_back(std::move(node));
        if (pick(100) == 0) {
            nodes.push_back(pick(2) == 0 ? json("not a node") : json(7));
        }
    }
    return nodes;
}

// A template with endpoints, a selector to complete with padded members and entries that are
// not outbounds: the other branches of the outbound list.
json template_with_extras(const json& nodes) {
    json document = test::fixture_template("mainland-china.json");
    document["endpoints"] = json::array({{{"tag", nodes[3].value("id", "x")}, {"type", "wireguard"}}});
    document["outbounds"].push_back(7);
    document["outbounds"].push_back({{"tag", " selectorOther "},
                                     {"type", "selector"},
                                     {"outbounds", json::array({" auto ", "direct", "", 3, "direct"})}});
    document["outbounds"].push_back({{"tag", "selectorPrivacy"}, {"type", "selector"}});
    return document;
}

struct ScaleCase {
    const char* name;
    json template_document;
    ConnectionMode mode;
    std::optional<std::string> node_id;
    bool ad_block;
    std::string platform;
    const char* digest;
};

// The config text and every fact of the render, in one text.
std::string render_facts(const RenderedRuntimeConfig& rendered) {
    std::string facts = rendered.config_text;
    facts += "selected=" + rendered.selected_node_id.value_or("-") +
             " built=" + std::to_string(rendered.selected_node_built) +
             " selector=" + rendered.selector_node + " nodes=" + std::to_string(rendered.node_count) + "\n";
    for (const auto& skip : rendered.skipped_nodes) {
        facts += skip.id.value_or("-") + "|" + std::to_string(static_cast<int>(skip.kind)) + "|" +
                 skip.reason + "\n";
    }
    for (const auto& dropped : rendered.dropped_members) {
        facts += "dropped " + dropped.key + "|" + dropped.reason + "\n";
    }
    return facts;
}

TEST(RenderScale, LargeGeneratedAccountsRenderAsBefore) {
    const json nodes = generated_nodes(20260501, 2000);
    json login = test::login_with_plan(nodes);
    login["packages"][0]["uuid"] = test::k_row_uuid;
    const std::string middle = nodes[1000].value("id", "");
    const std::vector<ScaleCase> cases = {
        {"mainland-china global", test::fixture_template("mainland-china.json"), ConnectionMode::global,
         middle, true, "linux", "fbec8d7edce3b083610e43887c9d2c7f7933f3ebb9fe0e73ceef7f87a2e4fb13"},
        {"russia split", test::fixture_template("russia.json"), ConnectionMode::split, " " + middle, false,
         "linux", "550df2ca2be762df15711d361115dd181b16706a6881ee65fe5f5d5a1ce3cc79"},
        {"iran smart", test::fixture_template("iran.json"), ConnectionMode::smart, std::nullopt, true,
         "linux", "2f59930b7e9f902205b596300628ceb4252878d15e13266afdce2d3aee78eb93"},
        {"other direct on darwin", test::fixture_template("other.json"), ConnectionMode::direct, "absent",
         false, "darwin", "496eb9cf1d007bd680e892e154a6da82dcac5b377345a28a807c3cfd7f787bb5"},
        {"extras global, a skipped node selected", template_with_extras(nodes), ConnectionMode::global,
         std::string("direct"), true, "win32",
         "67550d50c352e49154cba1476689ffd715f0bfae48b6feca83a1c9f066ad1c19"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ScaleCase& c = cases[i];
        Settings settings;
        settings.ad_block_primary_enabled = c.ad_block;
        settings.privacy_protection_enabled = !c.ad_block;
        UserSelection selection;
        selection.mode_key = c.mode;
        selection.node_id = c.node_id;
        RenderOptions options = test::linux_render_options();
        options.platform = c.platform;
        const auto rendered =
            render_runtime_config_from_template(login, settings, selection, c.template_document, options);
        ASSERT_TRUE(rendered && *rendered) << c.name;
        const std::string facts = render_facts(**rendered);
        const std::string digest = test::sha256_hex(facts);
        if (digest != c.digest) {
            // Kept for a comparison with the previous renderer's output.
            const auto path =
                std::filesystem::path(::testing::TempDir()) / ("render-scale-" + std::to_string(i) + ".txt");
            std::ofstream(path) << facts;
            ADD_FAILURE() << c.name << ": digest " << digest << ", facts written to " << path;
        }
    }
}

// Node outbounds are written out as they are built, the rest of the configuration at the end;
// a text that cannot be written must still be the one that comes first in the configuration.
TEST(RenderScale, TheFirstUnwritableTextInTheConfigurationIsTheOneNamed) {
    const auto node_at = [](const std::string& id, const std::string& address) {
        json node = test::socks_node(id);
        node["address"] = address;
        return node;
    };
    const auto unwritable = [](const std::string& byte) {
        return "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0x" + byte;
    };
    struct Case {
        const char* name;
        json nodes;
        json template_extra;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a node", json::array({test::socks_node("a"), node_at("b", "x\xff"), test::socks_node("c")}),
         json::object(), unwritable("FF")},
        {"a node before the route",
         json::array({node_at("b", "x\xff")}),
         {{"route", {{"final", "x\xfe"}}}},
         unwritable("FF")},
        {"the DNS before a node",
         json::array({node_at("b", "x\xff")}),
         {{"dns", {{"final", "x\xfe"}}}},
         unwritable("FE")},
        {"the first of two nodes in id order",
         json::array({node_at("n2", "x\xfb"), test::socks_node("n1a"), node_at("n1", "x\xfa")}),
         json::object(), unwritable("FA")},
    };
    for (const auto& c : cases) {
        json template_document = test::fixture_template("other.json");
        template_document.update(c.template_extra);
        const auto rendered =
            render_runtime_config_from_template(test::login_with_plan(c.nodes), Settings{}, UserSelection{},
                                                template_document, test::linux_render_options());
        ASSERT_FALSE(rendered) << c.name;
        EXPECT_EQ(app_error("SINGBOX_TEMPLATE_INVALID", "Failed to encode rendered sing-box config",
                            json{{"reason", c.reason}}),
                  rendered.error())
            << c.name;
    }
}

} // namespace
} // namespace tamri
