// The one table of the page's 26 channels, in the order the bridge documents them; every
// channel is registered here and nowhere else.
#include "common/logging.h"
#include "lib/channels/app_channels.h"
#include "lib/channels/auth_channels.h"
#include "lib/channels/dispatch.h"
#include "lib/channels/resource_channels.h"
#include "lib/channels/settings_channels.h"
#include "lib/channels/vpn_channels.h"
#include "lib/channels/window_channels.h"

namespace tamri {

namespace {

// One registration: a channel name and a plain function pointer, which lets the whole row array be
// constexpr.
struct ChannelRow {
    const char* channel;
    Result<json> (*handler)(CallContext&);
};

// The row order becomes the order that channels() reports, because add appends each newly accepted
// name to the table's order list.
constexpr ChannelRow k_channel_rows[] = {
    {"app:openExternal", open_external_channel},
    {"app:getAvatar", avatar_channel},
    {"app:consumeStartupAutoRefresh", consume_startup_auto_refresh_channel},
    {"app:notifyBootstrapComplete", bootstrap_complete_channel},
    {"auth:login", login_channel},
    {"auth:getSession", session_channel},
    {"auth:refreshSession", refresh_channel},
    {"auth:getAutoAuth", auto_auth_channel},
    {"auth:logout", logout_channel},
    {"product:list", products_channel},
    {"settings:get", settings_get_channel},
    {"settings:set", settings_set_channel},
    {"selection:get", selection_get_channel},
    {"selection:set", selection_set_channel},
    {"singboxDownload:getStatus", download_status_channel},
    {"vpn:start", vpn_start_channel},
    {"vpn:stop", vpn_stop_channel},
    {"vpn:toggle", vpn_toggle_channel},
    {"vpn:getStatus", vpn_status_channel},
    {"vpn:getTraffic", vpn_traffic_channel},
    {"nodeLatency:test", latency_test_channel},
    {"nodeLatency:uploadResults", upload_channel},
    {"window:minimize", window_minimize_channel},
    {"window:toggleMaximize", window_toggle_maximize_channel},
    {"window:close", window_close_channel},
    {"window:isMaximized", window_is_maximized_channel},
};

} // namespace

// The function-local static is built once, on the first call, and C++ makes that initialization
// thread-safe; later calls get the same table without rebuilding it.
const ChannelTable& channel_table() {
    static const ChannelTable table = [] {
        ChannelTable t;
        for (const ChannelRow& row : k_channel_rows) {
            // add refuses a name that is already present; the loop logs the duplicate and goes on,
            // so a repeated row never stops the table from being built.
            if (!t.add(row.channel, row.handler)) {
                // A row twice in the table above: the first one serves the channel.
                core_logger()->error("[ipc] Channel {} is registered twice", row.channel);
            }
        }
        // The table is returned from the lambda to initialize the static.
        return t;
    }();
    return table;
}

} // namespace tamri
