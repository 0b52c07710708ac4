#include "runtime/linux/tun_watch.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "common/logging.h"

namespace tamri {

namespace {

// IPv6 rules have no bit of the old group mask; they are joined by number.
constexpr int k_watched_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE;

// A burst of changes (a VPN coming up or going down, a link's addresses) is looked at once.
constexpr auto k_burst_window = std::chrono::milliseconds(3);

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

// One request to the kernel: a header, a fixed body and attributes, as netlink lays them out.
class Request {
public:
    Request(unsigned short type, unsigned short flags, const void* body, std::size_t length) {
        m_bytes.resize(NLMSG_LENGTH(length));
        auto* header = reinterpret_cast<nlmsghdr*>(m_bytes.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | flags);
        std::memcpy(NLMSG_DATA(header), body, length);
    }

    Request& add(unsigned short type, const void* data, std::size_t length) {
        const std::size_t at = NLMSG_ALIGN(m_bytes.size());
        m_bytes.resize(at + RTA_ALIGN(RTA_LENGTH(length)));
        auto* attr = reinterpret_cast<rtattr*>(m_bytes.data() + at);
        attr->rta_type = type;
        attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
        std::memcpy(RTA_DATA(attr), data, length);
        return *this;
    }

    template <class Value> Request& add(unsigned short type, Value value) {
        return add(type, &value, sizeof(value));
    }

    bool dump() const { return (header().nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP; }

    // The bytes to send, under `sequence`.
    std::string bytes(unsigned sequence) const {
        std::string out = m_bytes;
        auto* header = reinterpret_cast<nlmsghdr*>(out.data());
        header->nlmsg_len = static_cast<unsigned>(out.size());
        header->nlmsg_seq = sequence;
        return out;
    }

private:
    const nlmsghdr& header() const { return *reinterpret_cast<const nlmsghdr*>(m_bytes.data()); }

    std::string m_bytes;
};

// What the kernel answered one request: the messages of a dump or the one message of a get, or
// its errno.
struct Answer {
    int error = 0;
    std::vector<std::string> messages;
};

// A socket that asks the kernel's routing: every request of a batch goes out in one send before
// any answer is read, and the answers are told apart by sequence number. Strict checking makes
// the kernel filter dumps by table and link itself, so a large main table costs nothing here.
class RoutingQuery {
public:
    static UniqueFd open_socket() {
        UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!fd.valid()) {
            return fd;
        }
        timeval limit{2, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        // Room for the answers of a whole batch of look-ups.
        const int room = 1 << 20;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
        const int strict = 1;
        ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict, sizeof(strict));
        return fd;
    }

    explicit RoutingQuery(int fd) : m_fd(fd) {}

    // The answers to `requests`, in their order. A request that could not be answered (the
    // socket failed, answers were lost) has EIO.
    std::vector<Answer> ask(const std::vector<Request>& requests) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::vector<Answer> answers(requests.size());
            if (exchange(requests, answers)) {
                return answers;
            }
        }
        return std::vector<Answer>(requests.size(), Answer{EIO, {}});
    }

private:
    bool exchange(const std::vector<Request>& requests, std::vector<Answer>& answers) {
        if (m_fd < 0) {
            return false;
        }
        // Only one dump at a time runs on a socket: one that is refused as busy goes again in
        // the next round, once the dumps before it are done.
        std::vector<std::size_t> waiting(requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            waiting[i] = i;
        }
        for (int round = 0; !waiting.empty(); ++round) {
            if (round == 8) {
                return false;
            }
            std::map<unsigned, std::size_t> by_sequence;
            std::string batch;
            for (const std::size_t i : waiting) {
                const unsigned sequence = ++m_sequence;
                by_sequence[sequence] = i;
                batch += requests[i].bytes(sequence);
            }
            if (::send(m_fd, batch.data(), batch.size(), 0) < 0) {
                return false;
            }
            std::vector<std::size_t> again;
            if (!read_answers(requests, by_sequence, answers, again)) {
                return false;
            }
            waiting = std::move(again);
        }
        return true;
    }

