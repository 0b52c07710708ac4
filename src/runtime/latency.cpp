/*
 * Measures node latency in one of two modes and checks uploaded latency results. test_node_latency
 * reads the mode and node map through load_latency_inputs. In connect mode it needs an active
 * runtime, and each node id is an outbound tag whose delay sing-box's control API measures in
 * test_outbound_delay. Otherwise the node's server is timed directly by a TCP connect, through
 * resolve_tcp_test_target and measure_tcp_latency. run_in_latency_batches runs the measurements in
 * bounded concurrent rounds. The inputs are kept in one process-wide cache, guarded by a mutex and
 * keyed by the store read key, so repeated calls skip reading the store.
 */
#include "runtime/latency.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <mutex>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account/login_data.h"
#include "account/login_state.h"
#include "account/settings.h"
#include "account/store_file.h"
#include "account/store_read_key.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/tasks.h"
#include "common/text.h"
#include "common/url.h"
#include "common/value_helpers.h"
#include "lib/kernel/payload.h"
#include "runtime/control_api.h"
#include "runtime/runtime_operation.h"
#include "singbox/outbounds.h"

namespace tamri {

namespace {

// latencyMs is null when no measurement came back, so an unknown or failed node differs from a
// timed one.
json latency_entry(const std::string& id, std::optional<std::uint64_t> latency_ms) {
    return json{{"latencyMs", latency_ms ? json(*latency_ms) : json(nullptr)}, {"nodeId", id}};
}

// A port from 1 to 65535: a JSON integer, or text that is (after trimming) an optional "+"
// and decimal digits.
std::optional<std::uint16_t> tcp_port_of(const json* value) {
    std::int64_t port = 0;
    if (value == nullptr) {
        return std::nullopt;
    }
    // An integer that json_as_int64 cannot give as int64 yields no port.
    if (value->is_number_integer()) {
        auto number = json_as_int64(*value);
        if (!number) {
            return std::nullopt;
        }
        port = *number;
    } else if (value->is_string()) {
        // " +443 " trims to "+443" and gives 443, while "-1", "4 43" and "" fail the digit check.
        std::string text = trim_ws(value->get<std::string>());
        std::string_view digits = text;
        if (digits.starts_with('+')) {
            digits.remove_prefix(1);
        }
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        // A digit run too long for int64 sets an error here and gives no port, so it never wraps
        // into range.
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (error != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // 0 and 70000 are rejected here.
    if (port < 1 || port > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

// Waits for a non-blocking connect to finish, at most `timeout_ms` in all.
bool finish_connect(int fd, std::uint64_t timeout_ms) {
    // The deadline is fixed once, so a poll retried after EINTR only waits for the time that is
    // left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond left truncates to 0 and ends the wait, instead of calling
        // poll with a zero timeout.
        if (left.count() <= 0) {
            return false;
        }
        pollfd watched{fd, POLLOUT, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // 0 means the time ran out; a negative value other than EINTR is a poll failure.
        if (ready <= 0) {
            return false;
        }
        // POLLOUT only says that the attempt ended; SO_ERROR tells whether it succeeded, for
        // example a refused connection shows here.
        int error = 0;
        socklen_t length = sizeof error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
}

std::optional<std::uint64_t> measure_node_over_tcp(const json& node) {
    const auto target = resolve_tcp_test_target(node);
    if (!target) {
        return std::nullopt;
    }
    // The time includes name resolution, as a user's own connection would.
    const auto started = std::chrono::steady_clock::now();
    // Any exception while resolving or connecting counts as no measurement.
    try {
        auto connection = measure_tcp_latency(target->host, target->port, k_tcp_connect_timeout_ms);
        if (!connection) {
            return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // A connect that finished within the first millisecond reads 0 ms and is reported as 1, so a
    // reached node never shows 0.
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(elapsed.count()));
}

} // namespace

// Takes the host from "address" and the port from "client_port", unless the type names a UDP-only
// protocol. The type is matched trimmed and lower-cased, and an unknown type is treated like a TCP
// one.
std::optional<TcpTestTarget> resolve_tcp_test_target(const json& node) {
    const json* address = json_member(node, "address");
    if (address == nullptr || !address->is_string()) {
        return std::nullopt;
    }
    std::string host = trim_ws(address->get<std::string>());
    // "[ ::1 ]" becomes "::1", the form getaddrinfo accepts, while "[]" becomes empty and gives no
    // target.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = trim_ws(std::string_view(host).substr(1, host.size() - 2));
    }
    if (host.empty()) {
        return std::nullopt;
    }
    const json* type = json_member(node, "type");
    const NodeProtocol* protocol = type != nullptr && type->is_string()
                                       ? find_node_protocol(ascii_lower(trim_ws(type->get<std::string>())))
                                       : nullptr;
    // A UDP-only protocol is tested on the fixed k_udp_only_node_tcp_test_port, and its
    // client_port is never read, so a missing or bad one does not fail it.
    if (protocol != nullptr && protocol->udp_only) {
        return TcpTestTarget{std::move(host), k_udp_only_node_tcp_test_port};
    }
    const auto port = tcp_port_of(json_member(node, "client_port"));
    if (!port) {
        return std::nullopt;
    }
    return TcpTestTarget{std::move(host), *port};
}

// Name resolution blocks and is not bounded by timeout_ms; only the connect is.
std::optional<TcpConnection> measure_tcp_latency(const std::string& host, std::uint16_t port,
                                                 std::uint64_t timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is always decimal digits, so AI_NUMERICSERV skips a service-name lookup.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    // The list is freed on every return below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    // Only the first address: the test measures the server the node names, not a fallback.
    const addrinfo& first = *addresses;
    // Non-blocking, so connect returns at once and finish_connect bounds the wait; CLOEXEC keeps
    // the descriptor out of child processes.
    UniqueFd socket(
        ::socket(first.ai_family, first.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, first.ai_protocol));
    if (!socket.valid()) {
        return std::nullopt;
    }
    // The descriptor number is taken before the socket handle is moved into the connection.
    const int fd = socket.get();
    TcpConnection connection(std::move(socket));
    // A connect can complete immediately, as it can on loopback.
    if (::connect(fd, first.ai_addr, first.ai_addrlen) == 0) {
        return connection;
    }
    // Any other errno, for example ENETUNREACH, fails at once without waiting.
    if (errno != EINPROGRESS || !finish_connect(fd, timeout_ms)) {
        return std::nullopt;
    }
    return connection;
}

std::optional<std::uint64_t> test_outbound_delay(const App& app, const std::shared_ptr<HttpClient>& http,
                                                 std::string_view tag) {
    const std::string trimmed = trim_ws(tag);
    // Without a probe URL built in, nothing is asked of sing-box, so no test reaches outside.
    // sing-box replaces a plain-http probe URL with its own default, a host outside the build's
    // choice, so only an https one is used.
    const std::string& probe_url = app.settings.latency_probe_url;
    const auto probe = parse_absolute_url(probe_url);
    // An empty tag, a probe URL that is unparsable or not https, or a missing client ends the test
    // before anything is sent.
    if (trimmed.empty() || !probe || probe->scheme != "https" || !http) {
        return std::nullopt;
    }
    // The tag is a path segment: sing-box decodes "%20" there, never "+".
    const std::string url = control_endpoint(app) + "/proxies/" + percent_encode_path_segment(trimmed) +
                            "/delay?timeout=" + std::to_string(k_singbox_delay_test_timeout_ms) +
                            "&url=" + form_urlencode(probe_url);
    // The URL already holds the control endpoint, so it is passed as absolute and not prefixed
    // again.
    auto reply = fetch_control_endpoint(app, http, "GET", url, ControlTarget::absolute_url, std::nullopt,
                                        k_control_delay_timeout_ms);
    // Any status outside 200-299, including sing-box's reply for a failed test, means no delay.
    if (!reply || reply->status < 200 || reply->status > 299) {
        return std::nullopt;
    }
    const auto body = parse_json(reply->body);
    if (!body) {
        return std::nullopt;
    }
    // The keys are tried in order and the first value of at least 1 wins: {"delay":0,"latency":42}
    // gives 42.
    for (const char* key : {"delay", "latency", "value"}) {
        const auto delay = to_non_negative_u64(json_member(*body, key));
        if (delay && *delay >= 1) {
            return delay;
        }
    }
    return std::nullopt;
}

// Starts at most k_latency_batch_size tasks at a time and waits for a whole batch before starting
// the next. Results keep the order of ids, but a task that threw is logged and left out, so
// results may be shorter than ids. `measure` is captured by reference, which relies on every
// future being read before the function returns.
std::vector<json> run_in_latency_batches(const std::vector<std::string>& ids,
                                         const std::function<json(const std::string&)>& measure) {
    std::vector<json> results;
    results.reserve(ids.size());
    for (std::size_t first = 0; first < ids.size(); first += k_latency_batch_size) {
        const std::size_t end = std::min(ids.size(), first + k_latency_batch_size);
        std::vector<std::future<json>> batch;
        for (std::size_t i = first; i < end; ++i) {
            // The promise is shared, so it lives until both the task and this loop are done with
            // it.
            auto promise = std::make_shared<std::promise<json>>();
            batch.push_back(promise->get_future());
            spawn_task("node latency", [promise, id = ids[i], &measure] {
                try {
                    promise->set_value(measure(id));
                } catch (...) {
                    // The exception is passed to the future, where get() rethrows it and the loop
                    // below logs it.
                    promise->set_exception(std::current_exception());
                }
            });
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            try {
                results.push_back(batch[i].get());
            } catch (const std::exception& error) {
                core_logger()->warn("[vpn] Latency test of node {} ended abnormally: {}",
                                    single_line(ids[first + i]), single_line(error.what()));
            } catch (...) {
                core_logger()->warn("[vpn] Latency test of node {} ended abnormally",
                                    single_line(ids[first + i]));
            }
        }
    }
    return results;
}

namespace {

using NodeMap = std::map<std::string, AccountNode>;

// What a test needs of the store: the mode and the node map of the cached login.
struct LatencyInputs {
    LatencyTestMode mode = LatencyTestMode::connect;
    // A shared const map lets the cache hand out the same map without copying it, while concurrent
    // measure tasks only read it.
    std::shared_ptr<const NodeMap> nodes;
};

// What the inputs were read from.
using LatencyInputsKey = StoreReadKey;

struct LatencyInputsCache {
    std::mutex mutex;
    std::optional<std::pair<LatencyInputsKey, LatencyInputs>> kept; // guarded by mutex
};

LatencyInputsCache& latency_inputs_cache() {
    static LatencyInputsCache cache;
    return cache;
}

// The page tests a plan in calls of a few nodes each: the settings, the login cache and the
// node map are read once and kept until the store or the password changes, so that each call
// costs only its measurements. The password itself is asked once per call: another process may
// have removed it from the keyring, which nothing in the key shows. Failures are never kept.
Result<LatencyInputs> load_latency_inputs(const App& app) {
    // The key is worked out before the lock is taken, and the keyring query below also runs
    // without it.
    const LatencyInputsKey key = store_read_key(app);
    LatencyInputsCache& cache = latency_inputs_cache();
    std::optional<LatencyInputs> kept;
    {
        std::lock_guard guard(cache.mutex);
        // A copy is taken under the lock, so the entry can be replaced while this call uses it.
        if (cache.kept && cache.kept->first == key) {
            kept = cache.kept->second;
        }
    }
    if (kept) {
        // A failure to read the password is returned as it is and keeps the cache; only a
        // readable, absent password counts as signed out.
        if (TRY(get_login_password(app))) {
            return *kept;
        }
        // Signed out elsewhere: the login cache goes as a read without the password drops it.
        {
            std::lock_guard guard(cache.mutex);
            // The entry is dropped before the login cache is cleared, so a later call reads the
            // store afresh.
            cache.kept.reset();
        }
        TRY(clear_login_cache(app));
        return fail(app_error("AUTH_REAUTH_REQUIRED", "Please login again to continue"));
    }
    auto settings = TRY(load_settings(app));
    auto login = TRY(load_login_cache_raw(app));
    // A missing login cache gives a re-login error, and nothing is cached.
    if (!login) {
        return fail(app_error("AUTH_REAUTH_REQUIRED", "Please login again to continue"));
    }
    LatencyInputs inputs{settings.latency_test_mode, std::make_shared<const NodeMap>(build_node_map(*login))};
    std::lock_guard guard(cache.mutex);
    // If two calls miss at once, both read the store and the later one replaces the entry.
    cache.kept.emplace(key, inputs);
    return inputs;
}

} // namespace

Result<json> test_node_latency(App& app, const json& payload, const std::shared_ptr<HttpClient>& http) {
    const LatencyInputs inputs = TRY(load_latency_inputs(app));
    const LatencyTestMode mode = inputs.mode;
    const std::vector<std::string> ids = normalize_node_ids(payload_field(payload, "nodeIds"));
    // The result of the sync is ignored; only the flag it leaves decides.
    if (mode == LatencyTestMode::connect && !app.state.runtime_active.load()) {
        // sing-box may run without the stored status knowing it yet; one sync decides.
        (void)sync_vpn_runtime_status(app, http);
        if (!app.state.runtime_active.load()) {
            return fail(
                app_error("LATENCY_CONNECT_REQUIRES_VPN", "Connect latency test requires VPN connection"));
        }
    }
    // The reference stays valid because `inputs` holds the map's shared pointer until the batches
    // finish.
    const NodeMap& nodes = *inputs.nodes;
    const auto results = run_in_latency_batches(ids, [&](const std::string& id) {
        const auto found = nodes.find(id);
        // An id missing from the map gets a null entry, not an error.
        if (found == nodes.end()) {
            return latency_entry(id, std::nullopt);
        }
        if (mode == LatencyTestMode::connect) {
            // In connect mode the node id is used as the outbound tag; the map lookup only
            // confirms that the node exists.
            return latency_entry(id, test_outbound_delay(app, http, id));
        }
        const AccountNode node = found->second;
        return latency_entry(id, measure_node_over_tcp(node));
    });
    return json{{"mode", to_text(mode)}, {"results", results}};
}

VoidResult validate_latency_upload(const json& payload) {
    const auto invalid = [](const char* message) {
        return fail(app_error("VALIDATION_ERROR", message));
    };
    if (!payload.is_object()) {
        return invalid("payload is required");
    }
    // Unsigned is checked first, because a large unsigned value read as int64 would turn negative.
    // 1.5 passes, while 0, -3, true and "5" fail.
    const auto positive = [](const json& v) {
        if (v.is_number_unsigned()) {
            return v.get<std::uint64_t>() > 0;
        }
        if (v.is_number_integer()) {
            return v.get<std::int64_t>() > 0;
        }
        return v.is_number_float() && v.get<double>() > 0;
    };
    const json* tested_at = json_member(payload, "tested_at");
    if (tested_at == nullptr || !positive(*tested_at)) {
        return invalid("tested_at must be a positive number");
    }
    const json* latencies = json_member(payload, "latencies");
    if (latencies == nullptr || !latencies->is_object()) {
        return invalid("latencies must be an object");
    }
    // The first blank key, or a value that is neither null nor positive, ends the check with that
    // error.
    for (const auto& [key, value] : latencies->items()) {
        if (is_blank(key)) {
            return invalid("latencies cannot contain empty node ids");
        }
        if (!value.is_null() && !positive(value)) {
            return invalid("latencies values must be positive numbers or null");
        }
    }
    return {};
}

} // namespace tamri
