/*
 * Checks that the owner of the server side of a loopback TCP connection, read from the kernel's
 * /proc/net/tcp and tcp6 tables, matches the kernel's own look-up, and that control requests reach
 * only the sing-box this client has recorded. Real connections are built over IPv4, IPv6 and
 * dual-stack listeners. Then one test app meets a stub listener whose runtime record names an
 * ended process. Another adopts a sing-box left behind by a helper that crashed. Last, setpriv
 * runs the client and a listener as two different unprivileged users, and the listener must report
 * that every connection carried zero bytes.
 */
#include "runtime/linux/control_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <thread>

#include "account/login_state.h"
#include "common/child_process.h"
#include "common/json_util.h"
#include "common/tasks.h"
#include "fixtures/control_api_stub.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_app.h"
#include "fixtures/tun_links.h"
#include "runtime/control_api.h"
#include "runtime/linux/linux_platform.h"
#include "runtime/linux/runtime_record.h"
#include "runtime/runtime_operation.h"
#include "singbox/runtime_layout.h"

namespace tamri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One secret, given to the stub, to the sing-box configurations and to the client's environment,
// so the client's requests would be accepted wherever they land.
constexpr const char* k_secret = "listener-test-secret";

// ---- The kernel's socket tables, read for real sockets ------------------------------------

std::string read_text(const char* path) {
    // A path that cannot be opened leaves the stream failed, and the function gives an empty
    // string.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The owner as the tables show it, checked against the kernel's answer by look-up: the two
// ways must agree in every case.
std::optional<unsigned> owner_now(const ConnectionEnds& ends) {
    // Both tables are read on every call, because the server's socket can sit in either one. A
    // dual-stack listener's IPv4 peer is listed in tcp6.
    const auto from_tables =
        server_socket_owner(read_text("/proc/net/tcp"), read_text("/proc/net/tcp6"), ends);
    // A disagreement fails the test, but the tables' answer is still returned, so callers can also
    // check its value.
    EXPECT_EQ(from_tables, connection_server_owner(ends))
        << ends.local_ip << ":" << ends.local_port << " to " << ends.remote_ip << ":" << ends.remote_port;
    return from_tables;
}

// Any family other than AF_INET is read as IPv6. The port is converted from network to host order.
std::pair<std::string, int> endpoint_text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
        return {text, ntohs(in.sin_port)};
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
    return {text, ntohs(in6.sin6_port)};
}

// A listener, a client connected to it and, once accepted, the server's side.
struct Connection {
    UniqueFd listener;
    UniqueFd client;
    UniqueFd server;
    ConnectionEnds ends;
};

enum class ListenOn { ipv4_loopback, ipv6_loopback, dual_stack_any };