    bool read_answers(const std::vector<Request>& requests, std::map<unsigned, std::size_t>& open,
                      std::vector<Answer>& answers, std::vector<std::size_t>& again) {
        // Kept across looks: a fresh buffer each time costs more than the look's questions.
        thread_local std::vector<char> buffer(64 * 1024);
        while (!open.empty()) {
            const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false; // a time-out, or answers lost (ENOBUFS)
            }
            auto left = static_cast<unsigned>(got);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
                 header = NLMSG_NEXT(header, left)) {
                const auto found = open.find(header->nlmsg_seq);
                if (found == open.end()) {
                    continue; // an answer to a batch given up earlier
                }
                const std::size_t i = found->second;
                Answer& answer = answers[i];
                bool finished = !requests[i].dump();
                if (header->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                    answer.error = -error->error;
                    finished = true;
                } else if (header->nlmsg_type == NLMSG_DONE) {
                    int error = 0;
                    if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
                        std::memcpy(&error, NLMSG_DATA(header), sizeof(error));
                    }
                    if (error != 0) {
                        answer.error = -error;
                    }
                    finished = true;
                } else {
                    // A dump that changes under way may be inconsistent: it is made again.
                    if ((header->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
                        answer.error = EBUSY;
                    }
                    answer.messages.emplace_back(reinterpret_cast<const char*>(header), header->nlmsg_len);
                }
                if (finished) {
                    if (requests[i].dump() && answer.error == EBUSY) {
                        answer = {};
                        again.push_back(i);
                    }
                    open.erase(found);
                }
            }
        }
        return true;
    }

    int m_fd;
    // Shared by every query of the process: an answer to a batch given up on one socket is
    // never taken for an answer of a later one.
    static inline std::atomic<unsigned> m_sequence{0};
};

// A query for a one-off look, on a socket of its own.
class OwnQuery {
public:
    OwnQuery() : m_fd(RoutingQuery::open_socket()), m_query(m_fd.get()) {}
    RoutingQuery& operator*() { return m_query; }
    RoutingQuery* operator->() { return &m_query; }

private:
    UniqueFd m_fd;
    RoutingQuery m_query;
};

template <class Body> Request request(unsigned short type, unsigned short flags, const Body& body) {
    return Request(type, flags, &body, sizeof(body));
}

// Links without their counters: the kernel sums those over every CPU, which costs more than
// the rest of a look.
Request link_dump() {
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    return request(RTM_GETLINK, NLM_F_DUMP, body).add(IFLA_EXT_MASK, std::uint32_t{RTEXT_FILTER_SKIP_STATS});
}

Request link_get(unsigned index) {
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    body.ifi_index = static_cast<int>(index);
    return request(RTM_GETLINK, 0, body).add(IFLA_EXT_MASK, std::uint32_t{RTEXT_FILTER_SKIP_STATS});
}

// The routes of `family` in `table` (all tables when 0) through the link `oif` (any when 0),
// filtered by the kernel.
Request route_dump(unsigned char family, unsigned table, unsigned oif) {
    rtmsg body{};
    body.rtm_family = family;
    Request out = request(RTM_GETROUTE, NLM_F_DUMP, body);
    if (table != 0) {
        out.add(RTA_TABLE, std::uint32_t{table});
    }
    if (oif != 0) {
        out.add(RTA_OIF, std::uint32_t{oif});
    }
    return out;
}

Request rule_dump(unsigned char family) {
    fib_rule_hdr body{};
    body.family = family;
    return request(RTM_GETRULE, NLM_F_DUMP, body);
}

Request address_dump() {
    ifaddrmsg body{};
    body.ifa_family = AF_UNSPEC;
    return request(RTM_GETADDR, NLM_F_DUMP, body);
}

std::optional<std::pair<unsigned, LinkFacts>> link_facts(const std::string& message) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
    if (header->nlmsg_type != RTM_NEWLINK || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return std::nullopt;
    }
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    LinkFacts facts;
    facts.flags = info->ifi_flags;
    for (const auto& attr : attributes(reinterpret_cast<const char*>(IFLA_RTA(info)), IFLA_PAYLOAD(header))) {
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
    return std::pair{static_cast<unsigned>(info->ifi_index), std::move(facts)};
}

std::map<unsigned, LinkFacts> links_in(const Answer& answer) {
    std::map<unsigned, LinkFacts> links;
    for (const std::string& message : answer.messages) {
        if (auto facts = link_facts(message)) {
            links[facts->first] = std::move(facts->second);
        }
    }
    return links;
}

std::map<unsigned, LinkFacts> links_now(RoutingQuery& query) {
    return links_in(query.ask({link_dump()})[0]);
}

std::map<unsigned, LinkFacts> links_now() {
    OwnQuery query;
    return links_now(*query);
}

bool link_is_up(const LinkFacts& facts, const TunLink& link) {
    return facts.kind == "tun" && facts.name == link.name && (facts.flags & IFF_UP) != 0;
}

bool link_is_up(const std::map<unsigned, LinkFacts>& links, const TunLink& link) {
    const auto found = links.find(link.index);
    return found != links.end() && link_is_up(found->second, link);
}

