#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "lib/kernel/app.h"

// The page's one bridge command, "ipc_invoke", and its reply envelope.
namespace tamri {

// Requests larger than this are unreadable.
inline constexpr std::size_t k_max_request_bytes = 4 * 1024 * 1024;

struct IpcInvokeRequest {
    std::string channel;
    json payload; // null when absent
};

// Reads the request from the command's arguments {"request": object or array}.
// Gives the reader's message when the request cannot be read.
std::expected<IpcInvokeRequest, std::string> read_invoke_request(const json& arguments);

// {"ok":true,"data":v,"error":null} or {"ok":false,"data":null,"error":{"code","message"[,"details"]}},
// keys in that declared order, compact.
std::string build_envelope(const Result<json>& result);

// What the framework hands back to the page: the envelope text, or a rejection of the call.
struct CommandReply {
    bool rejected = false;
    std::string text;
};

// The command handler: handles only "ipc_invoke" (gives false for any other name, which the
// framework rejects itself). An unreadable request is rejected through `reply` at once;
// otherwise the request runs as its own task and `reply` is called from that task's thread
// with the envelope. Called on the GUI thread (or the tool's input loop).
bool handle_command(App& app, std::string_view command, std::string_view arguments_text,
                    const std::string& window_label, std::function<void(CommandReply)> reply);

} // namespace tamri
