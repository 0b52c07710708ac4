/*
 * Reads the selectors' state from the control API and compares it with a choice's targets.
 * read_selector_choices returns the "proxies" object of "GET /proxies", keyed by selector tag.
 * selector_now and selector_mismatch look up each selector's "now" in that object.
 * choice_shown_by_selectors turns the two main selectors into a mode and a node.
 */
#include "runtime/selector_reading.h"

#include "common/json_util.h"
#include "runtime/control_api.h"

namespace tamri {

Result<json> read_selector_choices(const App& app, const std::shared_ptr<HttpClient>& http,
                                   std::uint64_t timeout_ms) {
    // Transport errors pass through unchanged via TRY.
    auto reply = TRY(
        fetch_control_endpoint(app, http, "GET", "/proxies", ControlTarget::path, std::nullopt, timeout_ms));
    const std::optional<json> body =
        reply.status >= 200 && reply.status <= 299 ? parse_json(reply.body) : std::nullopt;
    const json* proxies = body ? json_member(*body, "proxies") : nullptr;
    if (proxies == nullptr || !proxies->is_object()) {
        return fail(app_error("SINGBOX_SELECTOR_RESPONSE_ERROR", "sing-box selector state is unreadable",
                              json{{"status", reply.status}}));
    }
    return *proxies;
}

std::optional<std::string> selector_now(const json& proxies, const std::string& selector_tag) {
    const json* selector = json_member(proxies, selector_tag);
    const json* now = selector != nullptr ? json_member(*selector, "now") : nullptr;
    // A missing selector or a "now" that is not a string gives none. None never equals a target,
    // so selector_mismatch counts it as a mismatch.
    if (now == nullptr || !now->is_string()) {
        return std::nullopt;
    }
    return now->get<std::string>();
}

std::optional<json> selector_mismatch(const json& proxies, const std::vector<SelectorTarget>& targets) {
    for (const auto& target : targets) {
        if (selector_now(proxies, target.selector_tag) != target.outbound_tag) {
            const json* selector = json_member(proxies, target.selector_tag);
            const json* now = selector != nullptr ? json_member(*selector, "now") : nullptr;
            // "now" is reported as sing-box gave it, even when it is not a string, or as null when
            // it is absent.
            return json{{"expected", target.outbound_tag},
                        {"now", now != nullptr ? *now : json(nullptr)},
                        {"selectorTag", target.selector_tag}};
        }
    }
    return std::nullopt;
}

std::optional<RunningConfiguration> choice_shown_by_selectors(const RunningConfiguration& running,
                                                              const json& proxies) {
    const auto main = selector_now(proxies, "selectorMain");
    const auto other = selector_now(proxies, "selectorOther");
    if (!main || !other) {
        return std::nullopt;
    }
    const SelectorTargets recorded = running_choice(running).targets;
    // Recorded targets 0 and 1 are compared with selectorMain and selectorOther; when both match,
    // the running configuration is returned unchanged.
    if (recorded[0].outbound_tag == *main && recorded[1].outbound_tag == *other) {
        return running;
    }
    RunningConfiguration shown = running;
    // The direct/direct case is tested first, and it keeps the node as it was. Example: main "n1"
    // and other "direct", with n1 a node of the running configuration, give split with node n1;
    // other "n1" gives global instead.
    if (*main == "direct" && *other == "direct") {
        shown.mode_key = ConnectionMode::direct;
    } else if (running.holds_node(*main) && (*other == *main || *other == "direct")) {
        shown.mode_key = *other == *main ? ConnectionMode::global : ConnectionMode::split;
        shown.node = *main;
    } else if (*main == "auto" && running.has_auto && *other == "direct") {
        shown.mode_key = ConnectionMode::smart;
    } else {
        return std::nullopt;
    }
    return shown;
}

} // namespace tamri
