#include "lib/vpn_services.h"
#include "runtime/runtime_platform.h"

namespace tamri {

Result<json> sync_vpn_runtime_status(App& app, const std::shared_ptr<HttpClient>& http) {
    return default_runtime_platform().sync_status(app, http);
}

} // namespace tamri
