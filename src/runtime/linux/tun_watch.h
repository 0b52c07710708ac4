#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/child_process.h"

// What carries the tunnel in this network namespace: sing-box's TUN link, the routes through
// it and the policy rules that send traffic to those routes. The tunnel is judged by where
// traffic goes: while the link or its routes are gone, or the kernel sends traffic for public
// addresses elsewhere, traffic leaves outside the tunnel (sing-box may still run and answer its
// control API), so the status must not say "connected". A rule of the tunnel that went counts
// only through where the traffic goes then. Watched through a netlink socket; every look asks
// the kernel afresh, so messages that the socket lost (ENOBUFS) cost nothing but a look. Linux
// only; one thread at a time per watch.
namespace tamri {

struct TunLink {
    unsigned index = 0;
    std::string name;

    bool operator==(const TunLink&) const = default;
};

// What a look found wrong with a watched tunnel.
enum class TunnelLoss {
    none,
    link,    // the TUN link was removed, renamed or taken down
    routing, // a route through the link, or a policy rule that leads to one, was removed
    bypass,  // the kernel sends traffic for a public address elsewhere (another route or rule won)
};

struct TunnelFault {
    TunnelLoss loss = TunnelLoss::none;
    // bypass: the probe address, and the link the kernel would send it through (empty when it
    // has no route at all).
    std::string address;
    std::string device;

    bool operator==(const TunnelFault&) const = default;
};

// The status detail for a fault of `link`.
std::string tunnel_fault_detail(const TunnelFault& fault, const TunLink& link);

class TunnelWatch {
public:
    // Subscribes to link, route and rule changes and notes the TUN links that exist now, so
    // that the tunnel's link is known to have appeared after the watch was opened. None when
    // netlink cannot be opened (the reason in `error`).
    static std::unique_ptr<TunnelWatch> open(std::string& error);

    ~TunnelWatch() = default;
    TunnelWatch(const TunnelWatch&) = delete;
    TunnelWatch& operator=(const TunnelWatch&) = delete;

    // Readable when something changed (or messages were lost); for poll().
    int fd() const { return m_socket.get(); }

    // The TUN link named `name` once it is up, when it appeared after the watch was opened.
    // None while there is none; `ambiguous` is set when the link of that name existed before
    // (then it is not the one sing-box brought up).
    std::optional<TunLink> appeared_tun_link(std::string_view name, bool& ambiguous);

    // From now on `link` is the tunnel: notes the routes through it and the policy rules that
    // lead to them, as they are now. Gives what is already wrong (the link gone or down, or
    // public addresses routed elsewhere, also by a rule before the tunnel's that selects on a
    // protocol, a port or this user's uid: its lookup is asked for the probe addresses with what
    // it selects; rules on firewall marks and on other users' uids are left alone).
    TunnelFault watch(const TunLink& link);

    // Empties the socket, waits a few milliseconds for the rest of a burst of changes, and looks
    // again: what of the watched tunnel is wrong now. A rule of the tunnel that went is logged
    // once.
    TunnelFault look();

    const TunLink& link() const { return m_link; }

private:
    struct RuleNote {
        std::string text;
        bool exception = false; // a look into the main table for the LAN
    };

    TunnelWatch(UniqueFd socket, UniqueFd query) : m_socket(std::move(socket)), m_query(std::move(query)) {}
    void drain();
    void drain_burst();
    TunnelFault judge();
    void note_gone_rules(const std::set<std::string>& present);

    UniqueFd m_socket; // the kernel's change messages
    UniqueFd m_query;  // the questions of every look
    std::set<unsigned> m_tun_links_before;
    TunLink m_link;
    std::set<std::string> m_routes;
    std::set<unsigned> m_tables;
    std::map<std::string, RuleNote> m_rules;
    std::set<std::string> m_gone_rules;
    unsigned m_first_rule = 0; // rules before it are another program's
};

// Whether `link` exists in this namespace, is of kind tun, has its name and is up: a one-off
// look for a runtime that has no watch (an adopted one at the status sync).
bool tun_link_is_up(const TunLink& link);

// Whether a link of `link`'s index and name exists at all (up or not).
bool tun_link_exists(const TunLink& link);

// Where the kernel would send traffic of this namespace now, asked as traffic asks it when it
// leaves (`ip route get ADDRESS ipproto tcp dport 443`; the first address of each family also
// as TCP to port 80 and UDP to 443 and 53), with the caller's uid, for a few public addresses
// of each family spread over the address space: a bypass fault for the first that does not take
// `link`. A family that cannot leave at all (ENETUNREACH, or no such family in the kernel) while
// the link has no address of it carries nothing outside the tunnel either, and passes. A probe
// address in a LAN of the machine (an on-link subnet of an IPv4 /16 or IPv6 /48 or longer) is
// moved next to it, outside every LAN; a larger on-link subnet that takes one is a bypass. A
// route or rule for a single public prefix that no probe address falls in stays outside this
// look.
TunnelFault probe_tunnel_routes(const TunLink& link);

// An adopted tunnel's routing, as no client watched it: the link up, a route through it in the
// tunnel's own `table`, a policy rule into that table, and the probes through the link.
TunnelFault check_adopted_tunnel(const TunLink& link, unsigned table);

// Whether another tunnel holds what the client's sing-box is about to take: a link named
// `name`, routes in `table`, a rule into `table` outside the rule span from `rule_index`, or a
// rule in that span that leads to another table. The reason, or none when all is free. Rules in
// the span that lead to `table` or the main table alone are what a killed sing-box of the
// client leaves behind; its next start replaces them.
std::optional<std::string> tunnel_routing_in_use(std::string_view name, unsigned table, unsigned rule_index);

} // namespace tamri
