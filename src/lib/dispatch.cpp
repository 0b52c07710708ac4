/*
 * Maps each channel name from the page to a handler in one table, built on first use. It runs a
 * request by looking up the handler and calling it with a context holding the app, window label,
 * channel, payload and the app's HTTP client. An unknown channel gets a stub error that echoes the
 * channel and the payload. The handlers registered here cover the startup refresh flag, opening
 * links with the desktop opener, and the VPN start, toggle, stop, status, traffic and latency
 * requests. The other groups add their channels through their own register functions.
 */
#include "lib/dispatch.h"

#include <glib.h>

#include "account/account_operations.h"
#include "account/avatar.h"
#include "account/products.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/url.h"
#include "common/value_helpers.h"
#include "lib/main_window.h"
#include "lib/settings_channels.h"
#include "lib/vpn_services.h"
#include "runtime/latency.h"
#include "singbox/download_status.h"

namespace tamri {

namespace {

json ok_object() {
    return json{{"ok", true}};
}

// "profileId": a string whose trimmed text is not empty.
Result<std::string> required_profile_id(const json& payload) {
    const json* field = payload_field(payload, "profileId");
    if (field == nullptr || !field->is_string() || is_blank(field->get<std::string>())) {
        return fail(validation_error("profileId is required"));
    }
    return trim_ws(field->get<std::string>());
}

// Hands out the startup refresh once. The call that finds the flag unset answers shouldRefresh
// true and sets the flag under the same lock, so two concurrent first calls cannot both get true.
// Every later call answers false, and a poisoned lock fails instead of answering.
Result<json> consume_startup_auto_refresh(BridgeState& state) {
    auto guard = state.startup_auto_refresh_consumed.lock();
    if (guard.poisoned()) {
        return fail(bridge_state_lock_error(k_label_startup_auto_refresh_consumed));
    }
    const bool was_consumed = *guard;
    *guard = true;
    return json{{"shouldRefresh", !was_consumed}};
}

void register_dispatcher_channels(ChannelTable& table) {
    table.add("app:consumeStartupAutoRefresh",
              [](CallContext& call) { return consume_startup_auto_refresh(call.app.state); });
    table.add("app:openExternal", [](CallContext& call) -> Result<json> {
        const json* url = payload_field(call.payload, "url");
        if (url == nullptr || !url->is_string()) {
            return fail(validation_error("url must be a string"));
        }
        // Only the string type is checked here; open_external_url trims, parses and limits the
        // scheme itself.
        if (auto opened = open_external_url(url->get<std::string>()); !opened) {
            // The page shows only that the page did not open; the log says why. The error never
            // holds the address (a signed-in link carries a token).
            core_logger()->warn("[app] Failed to open external URL: {}", debug_form(opened.error()));
            return fail(opened.error());
        }
        return ok_object();
    });
    table.add("vpn:start", [](CallContext& call) -> Result<json> {
        // The profile check runs before run_vpn_runtime_operation, so a bad payload never starts,
        // toggles or stops anything.
        auto profile = required_profile_id(call.payload);
        if (!profile) {
            return fail(profile.error());
        }
        return run_vpn_runtime_operation(call.app, call.http, StartOperation{*profile});
    });
    table.add("vpn:toggle", [](CallContext& call) -> Result<json> {
        auto profile = required_profile_id(call.payload);
        if (!profile) {
            return fail(profile.error());
        }
        return run_vpn_runtime_operation(call.app, call.http, ToggleOperation{*profile});
    });
    table.add("vpn:stop", [](CallContext& call) -> Result<json> {
        return run_vpn_runtime_operation(call.app, call.http, StopOperation{});
    });
    table.add("nodeLatency:test",
              [](CallContext& call) { return test_node_latency(call.app, call.payload, call.http); });
    table.add("vpn:getStatus",
              [](CallContext& call) -> Result<json> { return sync_vpn_runtime_status(call.app, call.http); });
    table.add("vpn:getTraffic",
              [](CallContext& call) -> Result<json> { return get_traffic_snapshot(call.app, call.http); });
}

const ChannelTable& channel_table() {
    // A function-local static, so C++ initializes it exactly once, even when several task threads
    // make their first call at the same time. Nothing adds to it afterwards, so lookups need no
    // lock.
    static const ChannelTable table = [] {
        ChannelTable t;
        // Registration order matters only on a name clash: add uses insert_or_assign, so a later
        // group replaces an earlier group's handler.
        register_dispatcher_channels(t);
        register_download_status_channels(t);
        register_avatar_channels(t);
        register_account_channels(t);
        register_auth_channels(t);
        register_settings_channels(t);
        register_window_channels(t);
        return t;
    }();
    return table;
}

} // namespace

void ChannelTable::add(std::string channel, ChannelHandler handler) {
    // A repeated name silently overwrites the earlier handler instead of failing.
    m_handlers.insert_or_assign(std::move(channel), std::move(handler));
}

const ChannelHandler* ChannelTable::find(const std::string& channel) const {
    const auto it = m_handlers.find(channel);
    // The pointer points into the map. The static table is never changed after it is built, so the
    // pointer stays valid for the life of the process.
    return it == m_handlers.end() ? nullptr : &it->second;
}

AppError command_stub_error(const std::string& channel, const json& payload) {
    return app_error("VIEWHOST_COMMAND_STUB", "This ViewHost command is not implemented yet",
                     json{{"channel", channel}, {"payload", payload}});
}

AppError validation_error(std::string message) {
    return app_error("VALIDATION_ERROR", std::move(message));
}

const json* payload_field(const json& payload, std::string_view name) {
    return json_member(payload, name);
}

Result<json> handle_invoke(App& app, const std::string& window_label, const std::string& channel,
                           const json& payload) {
    const ChannelHandler* handler = channel_table().find(channel);
    if (handler == nullptr) {
        return fail(command_stub_error(channel, payload));
    }
    // The context holds its own reference to the app's HTTP client for the length of the call. The
    // other members refer to the caller's arguments, which outlive this synchronous call.
    CallContext call{app, window_label, channel, payload, app.state.http_client};
    return (*handler)(call);
}

VoidResult open_external_url(const std::string& url) {
    UrlParseError error{};
    // The URL is trimmed before parsing. The error code then picks the message: a URL that parses
    // but is not HTTP(S) gets its own text, and every other failure gets the generic one.
    const auto parsed = parse_absolute_url(trim_ws(url), &error, true);
    if (!parsed) {
        return fail(validation_error(error == UrlParseError::not_http ? "Only HTTP(S) URLs are allowed"
                                                                      : "Invalid URL format"));
    }
    // argv, never a shell; the serialisation starts with "http", so the opener cannot read
    // it as an option. GLib reaps the opener through an intermediate child.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(parsed->serialization.c_str()),
                     nullptr};
    GError* spawn_error = nullptr;
    // g_spawn_async returns once the opener has started, without waiting for it to finish. An
    // opener that fails later is not reported here.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                       &spawn_error)) {
        // The message is copied out before g_clear_error frees the GError and resets the pointer.
        std::string reason = spawn_error != nullptr ? spawn_error->message : "unknown error";
        g_clear_error(&spawn_error);
        return fail(
            app_error("INTERNAL_ERROR", "Failed to open external URL", json{{"reason", utf8_lossy(reason)}}));
    }
    return {};
}

} // namespace tamri
