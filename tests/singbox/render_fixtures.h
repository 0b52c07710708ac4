#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_util.h"
#include "fixtures/download_server.h"
#include "fixtures/sandbox.h"
#include "lib/app.h"
#include "singbox/node_rows.h"
#include "singbox/renderer.h"
#include "singbox/runtime_layout.h"

// Inputs of renders in tests, and a check of what sing-box needs of a configuration that
// does not depend on the real sing-box.
namespace tamri::test {

using json = nlohmann::json;

// A SOCKS node, the simplest that builds.
inline json socks_node(const std::string& id, int port = 1080) {
    return {
        {"id", id}, {"type", "socks"}, {"uuid", k_row_uuid}, {"address", "127.0.0.1"}, {"client_port", port}};
}

inline json login_with_plan(json nodes, json sid = 11) {
    return {{"packages", json::array({{{"sid", std::move(sid)}, {"node", std::move(nodes)}}})}};
}

// Every protocol and transport row as the nodes of one plan.
inline json every_row_node() {
    json nodes = json::array();
    for (const auto& row : node_rows()) {
        nodes.push_back(row.node);
    }
    return nodes;
}

inline RenderOptions linux_render_options(const std::filesystem::path& data_dir = "/data") {
    RenderOptions options;
    options.app_data_dir = data_dir;
    options.platform = "linux";
    options.current_year = k_row_year;
    options.ss2022_key_material = k_row_key_material;
    return options;
}

inline json fixture_template(std::string_view file) {
    return *parse_json(fixture_template_text(file));
}

// Puts the four fixture templates where the client looks for them.
inline void install_fixture_templates(const App& app) {
    for (const auto file : k_template_file_names) {
        const auto path = *template_path(app, file);
        std::filesystem::create_directories(path.parent_path());
        write_file(path, fixture_template_text(file));
    }
}

// What sing-box needs of references between the parts of a configuration, as texts naming
// each broken rule; empty for a sound configuration.
inline std::vector<std::string> structural_problems(const json& config) {
    // Members of the wrong kind read as empty, as sing-box would refuse them anyway.
    const auto list = [](const json& parent, const char* key) {
        return parent.is_object() && parent.contains(key) && parent[key].is_array() ? parent[key]
                                                                                    : json::array();
    };
    const auto object = [](const json& parent, const char* key) {
        return parent.is_object() && parent.contains(key) && parent[key].is_object() ? parent[key]
                                                                                     : json::object();
    };
    const auto text = [](const json& item, const char* key) {
        return item.is_object() && item.contains(key) && item[key].is_string() ? item[key].get<std::string>()
                                                                               : std::string();
    };
    std::vector<std::string> problems;
    std::set<std::string> outbound_tags;
    for (const char* section : {"outbounds", "endpoints"}) {
        for (const auto& item : list(config, section)) {
            const std::string tag = text(item, "tag");
            if (!outbound_tags.insert(tag).second) {
                problems.push_back("duplicate outbound tag " + tag);
            }
            const json port = item.is_object() ? item.value("server_port", json(443)) : json(443);
            if (!port.is_number_integer() || port.get<std::int64_t>() < 1 ||
                port.get<std::int64_t>() > 65535) {
                problems.push_back("port out of range on " + tag);
            }
        }
    }
    std::set<std::string> dns_tags;
    const json dns = object(config, "dns");
    for (const auto& server : list(dns, "servers")) {
        dns_tags.insert(text(server, "tag"));
    }
    const auto need_outbound = [&](const json& name, const std::string& where) {
        if (name.is_string() && !outbound_tags.count(name.get<std::string>())) {
            problems.push_back(where + " names missing outbound " + name.get<std::string>());
        }
    };
    const auto need_dns = [&](const json& item, const std::string& where) {
        if (item.is_object() && item.contains("domain_resolver") &&
            !dns_tags.count(text(item, "domain_resolver"))) {
            problems.push_back(where + " names missing DNS server " + text(item, "domain_resolver"));
        }
    };
    for (const auto& outbound : list(config, "outbounds")) {
        const std::string tag = text(outbound, "tag");
        for (const auto& member : list(outbound, "outbounds")) {
            need_outbound(member, "group " + tag);
        }
        if (outbound.contains("default")) {
            need_outbound(outbound["default"], "default of " + tag);
        }
        need_dns(outbound, "outbound " + tag);
    }
    for (const auto& server : list(dns, "servers")) {
        need_dns(server, "DNS server " + text(server, "tag"));
        if (server.is_object() && server.contains("detour")) {
            need_outbound(server["detour"], "DNS server " + text(server, "tag"));
        }
    }
    for (const auto& rule : list(dns, "rules")) {
        if (rule.is_object() && rule.contains("server") && !dns_tags.count(text(rule, "server"))) {
            problems.push_back("DNS rule names missing server " + text(rule, "server"));
        }
    }
    const json route = object(config, "route");
    for (const auto& rule : list(route, "rules")) {
        if (rule.is_object() && rule.contains("outbound")) {
            need_outbound(rule["outbound"], "route rule");
        }
    }
    if (route.contains("final")) {
        need_outbound(route["final"], "route final");
    }
    return problems;
}

} // namespace tamri::test
