/*
 * Turns one "ipc_invoke" command into a reply. The argument text is size-checked, parsed and read
 * into a channel and a payload, and any failure there is answered at once as a rejection. A
 * readable request runs on its own task, which calls handle_invoke, catches whatever the handler
 * throws and answers with the JSON envelope built here. The reply callback sits in a shared
 * pointer so that both the task and the start-failure path can reach it.
 */
#include "lib/channels/ipc.h"

#include <memory>

#include "common/json_util.h"
#include "common/logging.h"
#include "common/phase_trace.h"
#include "common/tasks.h"
#include "lib/channels/dispatch.h"

namespace tamri {

// Two request shapes are accepted, {"channel", "payload"} and ["channel"] or ["channel", payload];
// a missing payload becomes JSON null in both shapes.
std::expected<IpcInvokeRequest, std::string> read_invoke_request(const json& arguments) {
    const json* request = json_member(arguments, "request");
    if (request == nullptr) {
        return std::unexpected("missing required key request");
    }
    if (request->is_object()) {
        const json* channel = json_member(*request, "channel");
        if (channel == nullptr) {
            return std::unexpected("missing field `channel`");
        }
        if (!channel->is_string()) {
            return std::unexpected("invalid type for `channel`: expected a string");
        }
        const json* payload = json_member(*request, "payload");
        return IpcInvokeRequest{channel->get<std::string>(), payload != nullptr ? *payload : json(nullptr)};
    }
    if (request->is_array()) {
        // For example, [] is refused with "invalid length 0", and ["a", 1, 2] is refused with
        // "invalid length 3".
        if (request->empty() || request->size() > 2) {
            return std::unexpected("invalid length " + std::to_string(request->size()) +
                                   ", expected an array of one or two elements");
        }
        if (!(*request)[0].is_string()) {
            return std::unexpected("invalid type for the channel: expected a string");
        }
        return IpcInvokeRequest{(*request)[0].get<std::string>(),
                                request->size() == 2 ? (*request)[1] : json(nullptr)};
    }
    return std::unexpected("invalid type: expected an object or an array");
}

// The envelope is built by joining strings rather than as a json object, whose default map would
// sort the keys; this keeps the order ok, data, error.
std::string build_envelope(const Result<json>& result) {
    if (result) {
        return "{\"ok\":true,\"data\":" + dump_compact(*result) + ",\"error\":null}";
    }
    const AppError& e = result.error();
    std::string error =
        "{\"code\":" + dump_compact(json(e.code)) + ",\"message\":" + dump_compact(json(e.message));
    // "details" is written only when the error has them; no "details": null is ever emitted.
    if (e.details) {
        error += ",\"details\":" + dump_compact(*e.details);
    }
    error += "}";
    return "{\"ok\":false,\"data\":null,\"error\":" + error + "}";
}

bool handle_command(App& app, std::string_view command, std::string_view arguments_text,
                    const std::string& window_label, std::function<void(CommandReply)> reply) {
    if (command != "ipc_invoke") {
        return false;
    }
    const auto rejected = [&](const std::string& why) {
        reply(CommandReply{true, "invalid args `request` for command `ipc_invoke`: " + why});
        return true;
    };
    // The size is checked on the raw text before parsing, so an oversized request is never parsed
    // at all.
    if (arguments_text.size() > k_max_request_bytes) {
        return rejected("the request is larger than " + std::to_string(k_max_request_bytes) + " bytes");
    }
    JsonParseOutcome parsed = parse_json_detailed(arguments_text);
    if (!parsed.value) {
        // The line may be a request with a password in it: its text is not repeated.
        return rejected(parse_error_without_input(parsed.error));
    }
    auto request = read_invoke_request(*parsed.value);
    if (!request) {
        return rejected(request.error());
    }
    // Shared with the start failure below, which still has to answer the caller.
    auto answer = std::make_shared<std::function<void(CommandReply)>>(std::move(reply));
    const bool started =
        spawn_task("ipc_invoke", [&app, window_label, request = std::move(*request), answer]() {
            trace_phase("bridge-call", request.channel);
            // The preset failure is what the catch (...) branch leaves in place, since that branch
            // only logs.
            Result<json> result = fail(app_error("INTERNAL_ERROR", "The request ended abnormally"));
            try {
                result = handle_invoke(app, window_label, request.channel, request.payload);
            } catch (const std::exception& e) {
                core_logger()->error("[app] channel handler ended abnormally: {}", e.what());
                result = fail(app_error("INTERNAL_ERROR", e.what()));
            } catch (...) {
                core_logger()->error("[app] channel handler ended abnormally");
            }
            trace_phase("bridge-reply", request.channel);
            (*answer)(CommandReply{false, build_envelope(result)});
        });
    // When the task cannot start, the lambda never runs, so the answer is given here on the
    // caller's thread, as a failure envelope rather than a rejection.
    if (!started) {
        (*answer)(
            CommandReply{false, build_envelope(fail(app_error("INTERNAL_ERROR", "Failed to start task")))});
    }
    // true tells the framework that the command was handled, even when the reply is a rejection or
    // a failure envelope.
    return true;
}

} // namespace tamri
