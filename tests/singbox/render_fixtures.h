#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_util.h"
#include "fixtures/download_server.h"
#include "fixtures/sandbox.h"
#include "lib/kernel/app.h"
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
    // The machine's IPv6 is never read by a render: a test says what it gives.
    options.tun_ipv6 = true;
    return options;
}

inline json fixture_template(std::string_view file) {
    return *parse_json(fixture_template_text(file));
}

// The template with its DNS servers on public documentation addresses (203.0.113.N for
// 127.0.0.N), as a region's real servers are: a loopback server is one no node can reach,
// and stays direct.
inline json with_public_dns_servers(json template_document) {
    for (auto& server : template_document["dns"]["servers"]) {
        const std::string address = server.value("server", "");
        if (address.starts_with("127.0.0.")) {
            server["server"] = "203.0.113." + address.substr(std::string("127.0.0.").size());
        }
    }
    return template_document;
}

enum class FixtureDnsServers { on_loopback, on_public_addresses };

// Puts the four fixture templates where the client looks for them.
inline void install_fixture_templates(const App& app,
                                      FixtureDnsServers dns_servers = FixtureDnsServers::on_loopback) {
    for (const auto file : k_template_file_names) {
        const auto path = *template_path(app, file);
        std::filesystem::create_directories(path.parent_path());
        write_file(path, dns_servers == FixtureDnsServers::on_loopback
                             ? std::string(fixture_template_text(file))
                             : dump_pretty(with_public_dns_servers(fixture_template(file))));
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

// Whether a host text is a loopback address literal (127.0.0.0/8 or ::1); names never are, as
// resolving them could already leave the machine.
inline bool is_loopback_literal(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned char v4[4];
    if (::inet_pton(AF_INET, host.c_str(), v4) == 1) {
        return v4[0] == 127;
    }
    unsigned char v6[16];
    static constexpr unsigned char k_v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ::inet_pton(AF_INET6, host.c_str(), v6) == 1 && std::memcmp(v6, k_v6_loopback, 16) == 0;
}

// The host of an "http://host:port/path" address, or the empty text.
inline std::string url_host(const std::string& url) {
    const std::size_t start = url.find("://");
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t host_start = start + 3;
    const std::size_t host_end = url.compare(host_start, 1, "[") == 0 ? url.find(']', host_start) + 1
                                                                      : url.find_first_of(":/?#", host_start);
    return url.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
}

// What would make a test run of sing-box with this configuration reach beyond the machine, as
// texts naming each: a control-API panel fetched from outside, NTP, remote rule sets, a DNS
// server that is not a loopback literal (or the system's own resolver), a group's test URL or
// an outbound's server off loopback. Empty when everything stays on loopback.
inline std::vector<std::string> outside_reaches(const json& config) {
    const auto member = [](const json& parent, const char* key) -> const json* {
        return parent.is_object() && parent.contains(key) ? &parent[key] : nullptr;
    };
    const auto list = [&](const json& parent, const char* key) {
        const json* found = member(parent, key);
        return found != nullptr && found->is_array() ? *found : json::array();
    };
    const auto text = [&](const json& parent, const char* key) {
        const json* found = member(parent, key);
        return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
    };
    std::vector<std::string> problems;
    if (const json* experimental = member(config, "experimental")) {
        if (const json* api = member(*experimental, "clash_api")) {
            for (const char* key :
                 {"external_ui", "external_ui_download_url", "external_ui_download_detour"}) {
                if (member(*api, key) != nullptr) {
                    problems.push_back(std::string("clash_api has ") + key);
                }
            }
        }
    }
    if (const json* ntp = member(config, "ntp");
        ntp != nullptr && ntp->is_object() && ntp->value("enabled", false)) {
        problems.push_back("NTP is enabled");
    }
    const json* route = member(config, "route");
    for (const auto& set : route != nullptr ? list(*route, "rule_set") : json::array()) {
        if (text(set, "type") == "remote" || member(set, "url") != nullptr) {
            problems.push_back("remote rule set " + text(set, "tag"));
        }
    }
    const json* dns = member(config, "dns");
    for (const auto& server : dns != nullptr ? list(*dns, "servers") : json::array()) {
        const std::string type = text(server, "type");
        if (type == "local" || type == "dhcp") {
            problems.push_back("DNS server " + text(server, "tag") + " uses the system's resolver");
        } else if (const json* legacy = member(server, "address"); legacy != nullptr) {
            // The older form: a bare address or a URL such as "tls://1.1.1.1".
            const std::string address = text(server, "address");
            if (!is_loopback_literal(address) && !is_loopback_literal(url_host(address))) {
                problems.push_back("DNS server " + text(server, "tag") + " is off loopback");
            }
        } else if (member(server, "server") != nullptr && !is_loopback_literal(text(server, "server"))) {
            problems.push_back("DNS server " + text(server, "tag") + " is off loopback");
        }
    }
    for (const auto& outbound : list(config, "outbounds")) {
        if (member(outbound, "url") != nullptr && !is_loopback_literal(url_host(text(outbound, "url")))) {
            problems.push_back("test URL of " + text(outbound, "tag") + " is off loopback");
        }
        if (member(outbound, "server") != nullptr && !is_loopback_literal(text(outbound, "server"))) {
            problems.push_back("server of " + text(outbound, "tag") + " is off loopback");
        }
    }
    return problems;
}

} // namespace tamri::test
