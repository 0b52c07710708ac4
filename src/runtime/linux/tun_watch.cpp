#include "runtime/linux/tun_watch.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace tamri {

namespace {

// IPv6 rules have no bit of the old group mask; they are joined by number.
constexpr int k_watched_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE;

struct LinkFacts {
    std::string name;
    std::string kind;
    unsigned flags = 0;
};

struct Attribute {
    unsigned short type;
    std::string_view data;
};

std::vector<Attribute> attributes(const char* start, std::size_t length) {
    std::vector<Attribute> found;
    auto left = static_cast<int>(length);
    for (auto* attr = reinterpret_cast<const rtattr*>(start); RTA_OK(attr, left);
         attr = RTA_NEXT(attr, left)) {
        found.push_back({static_cast<unsigned short>(attr->rta_type & NLA_TYPE_MASK),
                         std::string_view(static_cast<const char*>(RTA_DATA(attr)), RTA_PAYLOAD(attr))});
    }
    return found;
}

std::string attribute_text(std::string_view data) {
    return std::string(data.substr(0, data.find('\0')));
}

unsigned attribute_u32(std::string_view data) {
    std::uint32_t value = 0;
    std::memcpy(&value, data.data(), std::min(data.size(), sizeof(value)));
    return value;
}

// One whole dump of a kernel table: each message with its header. Empty when the dump fails,
// which a caller counts as "nothing there" (a loss), never as "all there".
template <class Body> std::vector<std::string> dump(unsigned short type, const Body& body) {
    std::vector<std::string> messages;
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) {
        return messages;
    }
    timeval limit{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    struct {
        nlmsghdr header;
        Body body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body = body;
    if (::send(fd.get(), &request, request.header.nlmsg_len, 0) < 0) {
        return messages;
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return {};
        }
        auto length = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                return messages;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                return {};
            }
            messages.emplace_back(reinterpret_cast<const char*>(header), header->nlmsg_len);
        }
    }
}

std::map<unsigned, LinkFacts> links_now() {
    std::map<unsigned, LinkFacts> links;
    ifinfomsg request{};
    request.ifi_family = AF_UNSPEC;
    for (const std::string& message : dump(RTM_GETLINK, request)) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
        if (header->nlmsg_type != RTM_NEWLINK || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
            continue;
        }
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
        LinkFacts facts;
        facts.flags = info->ifi_flags;
        for (const auto& attr :
             attributes(reinterpret_cast<const char*>(IFLA_RTA(info)), IFLA_PAYLOAD(header))) {
            if (attr.type == IFLA_IFNAME) {
                facts.name = attribute_text(attr.data);
            } else if (attr.type == IFLA_LINKINFO) {
                for (const auto& inner : attributes(attr.data.data(), attr.data.size())) {
                    if (inner.type == IFLA_INFO_KIND) {
                        facts.kind = attribute_text(inner.data);
                    }
                }
            }
        }
        links[static_cast<unsigned>(info->ifi_index)] = std::move(facts);
    }
    return links;
}

bool link_is_up(const std::map<unsigned, LinkFacts>& links, const TunLink& link) {
    const auto found = links.find(link.index);
    return found != links.end() && found->second.kind == "tun" && found->second.name == link.name &&
           (found->second.flags & IFF_UP) != 0;
}

// The kernel's own tables: routes there come and go with the link's addresses.
bool system_table(unsigned table) {
    return table == RT_TABLE_MAIN || table == RT_TABLE_LOCAL || table == RT_TABLE_DEFAULT ||
           table == RT_TABLE_UNSPEC;
}

struct Route {
    unsigned table = 0;
    unsigned oif = 0;
    std::string key;
};

std::vector<Route> routes_now() {
    std::vector<Route> routes;
    for (const unsigned char family : {AF_INET, AF_INET6}) {
        rtmsg request{};
        request.rtm_family = family;
        for (const std::string& message : dump(RTM_GETROUTE, request)) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
            if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
                continue;
            }
            const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
            Route route;
            route.table = info->rtm_table;
            std::string destination;
            unsigned priority = 0;
            for (const auto& attr :
                 attributes(reinterpret_cast<const char*>(RTM_RTA(info)), RTM_PAYLOAD(header))) {
                if (attr.type == RTA_TABLE) {
                    route.table = attribute_u32(attr.data);
                } else if (attr.type == RTA_OIF) {
                    route.oif = attribute_u32(attr.data);
                } else if (attr.type == RTA_DST) {
                    destination = std::string(attr.data);
                } else if (attr.type == RTA_PRIORITY) {
                    priority = attribute_u32(attr.data);
                }
            }
            route.key = std::to_string(family) + "/" + std::to_string(route.table) + "/" +
                        std::to_string(route.oif) + "/" + destination + "/" +
                        std::to_string(info->rtm_dst_len) + "/" + std::to_string(priority);
            routes.push_back(std::move(route));
        }
    }
    return routes;
}

