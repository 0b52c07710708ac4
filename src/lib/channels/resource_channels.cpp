/*
 * Answers the page's download status request from the app's shared sing-box download state.
 */
#include "lib/channels/resource_channels.h"

#include "singbox/download_status.h"

namespace tamri {

Result<json> download_status_channel(CallContext& call) {
    return download_status_value(call.app.state.singbox_download);
}

} // namespace tamri
