#include "runtime/socket_tables.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <sstream>
#include <string>

namespace tamri {

namespace socket_tables {

Address mapped_ipv4(const std::uint8_t* bytes) {
    Address address{};
    address[10] = 0xff;
    address[11] = 0xff;
    std::memcpy(address.data() + 12, bytes, 4);
    return address;
}

std::optional<Address> parse_ip(std::string_view text) {
    // A scope ("fe80::1%eth0") names the interface, not the address.
    const std::string ip(text.substr(0, text.find('%')));
    std::uint8_t bytes[16];
    if (::inet_pton(AF_INET, ip.c_str(), bytes) == 1) {
        return mapped_ipv4(bytes);
    }
    Address address{};
    if (::inet_pton(AF_INET6, ip.c_str(), address.data()) == 1) {
        return address;
    }
    return std::nullopt;
}

} // namespace socket_tables

namespace {

using socket_tables::Address;
using socket_tables::Endpoint;
using socket_tables::mapped_ipv4;
using socket_tables::parse_ip;

// The state column of a socket in TIME_WAIT: only a remnant of a closed connection, shown
// with uid 0 whoever owned it.
constexpr unsigned k_state_time_wait = 0x06;

std::optional<std::uint32_t> parse_hex(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit
// word of the address as the integer it holds in memory, so copying the parsed integer back
// into memory gives the address bytes in network order, whatever the byte order of the machine.
std::optional<Endpoint> parse_table_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view hex = text.substr(0, colon);
    const auto port = parse_hex(text.substr(colon + 1));
    if ((hex.size() != 8 && hex.size() != 32) || !port || *port > 0xffff) {
        return std::nullopt;
    }
    std::uint8_t bytes[16];
    for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
        const auto value = parse_hex(hex.substr(word * 8, 8));
        if (!value) {
            return std::nullopt;
        }
        std::memcpy(bytes + word * 4, &*value, 4);
    }
    Endpoint endpoint;
    if (hex.size() == 8) {
        endpoint.address = mapped_ipv4(bytes);
    } else {
        std::memcpy(endpoint.address.data(), bytes, 16);
    }
    endpoint.port = *port;
    return endpoint;
}

// Lines "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...", after
// one heading line.
std::optional<unsigned> owner_in_table(std::string_view table, const Endpoint& local,
                                       const Endpoint& remote) {
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local_text, remote_text, state_text, queues, timer, retransmits, uid_text;
        if (!(fields >> slot >> local_text >> remote_text >> state_text >> queues >> timer >> retransmits >>
              uid_text)) {
            continue;
        }
        const auto entry_local = parse_table_endpoint(local_text);
        const auto entry_remote = parse_table_endpoint(remote_text);
        const auto state = parse_hex(state_text);
        if (!entry_local || !entry_remote || !state || *entry_local != local || *entry_remote != remote ||
            *state == k_state_time_wait) {
            continue;
        }
        unsigned uid = 0;
        const auto [end, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
        if (ec == std::errc() && end == uid_text.data() + uid_text.size()) {
            return uid;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<socket_tables::ServerView> socket_tables::server_view(const ConnectionEnds& ends) {
    const auto local_ip = parse_ip(ends.local_ip);
    const auto remote_ip = parse_ip(ends.remote_ip);
    if (!local_ip || !remote_ip || ends.local_port <= 0 || ends.remote_port <= 0) {
        return std::nullopt;
    }
    // Seen from the server: its local end is our remote end.
    return ServerView{{*remote_ip, static_cast<unsigned>(ends.remote_port)},
                      {*local_ip, static_cast<unsigned>(ends.local_port)}};
}

std::optional<unsigned> server_socket_owner(std::string_view tcp_table, std::string_view tcp6_table,
                                            const ConnectionEnds& ends) {
    const auto view = socket_tables::server_view(ends);
    if (!view) {
        return std::nullopt;
    }
    const auto& [server, client] = *view;
    if (auto owner = owner_in_table(tcp_table, server, client)) {
        return owner;
    }
    return owner_in_table(tcp6_table, server, client);
}

std::optional<unsigned> listening_socket_owner(std::string_view tcp_table, std::string_view tcp6_table,
                                               const ConnectionEnds& ends) {
    const auto server_ip = parse_ip(ends.remote_ip);
    if (!server_ip || ends.remote_port <= 0) {
        return std::nullopt;
    }
    const auto port = static_cast<unsigned>(ends.remote_port);
    const std::uint8_t zero[4] = {};
    // A listener has no peer: the tables show it with an all-zero remote end.
    const Endpoint no_peer_v4{mapped_ipv4(zero), 0};
    const Endpoint no_peer_v6{Address{}, 0};
    for (const Endpoint& local :
         {Endpoint{*server_ip, port}, Endpoint{no_peer_v4.address, port}, Endpoint{Address{}, port}}) {
        if (auto owner = owner_in_table(tcp_table, local, no_peer_v4)) {
            return owner;
        }
        if (auto owner = owner_in_table(tcp6_table, local, no_peer_v6)) {
            return owner;
        }
    }
    return std::nullopt;
}

} // namespace tamri