// The kernel's own tables: routes there come and go with the link's addresses.
bool system_table(unsigned table) {
    return table == RT_TABLE_MAIN || table == RT_TABLE_LOCAL || table == RT_TABLE_DEFAULT ||
           table == RT_TABLE_UNSPEC;
}

// A family the kernel lacks (booted without IPv6) has nothing to dump and nothing to route.
bool family_absent(int error) {
    return error == EAFNOSUPPORT || error == EOPNOTSUPP;
}

struct Route {
    unsigned table = 0;
    unsigned oif = 0;
    std::string key;
};

// The routes of dump answers; none when a dump failed, which a caller counts as "nothing
// there" (a loss), never as "all there".
std::optional<std::vector<Route>> routes_in(const std::vector<Answer>& answers) {
    std::vector<Route> routes;
    for (const Answer& answer : answers) {
        // A table that was never made holds nothing.
        if (answer.error != 0 && !family_absent(answer.error) && answer.error != ENOENT) {
            return std::nullopt;
        }
        for (const std::string& message : answer.messages) {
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
            route.key = std::to_string(info->rtm_family) + "/" + std::to_string(route.table) + "/" +
                        std::to_string(route.oif) + "/" + destination + "/" +
                        std::to_string(info->rtm_dst_len) + "/" + std::to_string(priority);
            routes.push_back(std::move(route));
        }
    }
    return routes;
}

std::vector<Route> routes_now(RoutingQuery& query, unsigned table, unsigned oif) {
    return routes_in(query.ask({route_dump(AF_INET, table, oif), route_dump(AF_INET6, table, oif)}))
        .value_or(std::vector<Route>{});
}

struct PortRange {
    unsigned start = 0;
    unsigned end = 0;
};

struct Rule {
    unsigned char family = 0;
    unsigned table = 0;
    unsigned priority = 0;
    unsigned action = 0;
    bool inverted = false;
    bool marked = false; // selects on a firewall mark
    std::optional<unsigned> goto_target;
    std::optional<unsigned> suppress_prefixlength;
    unsigned protocol = 0;
    std::optional<PortRange> source_ports;
    std::optional<PortRange> destination_ports;
    std::optional<PortRange> uids;
    std::string text; // as a person reads it in a log
    std::string key;
};

std::string address_text(unsigned char family, std::string_view bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (bytes.size() < (family == AF_INET ? 4u : 16u) ||
        ::inet_ntop(family, bytes.data(), text, sizeof(text)) == nullptr) {
        return "?";
    }
    return text;
}

std::string range_text(const PortRange& range) {
    return range.start == range.end ? std::to_string(range.start)
                                    : std::to_string(range.start) + "-" + std::to_string(range.end);
}

std::string table_text(unsigned table) {
    return table == RT_TABLE_MAIN ? "main" : table == RT_TABLE_LOCAL ? "local" : std::to_string(table);
}

// What a rule selects and does, in the words of `ip rule`.
std::string describe_rule(const Rule& rule, const fib_rule_hdr& info, const std::vector<Attribute>& attrs) {
    std::string selects;
    const auto add = [&](const std::string& part) {
        selects += (selects.empty() ? "" : " ") + part;
    };
    const auto stated = [&](unsigned short type) -> std::optional<std::string_view> {
        const auto found = std::find_if(attrs.begin(), attrs.end(),
                                        [&](const Attribute& attr) { return attr.type == type; });
        return found != attrs.end() ? std::optional(found->data) : std::nullopt;
    };
    if (const auto source = stated(FRA_SRC)) {
        add("from " + address_text(info.family, *source) + "/" + std::to_string(info.src_len));
    }
    if (const auto destination = stated(FRA_DST)) {
        add("to " + address_text(info.family, *destination) + "/" + std::to_string(info.dst_len));
    }
    if (const auto in = stated(FRA_IIFNAME)) {
        add("iif " + attribute_text(*in));
    }
    if (const auto out = stated(FRA_OIFNAME)) {
        add("oif " + attribute_text(*out));
    }
    if (rule.marked) {
        add("fwmark");
    }
    if (rule.protocol != 0) {
        add("ipproto " + std::to_string(rule.protocol));
    }
    if (rule.source_ports) {
        add("sport " + range_text(*rule.source_ports));
    }
    if (rule.destination_ports) {
        add("dport " + range_text(*rule.destination_ports));
    }
    if (rule.uids) {
        add("uidrange " + range_text(*rule.uids));
    }
    std::string text = "priority " + std::to_string(rule.priority) +
                       (rule.family == AF_INET6 ? " (IPv6): " : " (IPv4): ") + (rule.inverted ? "not " : "") +
                       (selects.empty() ? "from all" : selects);
    if (rule.action == FR_ACT_TO_TBL) {
        text += " lookup " + table_text(rule.table);
    } else if (rule.action == FR_ACT_GOTO) {
        text += " goto " + (rule.goto_target ? std::to_string(*rule.goto_target) : std::string("?"));
    } else if (rule.action == FR_ACT_NOP) {
        text += " nop";
    } else {
        text += " action " + std::to_string(rule.action);
    }
    if (rule.suppress_prefixlength) {
        text += " suppress_prefixlength " + std::to_string(*rule.suppress_prefixlength);
    }
    return text;
}

