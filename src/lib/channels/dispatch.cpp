/*
 * Implements the table's registration and lookup, and runs one request. handle_invoke finds the
 * handler by exact name, wraps the call's references and the shared HTTP client in a CallContext,
 * and invokes the handler. An unknown name fails with the stub error, which carries the channel
 * and the payload.
 */
#include "lib/channels/dispatch.h"

namespace tamri {

bool ChannelTable::add(std::string channel, ChannelHandler handler) {
    if (m_handlers.contains(channel)) {
        return false;
    }
    m_order.push_back(channel);
    m_handlers.emplace(std::move(channel), std::move(handler));
    return true;
}

const ChannelHandler* ChannelTable::find(const std::string& channel) const {
    const auto it = m_handlers.find(channel);
    return it == m_handlers.end() ? nullptr : &it->second;
}

json ok_object() {
    return json{{"ok", true}};
}

AppError command_stub_error(const std::string& channel, const json& payload) {
    return app_error("VIEWHOST_COMMAND_STUB", "This ViewHost command is not implemented yet",
                     json{{"channel", channel}, {"payload", payload}});
}

Result<json> handle_invoke(App& app, const std::string& window_label, const std::string& channel,
                           const json& payload) {
    const ChannelHandler* handler = channel_table().find(channel);
    if (handler == nullptr) {
        return fail(command_stub_error(channel, payload));
    }
    // The shared_ptr is copied into the context, so the handler holds its own reference to the
    // client for the whole call.
    CallContext call{app, window_label, channel, payload, app.state.http_client};
    return (*handler)(call);
}

} // namespace tamri