struct Rule {
    unsigned table = 0;
    unsigned priority = 0;
    std::optional<unsigned> goto_target;
    std::string key;
};

std::vector<Rule> rules_now() {
    std::vector<Rule> rules;
    for (const unsigned char family : {AF_INET, AF_INET6}) {
        fib_rule_hdr request{};
        request.family = family;
        for (const std::string& message : dump(RTM_GETRULE, request)) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
            if (header->nlmsg_type != RTM_NEWRULE || header->nlmsg_len < NLMSG_LENGTH(sizeof(fib_rule_hdr))) {
                continue;
            }
            // The rule as the kernel states it, less the flag that says whether a "goto"
            // target exists at the moment.
            std::string body(static_cast<const char*>(NLMSG_DATA(header)), header->nlmsg_len - NLMSG_HDRLEN);
            auto* info = reinterpret_cast<fib_rule_hdr*>(body.data());
            info->flags &= ~static_cast<unsigned>(FIB_RULE_UNRESOLVED);
            Rule rule;
            rule.table = info->table;
            const std::size_t attrs_at = NLMSG_ALIGN(sizeof(fib_rule_hdr));
            if (body.size() > attrs_at) {
                for (const auto& attr : attributes(body.data() + attrs_at, body.size() - attrs_at)) {
                    if (attr.type == FRA_TABLE) {
                        rule.table = attribute_u32(attr.data);
                    } else if (attr.type == FRA_PRIORITY) {
                        rule.priority = attribute_u32(attr.data);
                    } else if (attr.type == FRA_GOTO) {
                        rule.goto_target = attribute_u32(attr.data);
                    }
                }
            }
            rule.key = std::move(body);
            rules.push_back(std::move(rule));
        }
    }
    return rules;
}

// The families of the link's global addresses.
std::set<unsigned char> address_families(unsigned index) {
    std::set<unsigned char> families;
    ifaddrmsg request{};
    request.ifa_family = AF_UNSPEC;
    for (const std::string& message : dump(RTM_GETADDR, request)) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
        if (header->nlmsg_type != RTM_NEWADDR || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            continue;
        }
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
        // A link-local address (every TUN link gets an IPv6 one) carries no public traffic.
        if (info->ifa_index == index && info->ifa_scope == RT_SCOPE_UNIVERSE) {
            families.insert(info->ifa_family);
        }
    }
    return families;
}

struct RouteAnswer {
    int error = 0; // the kernel's errno for the look-up; 0 when it found a route
    unsigned oif = 0;
};

// One look-up in the kernel's routing, as `ip route get ADDRESS` makes it: policy rules and
// tables as for traffic this namespace sends itself. Nothing is sent on the network.
RouteAnswer route_get(unsigned char family, const void* address, std::size_t length) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) {
        return {errno != 0 ? errno : EIO, 0};
    }
    timeval limit{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    struct {
        nlmsghdr header;
        rtmsg body;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.rtm_family = family;
    request.body.rtm_dst_len = static_cast<unsigned char>(length * 8);
    auto* destination =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    destination->rta_type = RTA_DST;
    destination->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(destination), address, length);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(destination->rta_len);
    if (::send(fd.get(), &request, request.header.nlmsg_len, 0) < 0) {
        return {errno, 0};
    }
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return {got < 0 ? errno : EIO, 0};
        }
        auto left = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                if (error->error != 0) {
                    return {-error->error, 0};
                }
                continue;
            }
            if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
                continue;
            }
            const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
            RouteAnswer answer;
            for (const auto& attr :
                 attributes(reinterpret_cast<const char*>(RTM_RTA(info)), RTM_PAYLOAD(header))) {
                if (attr.type == RTA_OIF) {
                    answer.oif = attribute_u32(attr.data);
                }
            }
            return answer;
        }
    }
}