enum class RuleText { left_out, made };

// The rules of dump answers, by priority; with the text of each when asked (only a watch's
// notes need it).
std::vector<Rule> rules_in(const std::vector<Answer>& answers, RuleText text = RuleText::left_out) {
    std::vector<Rule> rules;
    for (const Answer& answer : answers) {
        for (const std::string& message : answer.messages) {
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
            rule.family = info->family;
            rule.table = info->table;
            rule.action = info->action;
            rule.inverted = (info->flags & FIB_RULE_INVERT) != 0;
            const std::size_t attrs_at = NLMSG_ALIGN(sizeof(fib_rule_hdr));
            std::vector<Attribute> attrs;
            if (body.size() > attrs_at) {
                attrs = attributes(body.data() + attrs_at, body.size() - attrs_at);
            }
            for (const auto& attr : attrs) {
                if (attr.type == FRA_TABLE) {
                    rule.table = attribute_u32(attr.data);
                } else if (attr.type == FRA_PRIORITY) {
                    rule.priority = attribute_u32(attr.data);
                } else if (attr.type == FRA_GOTO) {
                    rule.goto_target = attribute_u32(attr.data);
                } else if (attr.type == FRA_FWMARK || attr.type == FRA_FWMASK) {
                    rule.marked = rule.marked || attribute_u32(attr.data) != 0;
                } else if (attr.type == FRA_SUPPRESS_PREFIXLEN && attribute_u32(attr.data) != ~0u) {
                    // The kernel states it always; all bits set is "none".
                    rule.suppress_prefixlength = attribute_u32(attr.data);
                } else if (attr.type == FRA_IP_PROTO && !attr.data.empty()) {
                    rule.protocol = static_cast<unsigned char>(attr.data[0]);
                } else if ((attr.type == FRA_SPORT_RANGE || attr.type == FRA_DPORT_RANGE) &&
                           attr.data.size() >= sizeof(fib_rule_port_range)) {
                    fib_rule_port_range range{};
                    std::memcpy(&range, attr.data.data(), sizeof(range));
                    (attr.type == FRA_SPORT_RANGE ? rule.source_ports : rule.destination_ports) =
                        PortRange{range.start, range.end};
                } else if (attr.type == FRA_UID_RANGE && attr.data.size() >= sizeof(fib_rule_uid_range)) {
                    fib_rule_uid_range range{};
                    std::memcpy(&range, attr.data.data(), sizeof(range));
                    rule.uids = PortRange{range.start, range.end};
                }
            }
            if (text == RuleText::made) {
                rule.text = describe_rule(rule, *info, attrs);
            }
            rule.key = std::move(body);
            rules.push_back(std::move(rule));
        }
    }
    std::stable_sort(rules.begin(), rules.end(),
                     [](const Rule& a, const Rule& b) { return a.priority < b.priority; });
    return rules;
}

std::vector<Rule> rules_now(RoutingQuery& query, RuleText text = RuleText::left_out) {
    return rules_in(query.ask({rule_dump(AF_INET), rule_dump(AF_INET6)}), text);
}

// An exception sing-box makes for the LAN: a look into the main table that ignores its
// default route, so that only routes longer than a default (the on-link subnets) win there.
bool exception_rule(const Rule& rule) {
    return rule.action == FR_ACT_TO_TBL && rule.table == RT_TABLE_MAIN &&
           rule.suppress_prefixlength.has_value();
}

// One question to the kernel's routing, as traffic of this namespace asks it when it leaves:
// `ip route get ADDRESS ipproto PROTOCOL dport PORT`, with the caller's own uid. Nothing is
// sent on the network.
struct Probe {
    unsigned char family = AF_INET;
    std::array<unsigned char, 16> address{};
    unsigned char protocol = IPPROTO_TCP;
    unsigned short source_port = 0;
    unsigned short destination_port = 443;

