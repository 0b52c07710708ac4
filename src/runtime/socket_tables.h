#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/http_client.h"

// The kernel's TCP socket tables as text (the form of /proc/net/tcp and tcp6): who owns the
// socket on either end of a connection. Pure parsing, no file read: the platform that has
// such tables reads them (the Linux runtime; off macOS, the macOS runtime's stand-in for its
// kernel's control-block list). Any thread.
namespace tamri {

namespace socket_tables {

// An address in the sixteen-byte form; IPv4 as an IPv4-mapped IPv6 address, the form in which a
// dual-stack listener's sockets show an IPv4 connection.
using Address = std::array<std::uint8_t, 16>;

struct Endpoint {
    Address address{};
    unsigned port = 0;
    bool operator==(const Endpoint&) const = default;
};

Address mapped_ipv4(const std::uint8_t* bytes);
std::optional<Address> parse_ip(std::string_view text);

// A connection as its server sees it: the server's end (the connection's remote end) and the
// client's. None when an address does not parse or a port is not above 0.
struct ServerView {
    Endpoint server;
    Endpoint client;
};
std::optional<ServerView> server_view(const ConnectionEnds& ends);

} // namespace socket_tables

// The uid that owns the server side of the connection `ends` (the socket whose local end is
// the connection's remote end and the other way round), read from the two tables' texts. None
// when neither table holds it, or only as a closed connection (a socket in TIME_WAIT carries
// no owner).
std::optional<unsigned> server_socket_owner(std::string_view tcp_table, std::string_view tcp6_table,
                                            const ConnectionEnds& ends);

// The uid that owns the listening socket a connection `ends` reached: the one bound to the
// connection's remote address and port, else to the wildcard address and that port. Unlike
// the connection's own server side, which shows as root's until the server accepts it, a
// listener always shows its owner. None when the tables hold no such listener.
std::optional<unsigned> listening_socket_owner(std::string_view tcp_table, std::string_view tcp6_table,
                                               const ConnectionEnds& ends);

} // namespace tamri