// Public unicast addresses spread over each family's space (in different eighths of IPv4,
// different halves and quarters of IPv6's global range), none private, shared or reserved for
// documentation, and none a well-known resolver that templates tend to route around the tunnel.
// A route another program adds for a large part of the space (0.0.0.0/1, a default in a table
// its rule prefers) takes at least one of them.
constexpr const char* k_probe_addresses_ipv4[] = {
    "4.5.6.7", "45.67.89.10", "70.80.90.100", "96.7.8.9", "130.140.150.160", "185.60.70.80", "210.130.1.1"};
constexpr const char* k_probe_addresses_ipv6[] = {"2400:1::1", "2600:2::1", "2a00:3::1", "2c0f:4::1"};

// sing-box's policy rules of one tunnel take priorities from its rule index up to this many
// above it.
constexpr unsigned k_rule_span = 10;

} // namespace

std::string tunnel_fault_detail(const TunnelFault& fault, const TunLink& link) {
    if (fault.loss == TunnelLoss::routing) {
        return "sing-box routing through TUN interface " + link.name + " was lost";
    }
    if (fault.loss == TunnelLoss::bypass) {
        return fault.device.empty() ? "Traffic to " + fault.address +
                                          " has no route through sing-box TUN interface " + link.name
                                    : "Traffic to " + fault.address + " goes through " + fault.device +
                                          ", outside sing-box TUN interface " + link.name;
    }
    return "sing-box TUN interface " + link.name + " was lost";
}

std::unique_ptr<TunnelWatch> TunnelWatch::open(std::string& error) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd.valid()) {
        error = std::strerror(errno);
        return nullptr;
    }
    // Room for the burst of changes that a start makes; what does not fit is looked up anew.
    const int room = 1 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = k_watched_groups;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    const int ipv6_rules = RTNLGRP_IPV6_RULE;
    if (::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &ipv6_rules, sizeof(ipv6_rules)) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<TunnelWatch> watch(new TunnelWatch(std::move(fd)));
    for (const auto& [index, facts] : links_now()) {
        if (facts.kind == "tun") {
            watch->m_tun_links_before.insert(index);
        }
    }
    return watch;
}

void TunnelWatch::drain() {
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(m_socket.get(), buffer, sizeof(buffer), 0);
        // ENOBUFS: messages were lost; the look that follows reads the tables whole anyway.
        if (got < 0 && (errno == EINTR || errno == ENOBUFS)) {
            continue;
        }
        if (got <= 0) {
            return;
        }
    }
}

std::optional<TunLink> TunnelWatch::appeared_tun_link(std::string_view name, bool& ambiguous) {
    drain();
    for (const auto& [index, facts] : links_now()) {
        if (facts.name != name) {
            continue;
        }
        // The name is the client's own: one that was there before the spawn, or a link of
        // another kind, is not sing-box's.
        if (m_tun_links_before.contains(index) || facts.kind != "tun") {
            ambiguous = true;
            return std::nullopt;
        }
        if ((facts.flags & IFF_UP) != 0) {
            return TunLink{index, facts.name};
        }
    }
    return std::nullopt;
}

TunnelFault TunnelWatch::watch(const TunLink& link) {
    drain();
    m_link = link;
    m_routes.clear();
    m_rules.clear();
    std::set<unsigned> tables;
    for (const Route& route : routes_now()) {
        if (route.oif == link.index && !system_table(route.table)) {
            m_routes.insert(route.key);
            tables.insert(route.table);
        }
    }
    // The rules that lead into the tunnel's tables, and those between them (sing-box's
    // "goto" and "nop" rules and its exceptions for its own traffic), by priority.
    const std::vector<Rule> rules = rules_now();
    std::optional<unsigned> lowest;
    std::optional<unsigned> highest;
    for (const Rule& rule : rules) {
        if (tables.contains(rule.table)) {
            lowest = std::min(lowest.value_or(rule.priority), rule.priority);
            highest = std::max(highest.value_or(rule.priority), rule.priority);
        }
    }
    // A "goto" in that span leads to a rule that belongs to the tunnel too.
    for (const Rule& rule : rules) {
        if (lowest && rule.priority >= *lowest && rule.priority <= *highest && rule.goto_target) {
            highest = std::max(*highest, *rule.goto_target);
        }
    }
    for (const Rule& rule : rules) {
        if (lowest && rule.priority >= *lowest && rule.priority <= *highest) {
            m_rules.insert(rule.key);
        }
    }
    if (!link_is_up(links_now(), link)) {
        return {TunnelLoss::link, {}, {}};
    }
    return probe_tunnel_routes(link);
}

