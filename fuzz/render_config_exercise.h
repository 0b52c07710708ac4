#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "account/settings.h"
#include "common/json_util.h"
#include "singbox/outbound_list.h"
#include "singbox/renderer.h"

// One render from outside inputs, shared by the fuzzer and by the test that replays its
// corpus and finds. The input is JSON text of {"login", "template", "settings", "selection",
// "platform"}: settings and selection are merged onto the defaults as the page's patches
// are, a missing template is a small sound one, and the platform defaults to "linux". Text
// that is not such an object is the login data itself.
namespace tamri::fuzz {

inline const json& fallback_template() {
    static const json document = json::parse(R"({
      "dns": {"servers": [{"type": "udp", "tag": "local", "server": "127.0.0.1"}]},
      "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"]}],
      "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"},
                    {"type": "selector", "tag": "auto", "outbounds": ["direct"]}],
      "route": {"final": "selectorMain", "rules": [{"rule_set": ["x"], "outbound": "selectorMain"}]}
    })");
    return document;
}

// What a broken render looks like, or none when every rule holds.
inline std::optional<std::string> exercise_render(std::string_view input) {
    const std::optional<json> parsed = parse_json(input);
    if (!parsed) {
        return std::nullopt;
    }
    const bool framed = parsed->is_object() && parsed->contains("login");
    const json& login = framed ? (*parsed)["login"] : *parsed;
    const json* template_member = framed ? json_member(*parsed, "template") : nullptr;
    const json& template_document = template_member != nullptr ? *template_member : fallback_template();
    const json* settings_patch = framed ? json_member(*parsed, "settings") : nullptr;
    const json* selection_patch = framed ? json_member(*parsed, "selection") : nullptr;
    const Settings settings =
        merge_settings(Settings{}, settings_patch != nullptr ? *settings_patch : json());
    const UserSelection selection =
        merge_selection(UserSelection{}, selection_patch != nullptr ? *selection_patch : json());
    RenderOptions options;
    options.app_data_dir = "/data";
    options.platform = "linux";
    if (framed) {
        if (const json* platform = json_member(*parsed, "platform");
            platform != nullptr && platform->is_string()) {
            options.platform = platform->get<std::string>();
        }
    }
    options.current_year = 2026;
    options.ss2022_key_material = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789ab";

    const auto rendered =
        render_runtime_config_from_template(login, settings, selection, template_document, options);
    if (!rendered) {
        const std::string& code = rendered.error().code;
        if (code != "SINGBOX_TEMPLATE_INVALID" && !code.starts_with("SINGBOX_SECURE_DNS_")) {
            return "unexpected error " + code;
        }
        return std::nullopt;
    }
    if (!*rendered) {
        return std::nullopt;
    }
    const RenderedRuntimeConfig& config = **rendered;
    const auto again =
        render_runtime_config_from_template(login, settings, selection, template_document, options);
    if (!again || !*again || (*again)->config_text != config.config_text) {
        return "two renders of the same inputs differ";
    }
    if (config.config_text.empty() || config.config_text.back() != '\n') {
        return "text does not end in a line feed";
    }
    const std::optional<json> document = parse_json(config.config_text);
    if (!document || !document->is_object()) {
        return "text does not read back as an object";
    }
    const json* outbounds = json_member(*document, "outbounds");
    if (outbounds == nullptr || !outbounds->is_array()) {
        return "no outbound list";
    }
    // Tags the template already repeats are its own fault; those the render adds are not.
    std::set<std::string> template_tags;
    if (const json* listed = json_member(template_document, "outbounds");
        listed != nullptr && listed->is_array()) {
        for (const auto& outbound : *listed) {
            if (const json* tag = json_member(outbound, "tag"); tag != nullptr && tag->is_string()) {
                template_tags.insert(tag->get<std::string>());
            }
        }
    }
    std::set<std::string> seen;
    std::size_t selectors = 0;
    for (const auto& outbound : *outbounds) {
        const json* tag = json_member(outbound, "tag");
        if (tag == nullptr || !tag->is_string()) {
            continue;
        }
        const std::string text = tag->get<std::string>();
        if (!seen.insert(text).second && !template_tags.contains(text)) {
            return "the render added a second outbound tagged " + text;
        }
        for (const auto selector : {k_selector_main, k_selector_other, k_selector_ad, k_selector_privacy}) {
            if (text == selector) {
                ++selectors;
                const json* default_member = json_member(outbound, "default");
                if (default_member == nullptr || !default_member->is_string()) {
                    return "selector without a default";
                }
            }
        }
    }
    if (selectors < 4) {
        return "a selector is missing";
    }
    return std::nullopt;
}

} // namespace tamri::fuzz
