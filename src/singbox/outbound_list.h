#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/kernel/connection_mode.h"
#include "lib/kernel/running_config.h"
#include "singbox/outbounds.h"

// The configuration's "outbounds": the template's own, then one per node of the chosen plan,
// the node tags added to the template's groups, and the four selectors that the runtime
// switches while sing-box runs. Pure; safe from any thread.
namespace tamri {

using json = nlohmann::json;

inline constexpr std::string_view k_selector_main = "selectorMain";
inline constexpr std::string_view k_selector_other = "selectorOther";
inline constexpr std::string_view k_selector_ad = "selectorAD";
inline constexpr std::string_view k_selector_privacy = "selectorPrivacy";
inline constexpr std::string_view k_tag_auto = "auto";
inline constexpr std::string_view k_tag_direct = "direct";
inline constexpr std::string_view k_tag_block = "block";
inline constexpr std::string_view k_tag_node_select = "node-select";

// The selectors the runtime switches while sing-box runs.
inline constexpr std::array<std::string_view, 4> k_selector_tags = {k_selector_main, k_selector_other,
                                                                    k_selector_ad, k_selector_privacy};

// Tags that the templates, the selectors and the runtime rely on; no node may take one.
inline constexpr std::array<std::string_view, 8> k_reserved_outbound_tags = {
    k_tag_direct,    k_tag_block,      k_tag_auto,    k_tag_node_select,
    k_selector_main, k_selector_other, k_selector_ad, k_selector_privacy};

// A node of the chosen plan that got no outbound. Names the node only by its id; the reason
// is a fixed text without node values.
struct SkippedNode {
    // The node's trimmed "id"; none when it has no usable one.
    std::optional<std::string> id;
    NodeSkipKind kind = NodeSkipKind::incomplete;
    std::string reason;

    bool operator==(const SkippedNode&) const = default;
};

// The reason given for a node whose outbound tag another outbound already has.
inline constexpr std::string_view k_taken_tag_reason = "outbound tag already taken";

// What the selectors' defaults follow, and what node outbounds are built with.
struct OutboundChoices {
    ConnectionMode mode = ConnectionMode::smart;
    std::optional<std::string> selected_node_id;
    // Whether `selected_node_id` is the selection's own node. When it is not (no node chosen,
    // or one the plan lacks) and it got no outbound, the smallest tag of the nodes that got
    // one takes its place, so that a node the renderer skipped never turns the selectors to
    // "direct" while a usable node sits in the same plan.
    bool selected_node_from_selection = false;
    bool ad_block_enabled = false;
    bool privacy_enabled = false;
    std::int32_t current_year = 0;
    std::string_view ss2022_key_material;
};

struct RenderedOutbounds {
    // The tags of the node outbounds, in the order they were added.
    std::vector<std::string> node_tags;
    // The name and country of each of those nodes, by tag.
    std::map<std::string, RenderedNodeLabel, std::less<>> node_labels;
    std::vector<SkippedNode> skipped_nodes;
    // What the selectors that follow the node ("selectorMain" in split and global mode,
    // "selectorOther" in global mode) were given for it: the selected node's tag when it got an
    // outbound, else "direct".
    std::string selector_node;
    // The node the selectors follow: the chosen one, or the fallback above; none when neither
    // applies.
    std::optional<std::string> selected_node_id;
    // Whether an "auto" outbound exists, smart mode's target.
    bool has_auto = false;
};

// How the node outbounds stand in the rewritten "outbounds".
enum class NodeOutboundForm {
    // As JSON objects.
    objects,
    // Written out as they are built, each run of them one string for `encode_configuration`;
    // an outbound that cannot be written (a text that is not UTF-8) stays an object. For a
    // render of thousands of nodes, whose outbounds are otherwise kept until the end.
    text,
};

// Rewrites the document's "outbounds": the template's object entries, the node outbounds in
// ascending id order, the node tags added to "selectorMain" and "auto" (or, when neither
// exists, "node-select"), then the four selectors completed or created. A node whose
// outbound cannot be built, or whose tag a template outbound or endpoint, a reserved tag or
// an earlier node already has, is left out and returned. Never fails.
RenderedOutbounds render_outbounds(json& document, const json& package, std::span<const json* const> nodes,
                                   const OutboundChoices& choices,
                                   NodeOutboundForm form = NodeOutboundForm::objects);

// Adds the node tags to the first outbound tagged `tag` in `outbounds` (a JSON array of
// objects), rewriting its "outbounds" as trimmed, non-blank texts followed by the tags it did
// not have. False, and no change, when there is no such outbound.
bool inject_node_ids_by_tag(json& outbounds, std::string_view tag, std::span<const std::string> node_tags);

// Completes the selector tagged `tag` with the candidates and the default, or appends a new
// selector with them, and sets its "default": the given one when it is a member, else the
// first member, else "direct". Non-object entries of "outbounds" are dropped. Never fails.
void apply_selector_rule(json& document, std::string_view tag, std::string_view default_member,
                         std::vector<std::string> candidates);

} // namespace tamri