TunnelFault TunnelWatch::look() {
    drain();
    if (!link_is_up(links_now(), m_link)) {
        return {TunnelLoss::link, {}, {}};
    }
    std::set<std::string> routes;
    for (const Route& route : routes_now()) {
        routes.insert(route.key);
    }
    std::set<std::string> rules;
    for (const Rule& rule : rules_now()) {
        rules.insert(rule.key);
    }
    const auto missing = [](const std::set<std::string>& wanted, const std::set<std::string>& present) {
        return std::any_of(wanted.begin(), wanted.end(),
                           [&](const std::string& key) { return !present.contains(key); });
    };
    if (missing(m_routes, routes) || missing(m_rules, rules)) {
        return {TunnelLoss::routing, {}, {}};
    }
    return probe_tunnel_routes(m_link);
}

bool tun_link_is_up(const TunLink& link) {
    return link_is_up(links_now(), link);
}

bool tun_link_exists(const TunLink& link) {
    const auto links = links_now();
    const auto found = links.find(link.index);
    return found != links.end() && found->second.name == link.name;
}

TunnelFault probe_tunnel_routes(const TunLink& link) {
    std::optional<std::set<unsigned char>> families;
    const auto probe = [&](unsigned char family, const char* text) -> std::optional<TunnelFault> {
        unsigned char address[16] = {};
        if (::inet_pton(family, text, address) != 1) {
            return std::nullopt;
        }
        const RouteAnswer answer = route_get(family, address, family == AF_INET ? 4 : 16);
        if (answer.error == 0 && answer.oif == link.index) {
            return std::nullopt;
        }
        if (answer.error == ENETUNREACH) {
            // No route of the family at all: nothing of it leaves, unless the tunnel was to
            // carry it.
            if (!families) {
                families = address_families(link.index);
            }
            if (!families->contains(family)) {
                return std::nullopt;
            }
        }
        TunnelFault fault{TunnelLoss::bypass, text, {}};
        if (answer.error == 0) {
            const auto links = links_now();
            const auto found = links.find(answer.oif);
            fault.device =
                found != links.end() ? found->second.name : "interface " + std::to_string(answer.oif);
        }
        return fault;
    };
    for (const char* text : k_probe_addresses_ipv4) {
        if (auto fault = probe(AF_INET, text)) {
            return *fault;
        }
    }
    for (const char* text : k_probe_addresses_ipv6) {
        if (auto fault = probe(AF_INET6, text)) {
            return *fault;
        }
    }
    return {};
}

TunnelFault check_adopted_tunnel(const TunLink& link, unsigned table) {
    if (!tun_link_is_up(link)) {
        return {TunnelLoss::link, {}, {}};
    }
    const std::vector<Route> routes = routes_now();
    const bool routed = std::any_of(routes.begin(), routes.end(), [&](const Route& route) {
        return route.table == table && route.oif == link.index;
    });
    const std::vector<Rule> rules = rules_now();
    const bool ruled =
        std::any_of(rules.begin(), rules.end(), [&](const Rule& rule) { return rule.table == table; });
    if (!routed || !ruled) {
        return {TunnelLoss::routing, {}, {}};
    }
    return probe_tunnel_routes(link);
}

std::optional<std::string> tunnel_routing_in_use(std::string_view name, unsigned table, unsigned rule_index) {
    for (const auto& [index, facts] : links_now()) {
        if (facts.name == name) {
            return "the link " + facts.name + " exists";
        }
    }
    for (const Route& route : routes_now()) {
        if (route.table == table) {
            return "route table " + std::to_string(table) + " holds routes";
        }
    }
    for (const Rule& rule : rules_now()) {
        const bool in_span = rule.priority >= rule_index && rule.priority <= rule_index + k_rule_span;
        if (!in_span && rule.table == table) {
            return "a policy rule at priority " + std::to_string(rule.priority) + " leads into route table " +
                   std::to_string(table);
        }
        // A "goto" or "nop" rule has no table.
        if (in_span && rule.table != table && rule.table != RT_TABLE_MAIN && rule.table != RT_TABLE_UNSPEC) {
            return "a policy rule at priority " + std::to_string(rule.priority) + " leads into route table " +
                   std::to_string(rule.table);
        }
    }
    return std::nullopt;
}

} // namespace tamri
