#pragma once

#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>

#include "runtime/control_api.h"
#include "runtime/linux/control_listener.h"
#include "singbox/config_write.h"

// A stand-in of sing-box's control API for the benchmarks: `server` (its routes set by the
// caller) served on a free loopback port on a thread of its own, with the control-API address
// pointed at it. The stand-in is no runtime of this client, so its listener is trusted as the
// tests' stand-ins are.
namespace tamri::bench_support {

class LoopbackControlApi {
public:
    explicit LoopbackControlApi(httplib::Server& server) : m_server(server) {
        m_server.set_tcp_nodelay(true);
        const int port = m_server.bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            return;
        }
        m_address = "127.0.0.1:" + std::to_string(port);
        // Bound and listening already: requests made before the loop runs wait in the backlog.
        m_serving = std::thread([this] { m_server.listen_after_bind(); });
        ::unsetenv(k_control_api_url_env);
        ::setenv(k_control_api_address_env, m_address.c_str(), 1);
        trust_unrecorded_listener_for_testing(true);
    }
    ~LoopbackControlApi() {
        if (m_serving.joinable()) {
            m_server.stop();
            m_serving.join();
        }
    }
    LoopbackControlApi(const LoopbackControlApi&) = delete;
    LoopbackControlApi& operator=(const LoopbackControlApi&) = delete;

    bool listening() const { return !m_address.empty(); }
    // "127.0.0.1:PORT"
    const std::string& address() const { return m_address; }

private:
    httplib::Server& m_server;
    std::string m_address;
    std::thread m_serving;
};

} // namespace tamri::bench_support