    bool operator==(const Probe&) const = default;
};

std::size_t address_length(unsigned char family) {
    return family == AF_INET ? 4 : 16;
}

std::string probe_text(const Probe& probe) {
    return address_text(probe.family, std::string_view(reinterpret_cast<const char*>(probe.address.data()),
                                                       address_length(probe.family)));
}

Request route_get(const Probe& probe) {
    rtmsg body{};
    body.rtm_family = probe.family;
    body.rtm_dst_len = static_cast<unsigned char>(address_length(probe.family) * 8);
    Request out = request(RTM_GETROUTE, 0, body);
    out.add(RTA_DST, probe.address.data(), address_length(probe.family));
    out.add(RTA_IP_PROTO, std::uint8_t{probe.protocol});
    if (probe.source_port != 0) {
        out.add(RTA_SPORT, std::uint16_t{htons(probe.source_port)});
    }
    if (probe.destination_port != 0) {
        out.add(RTA_DPORT, std::uint16_t{htons(probe.destination_port)});
    }
    return out;
}

// The link the kernel chose for a look-up.
unsigned answer_link(const Answer& answer) {
    for (const std::string& message : answer.messages) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
        if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
            continue;
        }
        const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
        for (const auto& attr :
             attributes(reinterpret_cast<const char*>(RTM_RTA(info)), RTM_PAYLOAD(header))) {
            if (attr.type == RTA_OIF) {
                return attribute_u32(attr.data);
            }
        }
    }
    return 0;
}

// Public unicast addresses spread over each family's space (in different eighths of IPv4,
// different halves and quarters of IPv6's global range), none private, shared or reserved for
// documentation, and none a well-known resolver that templates tend to route around the tunnel.
// A route another program adds for a large part of the space (0.0.0.0/1, a default in a table
// its rule prefers) takes at least one of them.
constexpr const char* k_probe_addresses_ipv4[] = {
    "4.5.6.7", "45.67.89.10", "70.80.90.100", "96.7.8.9", "130.140.150.160", "185.60.70.80", "210.130.1.1"};
constexpr const char* k_probe_addresses_ipv6[] = {"2400:1::1", "2600:2::1", "2a00:3::1", "2c0f:4::1"};

// What leaves a machine most: web traffic over TCP and QUIC, and names over UDP. Every probe
// address is asked as TCP to port 443; the first of each family also as the others, which finds
// a rule on a protocol or a port that takes all addresses.
constexpr std::pair<unsigned char, unsigned short> k_probe_ports[] = {
    {IPPROTO_TCP, 443}, {IPPROTO_TCP, 80}, {IPPROTO_UDP, 443}, {IPPROTO_UDP, 53}};

std::vector<Probe> probe_addresses(unsigned char family) {
    std::vector<Probe> probes;
    const auto add = [&](const char* text) {
        Probe probe;
        probe.family = family;
        if (::inet_pton(family, text, probe.address.data()) == 1) {
            probes.push_back(probe);
        }
    };
    if (family == AF_INET) {
        std::for_each(std::begin(k_probe_addresses_ipv4), std::end(k_probe_addresses_ipv4), add);
    } else {
        std::for_each(std::begin(k_probe_addresses_ipv6), std::end(k_probe_addresses_ipv6), add);
    }
    return probes;
}

std::vector<Probe> standard_probes() {
    std::vector<Probe> probes;
    for (const unsigned char family : {AF_INET, AF_INET6}) {
        const std::vector<Probe> addresses = probe_addresses(family);
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            Probe probe = addresses[i];
            for (const auto& [protocol, port] : k_probe_ports) {
                probe.protocol = protocol;
                probe.destination_port = port;
                probes.push_back(probe);
                if (i > 0) {
                    break;
                }
            }
        }
    }
    return probes;
}

