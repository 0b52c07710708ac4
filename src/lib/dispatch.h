#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "lib/app.h"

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
    void add(std::string channel, ChannelHandler handler);
    // Exact, case-sensitive lookup of the whole text.
    const ChannelHandler* find(const std::string& channel) const;

private:
    std::unordered_map<std::string, ChannelHandler> m_handlers;
};

// Runs one request: the channel's payload checks in order, then its handler; a channel
// without an entry fails with "VIEWHOST_COMMAND_STUB".
Result<json> handle_invoke(App& app, const std::string& window_label, const std::string& channel,
                           const json& payload);

// The reply of a channel whose handler is not built.
AppError command_stub_error(const std::string& channel, const json& payload);

// A "VALIDATION_ERROR" without details.
AppError validation_error(std::string message);

// The payload's field `name`: the member when the payload is an object, else absent.
const json* payload_field(const json& payload, std::string_view name);

// Starts the desktop opener for an http(s) URL; returns once it has been started.
VoidResult open_external_url(const std::string& url);

} // namespace tamri
