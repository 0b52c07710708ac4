/*
 * Asks sing-box for its open connections, picks those whose chain passes through any of the given
 * selectors, and closes them with DELETE requests to the control API. The list is read once, with
 * the selector timeout and the traffic reply cap. The deletes then share one switch budget, and
 * each request takes what is left of it. Any failure ends the work with a warning, so the
 * connections not yet closed stay open.
 */
#include "runtime/selector_connections.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/json_util.h"
#include "common/logging.h"
#include "common/url.h"
#include "runtime/control_api.h"
#include "runtime/selector_read_back.h"

namespace tamri {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

void close_connections_through(const App& app, const std::shared_ptr<HttpClient>& http,
                               const std::vector<std::string>& selector_tags) {
    // No selectors named: no request is sent at all.
    if (selector_tags.empty()) {
        return;
    }
    const auto warn = [](const std::string& what) {
        core_logger()->warn("[sing-box] Connections opened before the selector switch stay on their way: {}",
                            what);
    };
    auto reply = fetch_control_endpoint(app, http, "GET", "/connections", ControlTarget::path, std::nullopt,
                                        k_control_selector_timeout_ms, k_control_traffic_reply_cap_bytes);
    if (!reply) {
        warn(debug_form(reply.error()));
        return;
    }
    // A status outside 200-299 leaves no body, so the list is reported as unreadable together with
    // that status.
    const std::optional<json> body =
        reply->status >= 200 && reply->status <= 299 ? parse_json(reply->body) : std::nullopt;
    const json* connections = body ? json_member(*body, "connections") : nullptr;
    if (connections == nullptr || !connections->is_array()) {
        warn("the list of connections is unreadable (HTTP " + std::to_string(reply->status) + ")");
        return;
    }
    // A chain entry counts only when it is a string equal to one of the tags; entries of other
    // JSON types never match.
    const auto named = [&selector_tags](const json& tag) {
        return tag.is_string() && std::find(selector_tags.begin(), selector_tags.end(),
                                            tag.get_ref<const std::string&>()) != selector_tags.end();
    };
    std::vector<std::string> ids;
    for (const auto& connection : *connections) {
        const json* id = json_member(connection, "id");
        const json* chain = json_member(connection, "chains");
        if (id != nullptr && id->is_string() && chain != nullptr && chain->is_array() &&
            std::any_of(chain->begin(), chain->end(), named)) {
            ids.push_back(id->get<std::string>());
        }
    }
    // One request when every connection goes; else one each, within the switch's own bound.
    std::vector<std::string> paths;
    // Example: 3 connections, all 3 through a named selector, give one DELETE /connections; 2 of 3
    // give two DELETE /connections/<id>. No match leaves `ids` empty, and nothing is sent.
    if (!ids.empty() && ids.size() == connections->size()) {
        paths.emplace_back("/connections");
    } else {
        for (const auto& id : ids) {
            paths.push_back("/connections/" + form_urlencode(id));
        }
    }
    // Only the deadline is set. time_left_ms caps each delete at the selector timeout and gives
    // none once less than k_least_request_ms is left.
    TryBudget budget;
    budget.deadline = Clock::now() + k_switch_budget;
    for (const auto& path : paths) {
        const auto limit = time_left_ms(budget);
        if (!limit) {
            warn("out of time");
            return;
        }
        auto closed =
            fetch_control_endpoint(app, http, "DELETE", path, ControlTarget::path, std::nullopt, *limit);
        // The first failed delete stops the ones after it.
        if (!closed) {
            warn(debug_form(closed.error()));
            return;
        }
    }
}

} // namespace tamri