// Builds a connected pair on loopback. The listener binds port 0, so the kernel chooses a free
// port, which is read back before the client connects.
Connection connect_pair(ListenOn where, int client_family, bool accept_it) {
    Connection c;
    const bool v6 = where != ListenOn::ipv4_loopback;
    c.listener = UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage bound{};
    // Set in each branch to the size of the address actually filled in; bind and getsockname use
    // it.
    socklen_t length = 0;
    if (v6) {
        // Zero turns off V6ONLY, so the IPv6 listener bound to the any address also accepts the
        // IPv4 client of the dual-stack case.
        const int v6only = where == ListenOn::ipv6_loopback ? 1 : 0;
        ::setsockopt(c.listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
        auto& in6 = reinterpret_cast<sockaddr_in6&>(bound);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = where == ListenOn::ipv6_loopback ? in6addr_loopback : in6addr_any;
        length = sizeof(in6);
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(bound);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(in);
    }
    EXPECT_EQ(0, ::bind(c.listener.get(), reinterpret_cast<sockaddr*>(&bound), length));
    EXPECT_EQ(0, ::listen(c.listener.get(), 4));
    EXPECT_EQ(0, ::getsockname(c.listener.get(), reinterpret_cast<sockaddr*>(&bound), &length));
    const int port = endpoint_text(bound).second;

    // The client's family is chosen apart from the listener's, so an IPv4 client can reach the
    // dual-stack IPv6 listener.
    c.client = UniqueFd(::socket(client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage target{};
    if (client_family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(target);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(in);
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(target);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(in6);
    }
    EXPECT_EQ(0, ::connect(c.client.get(), reinterpret_cast<sockaddr*>(&target), length));
    // The ends are taken from the client's side: local is the client's address and port, remote is
    // the listener's.
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t local_length = sizeof(local);
    socklen_t remote_length = sizeof(remote);
    ::getsockname(c.client.get(), reinterpret_cast<sockaddr*>(&local), &local_length);
    ::getpeername(c.client.get(), reinterpret_cast<sockaddr*>(&remote), &remote_length);
    const auto [local_ip, local_port] = endpoint_text(local);
    const auto [remote_ip, remote_port] = endpoint_text(remote);
    c.ends = ConnectionEnds{local_ip, local_port, remote_ip, remote_port};
    // Without accept4 the connection waits in the listen queue; the "not accepted yet" case checks
    // that the owner is found even then.
    if (accept_it) {
        c.server = UniqueFd(::accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    return c;
}

TEST(ControlListenerTest, TheServerSideOfAConnectionIsFoundInTheKernelTables) {
    const struct {
        const char* name;
        ListenOn where;
        int client_family;
        bool accepted;
    } cases[] = {
        {"IPv4 on loopback", ListenOn::ipv4_loopback, AF_INET, true},
        {"IPv4, not accepted yet", ListenOn::ipv4_loopback, AF_INET, false},
        {"IPv6 on loopback", ListenOn::ipv6_loopback, AF_INET6, true},
        {"IPv4 through a dual-stack listener", ListenOn::dual_stack_any, AF_INET, true},
    };
    // The test process made every listener, so each case expects this process's effective uid.
    for (const auto& c : cases) {
        const Connection connection = connect_pair(c.where, c.client_family, c.accepted);
        EXPECT_EQ(std::optional<unsigned>(::geteuid()), owner_now(connection.ends)) << c.name;
    }

    // A connection the server has closed: its socket in TIME_WAIT names no owner, so nothing
    // trusts it.
    Connection closed = connect_pair(ListenOn::ipv4_loopback, AF_INET, true);
    // The server closes first, so its side of the connection is the one left in TIME_WAIT.
    closed.server.reset();
    char byte = 0;
    // A read of 0 bytes shows that the server's FIN arrived before the client closes.
    EXPECT_EQ(0, ::read(closed.client.get(), &byte, 1)) << "the server's end of stream";
    closed.client.reset();
    // Gives the kernel time to move both sockets to their closing states before the tables are
    // read.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(owner_now(closed.ends).has_value());

    // Nothing on that port at all, and ends that are not addresses.
    ConnectionEnds nowhere = closed.ends;
    // A port taken from free_loopback_port has no socket, so neither way of looking finds a match.
    nowhere.remote_port = test::free_loopback_port();
    EXPECT_FALSE(owner_now(nowhere).has_value());
    // "localhost" is a name, not a numeric address, so these ends match no table entry.
    EXPECT_FALSE(owner_now(ConnectionEnds{"localhost", 1, "127.0.0.1", 2}).has_value());
}

// ---- Control requests of this client ------------------------------------------------------

fs::path record_path(const App& app) {
    return app.paths.data_dir / "sing-box" / "runtime-process.json";
}

// The record names a binary and a configuration that this test never starts, and the current uid.
// Only pid and start time vary.
void write_record(const App& app, unsigned pid, std::uint64_t start_time) {
    fs::create_directories(record_path(app).parent_path());
    test::write_file(record_path(app), dump_pretty(json{{"binaryPath", "/opt/sing-box"},
                                                        {"configPath", "/opt/config.json"},
                                                        {"pid", pid},
                                                        {"startTime", start_time},
                                                        {"uid", ::getuid()}}));
}

// A listener of this user that is not the sing-box a record names: no request reaches it,
// and the start decision fails naming the port without touching the status.
TEST(ControlListenerTest, AListenerThatIsNotTheRecordedRuntimeGetsNothing) {
    test::TestApp t;
    test::ControlApiStub stub;
    const auto env = stub.client_environment(k_secret);
    const auto http = t.state.http_client;
    // With no record at all, this user's stub counts as this client's listener.
    ASSERT_EQ(ControlApiProbe::reachable, probe_control_api(t.app, http))
        << "no record: this user's listener";
    // The number of requests seen so far. It is compared at the end to prove that nothing more
    // reached the stub.
    const std::size_t seen = stub.requests().size();

    // /bin/true is run and waited for, so gone_pid names a process that has ended. A record with
    // that pid and start time 1 matches nothing that runs.
    auto gone = ChildProcess::spawn(SpawnRequest{"/bin/true", {}, std::nullopt});
    ASSERT_TRUE(gone);
    const unsigned gone_pid = (*gone)->pid();
    ASSERT_TRUE((*gone)->wait());
    write_record(t.app, gone_pid, 1);

    EXPECT_EQ(ControlApiProbe::foreign_listener, probe_control_api(t.app, http));
    // The PUT is refused before it is sent; the reason in the details says the listener is not
    // this client's sing-box.
    auto put = fetch_control_endpoint(t.app, http, "PUT", "/proxies/selectorMain", ControlTarget::path,
                                      json{{"name", "direct"}}, k_control_selector_timeout_ms);
    ASSERT_FALSE(put);
    EXPECT_EQ("SINGBOX_CONTROL_UNREACHABLE", put.error().code);
    EXPECT_NE(std::string::npos, put.error().details->value("reason", "").find("not this client's sing-box"));

    // A stored login with one package, for the start and toggle operations to read before they
    // look at the port.
    ASSERT_TRUE(persist_login_state(t.app, "password", json{{"packages", json::array({json{{"sid", 1}}})}}));
    LinuxRuntimePlatform platform;
    const std::string address = "127.0.0.1:" + std::to_string(stub.port());
    // Start and toggle each fail the same way: the message and the details both name the stub's
    // address and port.
    for (const VpnRuntimeOperation& operation :
         {VpnRuntimeOperation{StartOperation{"n1"}}, VpnRuntimeOperation{ToggleOperation{"n1"}}}) {
        auto started = run_vpn_runtime_operation(platform, t.app, http, operation);
        ASSERT_FALSE(started);
        EXPECT_EQ("VPN_START_FAILED", started.error().code);
        EXPECT_EQ("Another program holds the sing-box control port " + address, started.error().message);
        EXPECT_EQ((json{{"address", address}, {"port", stub.port()}}),
                  started.error().details.value_or(json()));
    }
    // The failed operations emitted no VPN status at all.
    EXPECT_EQ(std::vector<std::string>{}, t.events.vpn_statuses()) << "the status moved";
    // A runtime believed up whose port a stranger now holds is not running.
    t.state.runtime_active.store(true);
    auto synced = sync_vpn_runtime_status(t.app, http);
    ASSERT_TRUE(synced);
    EXPECT_EQ("disconnected", (*synced)["state"]);
    EXPECT_FALSE(t.state.runtime_active.load());
    EXPECT_EQ(seen, stub.requests().size()) << "a request reached the listener";
    // Lets background tasks finish before the test app and the stub are destroyed.
    wait_for_tasks(5s);
}

// A sing-box left behind by a crashed client, named by its record, is this client's own: its
// control API is reachable. It runs its TUN in a network namespace of the test's own.
TEST(ControlListenerTest, TheRecordedRuntimeOfAnEarlierRunIsReachable) {
    TAMRI_REQUIRE_ROOT("the runtime's TUN runs in a network namespace of the test's own");
    TAMRI_REQUIRE_SINGBOX(singbox);
    TAMRI_REQUIRE_OWN_NETNS();
    test::TestApp t;
    // The client finds the control API through these variables, and the config's clash_api names
    // the same address and secret, so sing-box listens where the client looks.
    const int port = test::free_loopback_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    test::ScopedEnv address_env("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", address.c_str());
    test::ScopedEnv secret_env("SINGBOX_CLASH_API_SECRET", k_secret);
    test::ScopedEnv url_env("SINGBOX_CLASH_API_URL", nullptr);
    const fs::path config = t.app.paths.data_dir / "sing-box" / "config.json";
    fs::create_directories(config.parent_path());
    test::write_file(
        config,
        dump_pretty(json{
            {"log", {{"disabled", true}}},
            {"inbounds", json::array({test::own_tun_inbound()})},
            {"outbounds", json::array({json{{"type", "direct"}, {"tag", "direct"}}})},
            {"experimental", {{"clash_api", {{"external_controller", address}, {"secret", k_secret}}}}}}));
    // The record must name the client's own executable to be trusted: a link to the real one.
    const fs::path binary = *runtime_binary_path(t.app, k_platform_key_linux_x64);
    fs::create_directories(binary.parent_path());
    fs::create_symlink(singbox, binary);
    // The helper's "start" mode starts the runtime and prints "started <pid>" on its standard
    // output, which is piped here; its errors go to the test's own stream.
    auto crashed = ChildProcess::spawn(
        SpawnRequest{TAMRI_RUNTIME_TEST_HELPER,
                     {"start", t.app.paths.data_dir.string(), binary.string(), config.string()},
                     std::nullopt,
                     ChildOutput::pipe,
                     ChildOutput::inherit});
    ASSERT_TRUE(crashed);
    UniqueFd out = (*crashed)->take_stdout();
    std::string line;
    char c = 0;
    // Reads one byte at a time up to the first newline or end of stream. A helper that fails
    // leaves a line that does not start with "started ".
    while (::read(out.get(), &c, 1) == 1 && c != '\n') {
        line += c;
    }
    // The sing-box outlives the helper; it is ended here whatever happens below.
    struct EndsTheOrphan {
        const App& app;
        ~EndsTheOrphan() {
            if (auto orphan = adopt_recorded_runtime(app)) {
                (void)orphan->kill();
                (void)orphan->wait();
            }
        }
    } ends_the_orphan{t.app};
    // Only the helper is ended; the sing-box it started keeps running as an orphan.
    end_child_process(**crashed);
    ASSERT_TRUE(line.starts_with("started ")) << line;
    // The runtime's TUN link must be up in this namespace before the probes count for anything.
    const auto links = test::tun_links_here();
    ASSERT_TRUE(links) << links.error();
    EXPECT_FALSE(links->empty()) << "the started runtime has no TUN link";

    ASSERT_TRUE(read_runtime_record(t.app));
    EXPECT_EQ(ControlApiProbe::reachable, probe_control_api(t.app, t.state.http_client));
    // Adopted through its record, the orphan is killed and reaped; after that nothing answers on
    // its port.
    auto orphan = adopt_recorded_runtime(t.app);
    ASSERT_TRUE(orphan);
    ASSERT_FALSE(orphan->kill());
    (void)orphan->wait();
    EXPECT_EQ(ControlApiProbe::unreachable, probe_control_api(t.app, t.state.http_client));
}

// ---- The client as an unprivileged user, the listener as another one ----------------------

constexpr unsigned k_client_uid = 65533;
// Two distinct uids, neither root, so each one sees the other's processes only as /proc shows them
// to every user.
constexpr unsigned k_listener_uid = 65534;

// Lines of a child's standard output, each waited for at most `limit`.
class LineReader {
public:
    explicit LineReader(UniqueFd fd) : m_fd(std::move(fd)) {}
    // Returns a line already buffered without waiting. Otherwise it polls for the time left and
    // appends what it reads. Bytes after the last newline stay in m_pending: if "a\nb" arrives,
    // the first call gives "a" and "b" waits for its newline.
    std::optional<std::string> next(std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = m_pending.find('\n'); end != std::string::npos) {
                std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{m_fd.get(), POLLIN, 0};
            // Gives nullopt when the deadline has passed, when poll times out, or when poll fails.
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t got = ::read(m_fd.get(), buffer, sizeof(buffer));
            // End of stream, or a failed read, also gives nullopt, even when a line without a
            // newline is still pending.
            if (got <= 0) {
                return std::nullopt;
            }
            m_pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    UniqueFd m_fd;
    // Bytes read but not yet returned as a line.
    std::string m_pending;
};

// setpriv sets the real and effective uid, and the gid, to the same number and clears
// supplementary groups before it runs the program. The child gets only the given environment; a
// spawn failure gives nullptr.
std::unique_ptr<ChildProcess> spawn_as(unsigned uid, const fs::path& program, std::vector<std::string> args,
                                       std::vector<std::string> environment) {
    std::vector<std::string> setpriv_args{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                          "--clear-groups", "--", program.string()};
    setpriv_args.insert(setpriv_args.end(), args.begin(), args.end());
    auto child =
        ChildProcess::spawn(SpawnRequest{"/usr/bin/setpriv", std::move(setpriv_args), std::move(environment),
                                         ChildOutput::pipe, ChildOutput::inherit});
    return child ? std::move(*child) : nullptr;
}

// Processes whose executable is `binary`.
std::vector<unsigned> processes_running(const fs::path& binary) {
    std::vector<unsigned> found;
    // Only all-digit entries of /proc are processes. An exe link that cannot be read gives an
    // empty path, and so no match.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) == binary) {
            found.push_back(static_cast<unsigned>(std::stoul(name)));
        }
    }
    return found;
}

void give_to(const fs::path& path, unsigned uid) {
    // The same number is used as both uid and gid, as spawn_as does.
    ASSERT_EQ(0, ::chown(path.c_str(), uid, uid)) << path;
}

// A listener run by another user on the control port while the VPN is off. The client, an
// unprivileged user that sees only what /proc shows every user, sends it nothing: its start
// and toggle fail naming the port, its stop fails (the port is not free) and its status says
// "disconnected". Once the listener
// is gone, the same client starts and stops sing-box on that port.
TEST(ControlListenerTest, AListenerOfAnotherUserReceivesNothing) {
    TAMRI_REQUIRE_ROOT("running the client and the listener as two other users needs root");
    TAMRI_REQUIRE_OWN_NETNS();
    TAMRI_REQUIRE_SINGBOX(singbox);
    test::Sandbox sandbox;
    // The users reach the programs and their folders only through a path they may walk.
    ::chmod(sandbox.path().c_str(), 0711);
    const fs::path bin = sandbox / "bin";
    fs::create_directories(bin);
    ::chmod(bin.c_str(), 0755);
    const fs::path helper = bin / "runtime-test-helper";
    const fs::path binary = bin / "sing-box";
    fs::copy_file(TAMRI_RUNTIME_TEST_HELPER, helper);
    fs::copy_file(singbox, binary);
    ::chmod(helper.c_str(), 0755);
    ::chmod(binary.c_str(), 0755);
    // The client's user brings up sing-box's TUN link: the copy holds what that takes here
    // (this machine's /dev/net/tun is root's alone).
    ASSERT_EQ(0, test::run_command(
                     {"/usr/sbin/setcap", "cap_net_admin,cap_net_raw,cap_dac_override+ep", binary.string()})
                     .exit_status);

    // Each family gets its own port and data folder, so the two rounds share no record or
    // configuration.
    for (const std::string family : {"ipv4", "dual"}) {
        SCOPED_TRACE(family);
        const int port = test::free_loopback_port();
        const std::string address = "127.0.0.1:" + std::to_string(port);
        const fs::path data = sandbox / ("client-" + family);
        fs::create_directories(data);
        ::chmod(data.c_str(), 0700);
        give_to(data, k_client_uid);
        // Where the client keeps it, so that the start leaves its runtime record beside it.
        fs::create_directories(data / "sing-box");
        give_to(data / "sing-box", k_client_uid);
        const fs::path config = data / "sing-box" / "config.json";
        test::write_file(
            config,
            dump_pretty(json{{"log", {{"level", "warn"}}},
                             {"inbounds", json::array({test::own_tun_inbound()})},
                             {"outbounds", json::array({json{{"type", "direct"}, {"tag", "direct"}}})},
                             {"experimental",
                              {{"clash_api", {{"external_controller", address}, {"secret", k_secret}}}}}}));
        give_to(config, k_client_uid);

        // The helper's "listen" mode runs as the other user. Nothing goes on until it prints
        // "listening", so the client's first probe finds the port taken.
        auto listener = spawn_as(k_listener_uid, helper, {"listen", std::to_string(port), family},
                                 {"PATH=/usr/bin:/bin"});
        ASSERT_TRUE(listener);
        LineReader heard(listener->take_stdout());
        ASSERT_EQ(std::optional<std::string>("listening"), heard.next());

        auto client =
            spawn_as(k_client_uid, helper, {"client", data.string(), binary.string(), config.string()},
                     {"PATH=/usr/bin:/bin", "HOME=" + data.string(),
                      "SINGBOX_CLASH_API_EXTERNAL_CONTROLLER=" + address,
                      std::string("SINGBOX_CLASH_API_SECRET=") + k_secret});
        ASSERT_TRUE(client);
        LineReader said(client->take_stdout());
        // Reads one JSON step from the client; a missing line or a line that is not JSON becomes
        // null, so the comparison fails instead of throwing.
        const auto step = [&]() {
            const auto line = said.next();
            return line ? parse_json(*line).value_or(json(nullptr)) : json(nullptr);
        };
        // Start and toggle give the same error; each expected value adds only its own step name.
        const json start_error{{"code", "VPN_START_FAILED"},
                               {"message", "Another program holds the sing-box control port " + address},
                               {"details", {{"address", address}, {"port", port}}}};
        EXPECT_EQ((json{{"step", "probe"}, {"probe", "foreign_listener"}}), step());
        EXPECT_EQ((json{{"step", "sync"}, {"state", "disconnected"}}), step());
        json expected_start = start_error;
        expected_start["step"] = "start";
        EXPECT_EQ(expected_start, step());
        json expected_toggle = start_error;
        expected_toggle["step"] = "toggle";
        EXPECT_EQ(expected_toggle, step());
        // The stop fails because the control port is still held after it.
        EXPECT_EQ((json{{"step", "stop"},
                        {"code", "VPN_STOP_FAILED"},
                        {"message", "sing-box runtime is still running after stop"},
                        {"details", nullptr}}),
                  step());
        EXPECT_EQ((json{{"step", "sync"}, {"state", "disconnected"}}), step());
        // No status was emitted while the listener held the port.
        EXPECT_EQ((json{{"step", "statuses"}, {"statuses", json::array()}}), step());

        // The listener reports each connection once it has read it to its end, which can come
        // after the client's last step: it is ended once three have come (or none for 2 s).
        int connections = 0;
        // Each report is "received 0", meaning the listener read a connection to its end and found
        // no bytes.
        const auto count_reports = [&](int until) {
            while (connections < until) {
                const auto line = heard.next(2s);
                if (!line) {
                    return;
                }
                EXPECT_EQ("received 0", *line) << "the listener was sent a request";
                ++connections;
            }
        };
        // At most three reports are awaited before the listener is ended; the second call takes
        // any that are still coming, until two silent seconds or the end of its output.
        count_reports(3);
        end_child_process(*listener);
        count_reports(std::numeric_limits<int>::max());
        EXPECT_GE(connections, 3) << "the client's probes must have reached the listener to prove anything";

        // Once the port is free, the client's later steps start, check and stop a real runtime on
        // that same port.
        EXPECT_EQ((json{{"step", "start"}, {"state", "connected"}}), step());
        const json tun = step();
        // A "connected" state counts only if the client also saw at least one TUN link.
        EXPECT_TRUE(tun.value("step", "") == "tun" && !tun.value("links", json::array()).empty())
            << "no TUN link while \"connected\": " << tun;
        EXPECT_EQ((json{{"step", "probe"}, {"probe", "reachable"}}), step());
        EXPECT_EQ((json{{"step", "stop"}, {"state", "disconnected"}}), step());
        EXPECT_EQ((json{{"step", "probe"}, {"probe", "unreachable"}}), step());
        // Shows the full status path of the start and stop in their order, with the stop's
        // "Disconnecting..." detail after "connected".
        EXPECT_EQ(
            (json{{"step", "statuses"},
                  {"statuses", {"connecting", "connected", "connected|Disconnecting...", "disconnected"}}}),
            step());
        auto ended = client->wait();
        ASSERT_TRUE(ended);
        EXPECT_TRUE(ended->success());
        // No process of the copied executable is left once the client has ended.
        EXPECT_EQ(std::vector<unsigned>{}, processes_running(binary));
    }
}

} // namespace
} // namespace tamri
