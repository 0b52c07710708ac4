#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/child_process.h"

// What carries the tunnel in this network namespace: sing-box's TUN link, the routes through
// it and the policy rules that send traffic to those routes. While any of them is gone, traffic
// leaves outside the tunnel (sing-box may still run and answer its control API), so the status
// must not say "connected". Watched through a netlink socket; every look is a fresh dump of the
// kernel's tables, so messages that the socket lost (ENOBUFS) cost nothing but a look. Linux only;
// one thread at a time per watch.
namespace tamri {

struct TunLink {
    unsigned index = 0;
    std::string name;

    bool operator==(const TunLink&) const = default;
};

// What a look found missing of a watched tunnel.
enum class TunnelLoss {
    none,
    link,    // the TUN link was removed, renamed or taken down
    routing, // a route through the link, or a policy rule that leads to one, was removed
};

// The status detail for a loss of `link`.
std::string tunnel_loss_detail(TunnelLoss loss, const TunLink& link);

class TunnelWatch {
public:
    // Subscribes to link, route and rule changes and notes the TUN links that exist now, so
    // that a link which appears later is told apart. None when netlink cannot be opened (the
    // reason in `error`).
    static std::unique_ptr<TunnelWatch> open(std::string& error);

    ~TunnelWatch() = default;
    TunnelWatch(const TunnelWatch&) = delete;
    TunnelWatch& operator=(const TunnelWatch&) = delete;

    // Readable when something changed (or messages were lost); for poll().
    int fd() const { return m_socket.get(); }

    // A TUN link that appeared since the watch was opened, and is up.
    std::optional<TunLink> appeared_tun_link();

    // From now on `link` is the tunnel: notes the routes through it and the policy rules that
    // lead to them, as they are now. Gives what is already missing (the link gone or down).
    TunnelLoss watch(const TunLink& link);

    // Empties the socket and looks again: what of the watched tunnel is missing now.
    TunnelLoss look();

    const TunLink& link() const { return m_link; }

private:
    explicit TunnelWatch(UniqueFd socket) : m_socket(std::move(socket)) {}
    void drain();

    UniqueFd m_socket;
    std::set<unsigned> m_tun_links_before;
    TunLink m_link;
    std::set<std::string> m_routes;
    std::set<std::string> m_rules;
};

// Whether `link` exists in this namespace, is of kind tun, has its name and is up: a one-off
// look for a runtime that has no watch (an adopted one at the status sync).
bool tun_link_is_up(const TunLink& link);

} // namespace tamri
