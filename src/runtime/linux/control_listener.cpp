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

using socket_tables::Address;
using socket_tables::Endpoint;
using socket_tables::mapped_ipv4;
using socket_tables::parse_ip;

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

std::optional<unsigned> connection_server_owner(const ConnectionEnds& ends) {
    const auto view = socket_tables::server_view(ends);
    if (!view) {
        return std::nullopt;
    }
    const auto& [server, client] = *view;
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
