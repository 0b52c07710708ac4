#include "lib/bridge_state.h"

#include "common/clock.h"

namespace tamri {

namespace {

std::shared_ptr<HttpClient> default_client() {
    auto client = HttpClient::create();
    // Without an extra CA file the client cannot fail to build.
    return client ? *client : nullptr;
}

} // namespace

BridgeState::BridgeState() : BridgeState(default_client()) {}

BridgeState::BridgeState(std::shared_ptr<HttpClient> client)
    : http_client(std::move(client)), last_traffic(TrafficSnapshot{0, 0, now_ms()}) {}

} // namespace tamri
