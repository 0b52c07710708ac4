#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "lib/kernel/app.h"

// The dispatcher behind "ipc_invoke": a fixed table from channel name to handler.
namespace tamri {

// What every channel handler receives. Handlers run on the request's own task thread.
struct CallContext {
    App& app;
    const std::string& window_label; // the calling window
    const std::string& channel;
    const json& payload; // null when the request carried none
    std::shared_ptr<HttpClient> http;
};

using ChannelHandler = std::function<Result<json>(CallContext&)>;

class ChannelTable {
public:
    // Refuses a second registration of a name: gives false and keeps the first handler, so
    // that one channel can never be served by two bodies depending on the order of set-up.
    [[nodiscard]] bool add(std::string channel, ChannelHandler handler);
    // Exact, case-sensitive lookup of the whole text.
    const ChannelHandler* find(const std::string& channel) const;
    // The registered names, in the order of registration.
    const std::vector<std::string>& channels() const { return m_order; }

private:
    std::unordered_map<std::string, ChannelHandler> m_handlers;
    std::vector<std::string> m_order;
};

// The 26 channels of the page (channel_table.cpp), built on first use. Any thread.
const ChannelTable& channel_table();

// Runs one request: the channel's payload checks in order, then its handler; a channel
// without an entry fails with "VIEWHOST_COMMAND_STUB".
Result<json> handle_invoke(App& app, const std::string& window_label, const std::string& channel,
                           const json& payload);

// The reply of a channel whose handler is not built.
AppError command_stub_error(const std::string& channel, const json& payload);

// {"ok": true}, the reply of a channel that only reports that it has run.
json ok_object();

} // namespace tamri
