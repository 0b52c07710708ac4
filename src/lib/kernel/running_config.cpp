/*
 * Converts the running configuration to and from the JSON object kept beside the sing-box
 * configuration. Reading is lenient about damaged members but gives none when the tag array or the
 * mode text is missing. It rebuilds node_tags sorted and deduplicated, which holds_node's binary
 * search needs, and only then admits the node and the labels that name a kept tag. Generation and
 * control secret are neither written nor read.
 */
#include "lib/kernel/running_config.h"

#include <algorithm>

namespace tamri {

// Precondition: node_tags is sorted ascending without duplicates, as
// running_configuration_from_json leaves it; the comparison is plain byte order of string against
// string_view.
bool RunningConfiguration::holds_node(std::string_view id) const {
    return std::binary_search(node_tags.begin(), node_tags.end(), id);
}

json running_configuration_to_json(const RunningConfiguration& running) {
    json labels = json::object();
    for (const auto& [tag, label] : running.node_labels) {
        // Every tag in node_labels gets an object, even one with neither name nor country, so such
        // a tag reads back as a label with both absent.
        json& entry = labels[tag] = json::object();
        if (label.name) {
            entry["name"] = *label.name;
        }
        if (label.country) {
            entry["country"] = *label.country;
        }
    }
    // An absent node or plan is written as null, and the reader takes a null node or a non-integer
    // planId as none, so both round-trip.
    return json{{"adBlock", running.ad_block},
                {"hasAuto", running.has_auto},
                {"mode", to_text(running.mode_key)},
                {"node", running.node ? json(*running.node) : json(nullptr)},
                {"nodeLabels", std::move(labels)},
                {"nodeTags", running.node_tags},
                {"planId", running.plan_id ? json(*running.plan_id) : json(nullptr)},
                {"privacy", running.privacy}};
}

std::optional<RunningConfiguration> running_configuration_from_json(const json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto tags = value.find("nodeTags");
    const auto mode = value.find("mode");
    // Only nodeTags and mode are required; every other member has a default when missing or of the
    // wrong type.
    if (tags == value.end() || !tags->is_array() || mode == value.end() || !mode->is_string()) {
        return std::nullopt;
    }
    RunningConfiguration running;
    for (const auto& tag : *tags) {
        // Non-strings and empty strings are dropped: ["b", 3, "", "a", "b"] keeps "b", "a", "b",
        // and the sort and unique below turn that into ["a", "b"].
        if (tag.is_string() && !tag.get_ref<const std::string&>().empty()) {
            running.node_tags.push_back(tag.get<std::string>());
        }
    }
    // Sorting and deduplicating here, before the node and labels are checked, is what lets
    // holds_node answer correctly further down.
    std::sort(running.node_tags.begin(), running.node_tags.end());
    running.node_tags.erase(std::unique(running.node_tags.begin(), running.node_tags.end()),
                            running.node_tags.end());
    // An unknown mode text falls back to smart instead of rejecting the whole file.
    running.mode_key =
        connection_mode_from_text(mode->get_ref<const std::string&>()).value_or(ConnectionMode::smart);
    // A flag is true only when present and the JSON boolean true; the string "true" or the number
    // 1 reads as false.
    const auto flag = [&value](const char* key) {
        const auto found = value.find(key);
        return found != value.end() && found->is_boolean() && found->get<bool>();
    };
    running.has_auto = flag("hasAuto");
    running.ad_block = flag("adBlock");
    running.privacy = flag("privacy");
    // A node that is not among the kept tags stays none, so the selectors are never pointed at a
    // node without an outbound.
    if (const auto node = value.find("node");
        node != value.end() && node->is_string() && running.holds_node(node->get_ref<const std::string&>())) {
        running.node = node->get<std::string>();
    }
    if (const auto labels = value.find("nodeLabels"); labels != value.end() && labels->is_object()) {
        const auto text = [](const json& entry, const char* key) -> std::optional<std::string> {
            const auto found = entry.find(key);
            if (found == entry.end() || !found->is_string()) {
                return std::nullopt;
            }
            return found->get<std::string>();
        };
        // A label for a tag that was not kept is dropped; within a kept label, a name or country
        // that is not a string becomes absent.
        for (const auto& [tag, entry] : labels->items()) {
            if (entry.is_object() && running.holds_node(tag)) {
                running.node_labels.emplace(tag,
                                            RenderedNodeLabel{text(entry, "name"), text(entry, "country")});
            }
        }
    }
    // Only a JSON integer is taken: 12.0 or "12" leaves plan_id none.
    if (const auto plan = value.find("planId"); plan != value.end() && plan->is_number_integer()) {
        running.plan_id = plan->get<std::int64_t>();
    }
    return running;
}

} // namespace tamri
