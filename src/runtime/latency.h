#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/unique_fd.h"
#include "lib/kernel/app.h"

// The node list's latency test ("nodeLatency:test"): each node's delay measured through the
// running sing-box ("connect": its delay test of the node's outbound) or by a plain TCP connect
// to the node's server ("tcp"), as the stored setting says. Nodes are measured a few at a time
// on task threads of their own; nothing here holds a lock while it waits. Every function
// blocks its caller: call them on a task thread, never on the GUI thread.
namespace tamri {

inline constexpr std::size_t k_latency_batch_size = 5;
// The "timeout" that sing-box's delay test gets; the HTTP request itself waits
// k_control_delay_timeout_ms, a little longer, so that sing-box answers first.
inline constexpr std::uint64_t k_singbox_delay_test_timeout_ms = 8000;
inline constexpr std::uint64_t k_tcp_connect_timeout_ms = 5000;
// Nodes of a protocol that serves over UDP only (Hysteria2) accept no TCP connect on their
// node port; the test reaches the same host on this port instead.
inline constexpr std::uint16_t k_udp_only_node_tcp_test_port = 22;

// {"mode": "connect" or "tcp", "results": [{"latencyMs": integer >= 1 or null, "nodeId"}]} for
// the payload's "nodeIds" (trimmed, without blanks and duplicates, in ascending byte order).
// Fails on a settings or login-cache read error, without a login cache
// ("AUTH_REAUTH_REQUIRED"), and in "connect" mode when the runtime is not active after one
// status sync ("LATENCY_CONNECT_REQUIRES_VPN"). A node that cannot be measured is null.
Result<json> test_node_latency(App& app, const json& payload, const std::shared_ptr<HttpClient>& http);

// Runs `measure` once per id, at most k_latency_batch_size at a time, each on a task thread
// of its own: a batch's tasks start in order and are awaited in order, and the next batch
// starts only when the whole batch has ended. The entries keep the order of `ids`; a task that
// throws adds none.
std::vector<json> run_in_latency_batches(const std::vector<std::string>& ids,
                                         const std::function<json(const std::string&)>& measure);

// sing-box's delay test of the outbound tagged `tag` towards the build's latency probe URL, in
// whole milliseconds (at least 1); none when the tag is blank, no probe URL is built in, the
// request fails or the reply holds no delay.
std::optional<std::uint64_t> test_outbound_delay(const App& app, const std::shared_ptr<HttpClient>& http,
                                                 std::string_view tag);

struct TcpTestTarget {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const TcpTestTarget&) const = default;
};

// Where the "tcp" mode connects for a node: its "address" (brackets of an IPv6 literal
// removed) and its "client_port" (1-65535, a number or decimal text), or port 22 for a node
// of a UDP-only protocol. None when either is missing or unusable. Pure.
std::optional<TcpTestTarget> resolve_tcp_test_target(const json& node);

// An open TCP connection; closed when the object goes.
class TcpConnection {
public:
    explicit TcpConnection(UniqueFd fd) : m_fd(std::move(fd)) {}
    TcpConnection(TcpConnection&&) noexcept = default;
    TcpConnection& operator=(TcpConnection&&) = delete;

private:
    UniqueFd m_fd;
};

// Resolves host and port with the system resolver and connects to the first address within
// `timeout_ms`; none when nothing resolves or the connect fails or times out.
std::optional<TcpConnection> measure_tcp_latency(const std::string& host, std::uint16_t port,
                                                 std::uint64_t timeout_ms);

// Checks a "nodeLatency:uploadResults" payload; a "VALIDATION_ERROR" without details.
VoidResult validate_latency_upload(const json& payload);

} // namespace tamri