// Probes for the rules placed before the tunnel's own that select on a protocol or a port:
// every probe address is asked with what the rule selects (its first port; TCP and UDP when it
// names no protocol), so that the kernel judges that rule's lookup for all of them, also for a
// port no standard probe asks for. Rules on firewall marks (another VPN marks its own packets)
// and on other users' uids are none of this user's traffic and are left alone; a rule on this
// user's uid alone takes the standard probes already.
std::vector<Probe> rule_probes(const std::vector<Rule>& rules, unsigned before,
                               const std::vector<Probe>& asked) {
    std::vector<Probe> probes;
    const unsigned uid = ::getuid();
    for (const Rule& rule : rules) {
        if (rule.priority >= before || rule.marked || rule.inverted ||
            (rule.uids && (uid < rule.uids->start || uid > rule.uids->end))) {
            continue;
        }
        const bool ported = rule.source_ports || rule.destination_ports;
        const unsigned char icmp = rule.family == AF_INET ? static_cast<unsigned char>(IPPROTO_ICMP)
                                                          : static_cast<unsigned char>(IPPROTO_ICMPV6);
        std::vector<unsigned char> protocols;
        if (rule.protocol == IPPROTO_TCP || rule.protocol == IPPROTO_UDP) {
            protocols.push_back(static_cast<unsigned char>(rule.protocol));
        } else if (rule.protocol == icmp && !ported) {
            protocols.push_back(icmp);
        } else if (rule.protocol == 0 && ported) {
            protocols = {IPPROTO_TCP, IPPROTO_UDP};
        }
        for (const unsigned char protocol : protocols) {
            for (Probe probe : probe_addresses(rule.family)) {
                probe.protocol = protocol;
                probe.source_port =
                    rule.source_ports ? static_cast<unsigned short>(rule.source_ports->start) : 0;
                probe.destination_port = rule.destination_ports
                                             ? static_cast<unsigned short>(rule.destination_ports->start)
                                         : protocol == IPPROTO_UDP ? 53
                                                                   : 443;
                if (protocol == icmp) {
                    probe.destination_port = 0;
                }
                if (std::find(asked.begin(), asked.end(), probe) == asked.end() &&
                    std::find(probes.begin(), probes.end(), probe) == probes.end()) {
                    probes.push_back(probe);
                }
            }
        }
    }
    return probes;
}

// A subnet on-link to one of the machine's own addresses.
struct Subnet {
    unsigned char family = 0;
    std::array<unsigned char, 16> prefix{};
    unsigned length = 0;

    bool holds(const Probe& probe) const {
        if (probe.family != family) {
            return false;
        }
        for (unsigned bit = 0; bit < length; ++bit) {
            const unsigned mask = 0x80u >> (bit % 8);
            if ((prefix[bit / 8] & mask) != (probe.address[bit / 8] & mask)) {
                return false;
            }
        }
        return true;
    }

    // No larger than a LAN: a site's network, not a part of the address space.
    bool lan() const { return length >= (family == AF_INET ? 16u : 48u); }
};

// The machine's addresses around the tunnel: the on-link subnets of its other links, and the
// families the tunnel's link has a global address of.
struct Surroundings {
    std::vector<Subnet> subnets;
    std::set<unsigned char> link_families;
};

Surroundings surroundings(RoutingQuery& query, unsigned index) {
    Surroundings found;
    const std::vector<Answer> answers = query.ask({address_dump()});
    for (const std::string& message : answers[0].messages) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
        if (header->nlmsg_type != RTM_NEWADDR || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            continue;
        }
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
        if (info->ifa_index == index) {
            // A link-local address (every TUN link gets an IPv6 one) carries no public traffic.
            if (info->ifa_scope == RT_SCOPE_UNIVERSE) {
                found.link_families.insert(info->ifa_family);
            }
            continue;
        }
        Subnet subnet;
        subnet.family = info->ifa_family;
        subnet.length = info->ifa_prefixlen;
        unsigned flags = info->ifa_flags;
        bool addressed = false;
        for (const auto& attr :
             attributes(reinterpret_cast<const char*>(IFA_RTA(info)), IFA_PAYLOAD(header))) {
            if (attr.type == IFA_ADDRESS && attr.data.size() <= subnet.prefix.size()) {
                std::memcpy(subnet.prefix.data(), attr.data.data(), attr.data.size());
                addressed = true;
            } else if (attr.type == IFA_FLAGS) {
                flags = attribute_u32(attr.data);
            }
        }
        // Without its prefix route the subnet is not on-link.
        if (addressed && (flags & IFA_F_NOPREFIXROUTE) == 0 &&
            (subnet.family == AF_INET || subnet.family == AF_INET6)) {
            found.subnets.push_back(subnet);
        }
    }
    return found;
}

