#include "runtime/linux/control_listener.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <expected>
#include <sstream>
#include <string>

#include "common/child_process.h"
#include "common/file_read.h"
#include "runtime/linux/local_runtime.h"
#include "runtime/linux/runtime_record.h"

namespace tamri {

namespace {

// An address in the sixteen-byte form; IPv4 as an IPv4-mapped IPv6 address, the form in which a
// dual-stack listener's sockets show an IPv4 connection.
using Address = std::array<std::uint8_t, 16>;

struct Endpoint {
    Address address{};
    unsigned port = 0;
    bool operator==(const Endpoint&) const = default;
};

// The state column of a socket in TIME_WAIT: only a remnant of a closed connection, shown
// with uid 0 whoever owned it.
constexpr unsigned k_state_time_wait = 0x06;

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

std::string read_table(const char* path) {
    return read_system_file(path, k_data_file_cap).value_or("");
}

// Socket states whose owner the kernel does not report: a closed connection's remnant, and a
// connection the server has not taken from its listener yet (its listener owns it).
constexpr std::uint8_t k_tcp_syn_recv = 3;
constexpr std::uint8_t k_tcp_time_wait = 6;
constexpr std::uint8_t k_tcp_new_syn_recv = 12;

bool is_mapped_ipv4(const Address& address) {
    return std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
           address[10] == 0xff && address[11] == 0xff;
}

// The uid and state of the TCP socket whose local end is `local` and remote end `remote`, or
// none when there is no such socket; an error when the kernel cannot be asked. A remote end
// of all zeros finds the listener on `local`.
struct SocketFound {
    unsigned uid = 0;
    std::uint8_t state = 0;
};

std::expected<std::optional<SocketFound>, int> ask_socket_diag(const Endpoint& local,
                                                               const Endpoint& remote) {
    const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) {
        return std::unexpected(errno);
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    inet_diag_req_v2& request = message.request;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(static_cast<std::uint16_t>(local.port));
    request.id.idiag_dport = htons(static_cast<std::uint16_t>(remote.port));
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const bool remote_unset =
        std::all_of(remote.address.begin(), remote.address.end(), [](std::uint8_t b) { return b == 0; });
    // An IPv4 connection, also one a dual-stack listener took, is found in the IPv4 hash.
    if (is_mapped_ipv4(local.address) && (remote_unset || is_mapped_ipv4(remote.address))) {
        request.sdiag_family = AF_INET;
        std::memcpy(request.id.idiag_src, local.address.data() + 12, 4);
        if (!remote_unset) {
            std::memcpy(request.id.idiag_dst, remote.address.data() + 12, 4);
        }
    } else {
        request.sdiag_family = AF_INET6;
        std::memcpy(request.id.idiag_src, local.address.data(), 16);
        std::memcpy(request.id.idiag_dst, remote.address.data(), 16);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0) {
        return std::unexpected(errno);
    }
    alignas(nlmsghdr) char buffer[8192];
    ssize_t got = -1;
    while ((got = ::recv(fd.get(), buffer, sizeof(buffer), 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
        return std::unexpected(errno);
    }
    std::size_t left = static_cast<std::size_t>(got);
    for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            if (error->error == -ENOENT) {
                return std::optional<SocketFound>();
            }
            return std::unexpected(-error->error);
        }
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            return std::optional<SocketFound>(SocketFound{found->idiag_uid, found->idiag_state});
        }
    }
    return std::unexpected(EPROTO);
}

// The launched or stored child of this client is still running.
bool own_runtime_running(BridgeState& state) {
    if (is_local_runtime_process_running(state)) {
        return true;
    }
    auto launching = state.vpn_launching_process.lock();
    if (launching.poisoned() || !*launching) {
        return false;
    }
    auto status = (*launching)->try_wait();
    return status && !*status;
}

} // namespace

std::optional<unsigned> server_socket_owner(std::string_view tcp_table, std::string_view tcp6_table,
                                            const ConnectionEnds& ends) {
    const auto local_ip = parse_ip(ends.local_ip);
    const auto remote_ip = parse_ip(ends.remote_ip);
    if (!local_ip || !remote_ip || ends.local_port <= 0 || ends.remote_port <= 0) {
        return std::nullopt;
    }
    // Seen from the server: its local end is our remote end.
    const Endpoint server{*remote_ip, static_cast<unsigned>(ends.remote_port)};
    const Endpoint client{*local_ip, static_cast<unsigned>(ends.local_port)};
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

std::optional<unsigned> connection_server_owner(const ConnectionEnds& ends) {
    const auto local_ip = parse_ip(ends.local_ip);
    const auto remote_ip = parse_ip(ends.remote_ip);
    if (!local_ip || !remote_ip || ends.local_port <= 0 || ends.remote_port <= 0) {
        return std::nullopt;
    }
    // Seen from the server: its local end is our remote end.
    const Endpoint server{*remote_ip, static_cast<unsigned>(ends.remote_port)};
    const Endpoint client{*local_ip, static_cast<unsigned>(ends.local_port)};
    auto found = ask_socket_diag(server, client);
    if (found && *found && ((*found)->state == k_tcp_syn_recv || (*found)->state == k_tcp_new_syn_recv)) {
        // Not taken from the listener yet: whoever listens there holds it.
        found = ask_socket_diag(server, Endpoint{});
    }
    if (found) {
        if (!*found || (*found)->state == k_tcp_time_wait) {
            return std::nullopt;
        }
        return (*found)->uid;
    }
    // The table is read a second time when the first read missed the socket: a connection that
    // the server has not accepted yet moves between the kernel's lists while the table is walked.
    std::optional<unsigned> owner;
    for (int attempt = 0; attempt < 2 && !owner; ++attempt) {
        owner = server_socket_owner(read_table("/proc/net/tcp"), read_table("/proc/net/tcp6"), ends);
    }
    return owner;
}

bool control_listener_is_trusted(const App& app, const ConnectionEnds& ends) {
    const std::optional<unsigned> owner = connection_server_owner(ends);
    if (!owner || *owner != ::geteuid()) {
        return false;
    }
    if (own_runtime_running(app.state)) {
        return true;
    }
    // Nothing of this client runs: only the sing-box that a record names (an earlier run's) may
    // hold the port. Without one, or once that process is gone, whatever holds it is another
    // program, however it answers.
    const auto record = read_runtime_record(app);
    if (!record) {
        return unrecorded_listener_trusted();
    }
    const auto own = own_runtime_paths(app);
    return own && runtime_record_matches_process(*record, *own);
}

namespace {
std::atomic<bool> g_unrecorded_listener_trusted{false};
} // namespace

bool unrecorded_listener_trusted() {
    return g_unrecorded_listener_trusted.load();
}

void trust_unrecorded_listener_for_testing(bool trusted) {
    g_unrecorded_listener_trusted.store(trusted);
}

} // namespace tamri