// A probe that falls in a LAN of the machine's asks for the LAN, not for the internet: it is
// moved to a neighbouring block of the same part of the space that no LAN holds, so that the
// family stays probed. None when the probe is in no LAN.
std::optional<Probe> outside_the_lans(const Probe& probe, const std::vector<Subnet>& subnets) {
    const auto in_a_lan = [&](const Probe& candidate) {
        return std::any_of(subnets.begin(), subnets.end(),
                           [&](const Subnet& subnet) { return subnet.lan() && subnet.holds(candidate); });
    };
    unsigned longest = 0;
    for (const Subnet& subnet : subnets) {
        if (subnet.lan() && subnet.holds(probe)) {
            longest = std::max(longest, subnet.length);
        }
    }
    if (longest == 0) {
        return std::nullopt;
    }
    // The first byte (IPv4) or the first two (IPv6) stay: the address stays public.
    const unsigned kept = probe.family == AF_INET ? 8 : 16;
    for (unsigned bit = longest; bit-- > kept;) {
        Probe candidate = probe;
        candidate.address[bit / 8] ^= static_cast<unsigned char>(0x80u >> (bit % 8));
        if (!in_a_lan(candidate)) {
            return candidate;
        }
    }
    return probe; // every neighbour is a LAN too: that part of the space is the LAN's
}

// Judges what the kernel answered `probes`: a bypass fault for the first that does not take
// `link`. A family that cannot leave at all (no route, or no such family in the kernel) while
// the link has no address of it carries nothing outside the tunnel either, and passes.
TunnelFault judge_probes(RoutingQuery& query, const TunLink& link, const std::vector<Probe>& probes,
                         const std::vector<Answer>& answers) {
    std::optional<Surroundings> around;
    const auto unrouted = [&](const Probe& probe, const Answer& answer) {
        if (answer.error != ENETUNREACH && !family_absent(answer.error)) {
            return false;
        }
        return !around->link_families.contains(probe.family);
    };
    for (std::size_t i = 0; i < probes.size(); ++i) {
        Answer answer = answers[i];
        if (answer.error == 0 && answer_link(answer) == link.index) {
            continue;
        }
        if (!around) {
            around = surroundings(query, link.index);
        }
        Probe probe = probes[i];
        if (const auto moved = outside_the_lans(probe, around->subnets)) {
            if (*moved == probe) {
                continue;
            }
            probe = *moved;
            answer = query.ask({route_get(probe)})[0];
            if (answer.error == 0 && answer_link(answer) == link.index) {
                continue;
            }
        }
        if (unrouted(probe, answer)) {
            continue;
        }
        TunnelFault fault{TunnelLoss::bypass, probe_text(probe), {}};
        if (answer.error == 0) {
            const unsigned oif = answer_link(answer);
            const auto links = links_now(query);
            const auto found = links.find(oif);
            fault.device = found != links.end() ? found->second.name : "interface " + std::to_string(oif);
        }
        return fault;
    }
    return {};
}

TunnelFault probe(RoutingQuery& query, const TunLink& link, const std::vector<Probe>& probes) {
    std::vector<Request> requests;
    requests.reserve(probes.size());
    for (const Probe& probe : probes) {
        requests.push_back(route_get(probe));
    }
    return judge_probes(query, link, probes, query.ask(requests));
}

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
    UniqueFd query = RoutingQuery::open_socket();
    if (!fd.valid() || !query.valid()) {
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
    std::unique_ptr<TunnelWatch> watch(new TunnelWatch(std::move(fd), std::move(query)));
    RoutingQuery asking(watch->m_query.get());
    for (const auto& [index, facts] : links_now(asking)) {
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
        // ENOBUFS: messages were lost; the look that follows reads the tables anyway.
        if (got < 0 && (errno == EINTR || errno == ENOBUFS)) {
            continue;
        }
        if (got <= 0) {
            return;
        }
    }
}

void TunnelWatch::drain_burst() {
    using std::chrono::steady_clock;
    const auto until = steady_clock::now() + k_burst_window;
    drain();
    // Until the changes pause for a millisecond, or the window ends.
    while (steady_clock::now() < until) {
        pollfd entry{m_socket.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, 1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        drain();
    }
}

std::optional<TunLink> TunnelWatch::appeared_tun_link(std::string_view name, bool& ambiguous) {
    drain();
    RoutingQuery query(m_query.get());
    for (const auto& [index, facts] : links_now(query)) {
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
    m_tables.clear();
    m_rules.clear();
    m_gone_rules.clear();
    RoutingQuery query(m_query.get());
    for (const Route& route : routes_now(query, 0, link.index)) {
        if (route.oif == link.index && !system_table(route.table)) {
            m_routes.insert(route.key);
            m_tables.insert(route.table);
        }
    }
    // The rules that lead into the tunnel's tables, and those between them (sing-box's
    // "goto" and "nop" rules and its exceptions for the LAN and its own traffic), by priority.
    const std::vector<Rule> rules = rules_now(query, RuleText::made);
    std::optional<unsigned> lowest;
    std::optional<unsigned> highest;
    for (const Rule& rule : rules) {
        if (m_tables.contains(rule.table)) {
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
            m_rules[rule.key] = {rule.text, exception_rule(rule)};
        }
    }
    m_first_rule = lowest.value_or(0);
    return judge();
}

TunnelFault TunnelWatch::look() {
    drain_burst();
    return judge();
}

TunnelFault TunnelWatch::judge() {
    RoutingQuery query(m_query.get());
    // Everything this look compares, asked in one batch: the link, the rules, the routes
    // through the link in the tunnel's tables, and where the probes go.
    std::vector<Request> requests{link_get(m_link.index), rule_dump(AF_INET), rule_dump(AF_INET6)};
    for (const unsigned table : m_tables) {
        requests.push_back(route_dump(AF_INET, table, m_link.index));
        requests.push_back(route_dump(AF_INET6, table, m_link.index));
    }
    const std::size_t probes_at = requests.size();
    const std::vector<Probe> probes = standard_probes();
    for (const Probe& probe : probes) {
        requests.push_back(route_get(probe));
    }
    const std::vector<Answer> answers = query.ask(requests);

    const auto facts = answers[0].error == 0 && !answers[0].messages.empty()
                           ? link_facts(answers[0].messages.front())
                           : std::nullopt;
    if (!facts || facts->first != m_link.index || !link_is_up(facts->second, m_link)) {
        return {TunnelLoss::link, {}, {}};
    }
    // The routes through the link in its tables are the tunnel itself: without one of them
    // some traffic has nowhere to go but outside.
    const auto routes = routes_in(std::vector<Answer>(answers.begin() + 3, answers.begin() + probes_at));
    if (!routes) {
        return {TunnelLoss::routing, {}, {}};
    }
    std::set<std::string> present;
    for (const Route& route : *routes) {
        present.insert(route.key);
    }
    if (std::any_of(m_routes.begin(), m_routes.end(),
                    [&](const std::string& key) { return !present.contains(key); })) {
        return {TunnelLoss::routing, {}, {}};
    }
    // A rule of the tunnel that went is judged by where traffic goes now: another program's
    // loose delete of a LAN exception sends more traffic into the tunnel, not less.
    const std::vector<Rule> rules = rules_in({answers[1], answers[2]});
    const auto dumped = [](const Answer& answer) {
        return answer.error == 0 || family_absent(answer.error);
    };
    if (dumped(answers[1]) && dumped(answers[2])) {
        std::set<std::string> present_rules;
        for (const Rule& rule : rules) {
            present_rules.insert(rule.key);
        }
        note_gone_rules(present_rules);
    }
    const TunnelFault fault =
        judge_probes(query, m_link, probes, std::vector<Answer>(answers.begin() + probes_at, answers.end()));
    if (fault.loss != TunnelLoss::none) {
        return fault;
    }
    const std::vector<Probe> more = rule_probes(rules, m_first_rule, probes);
    return more.empty() ? TunnelFault{} : probe(query, m_link, more);
}

void TunnelWatch::note_gone_rules(const std::set<std::string>& present) {
    for (const auto& [key, note] : m_rules) {
        if (present.contains(key)) {
            m_gone_rules.erase(key);
        } else if (m_gone_rules.insert(key).second) {
            if (note.exception) {
                core_logger()->warn(
                    "[vpn] The tunnel's exception rule for the LAN went ({}); LAN traffic now "
                    "takes the tunnel",
                    note.text);
            } else {
                core_logger()->warn("[vpn] A policy rule of the tunnel went ({})", note.text);
            }
        }
    }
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
    OwnQuery query;
    return probe(*query, link, standard_probes());
}

TunnelFault check_adopted_tunnel(const TunLink& link, unsigned table) {
    OwnQuery query;
    if (!link_is_up(links_now(*query), link)) {
        return {TunnelLoss::link, {}, {}};
    }
    const bool routed = !routes_now(*query, table, link.index).empty();
    const std::vector<Rule> rules = rules_now(*query);
    const bool ruled =
        std::any_of(rules.begin(), rules.end(), [&](const Rule& rule) { return rule.table == table; });
    if (!routed || !ruled) {
        return {TunnelLoss::routing, {}, {}};
    }
    return probe(*query, link, standard_probes());
}

std::optional<std::string> tunnel_routing_in_use(std::string_view name, unsigned table, unsigned rule_index) {
    OwnQuery query;
    for (const auto& [index, facts] : links_now(*query)) {
        if (facts.name == name) {
            return "the link " + facts.name + " exists";
        }
    }
    if (!routes_now(*query, table, 0).empty()) {
        return "route table " + std::to_string(table) + " holds routes";
    }
    for (const Rule& rule : rules_now(*query)) {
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
