#include "singbox/outbound_list.h"

#include <algorithm>
#include <unordered_set>

#include "common/json_util.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "singbox/config_text.h"
#include "singbox/dns_detours.h"
#include "singbox/node_values.h"

namespace tamri {

namespace {

// The members of a group in order, each text once. A plan may hold thousands of nodes, so
// membership is looked up in a set rather than by walking the list.
class MemberList {
public:
    explicit MemberList(const json& group) {
        // Duplicates that the template itself lists stay, as they were written.
        m_members = usable_strings(json_member(group, "outbounds"));
        m_seen.insert(m_members.begin(), m_members.end());
    }

    void push_unique(const std::string& member) {
        if (m_seen.insert(member).second) {
            m_members.push_back(member);
        }
    }

    // Appends texts known to differ from each other and from every text pushed so far other
    // than the group's own members, so that only those need looking up.
    void push_new(std::span<const std::string> members) {
        m_members.reserve(m_members.size() + members.size());
        for (const auto& member : members) {
            if (!m_seen.contains(member)) {
                m_members.push_back(member);
            }
        }
    }

    const std::vector<std::string>& members() const { return m_members; }
    std::vector<std::string> take_members() { return std::move(m_members); }

private:
    std::vector<std::string> m_members;
    std::unordered_set<std::string> m_seen;
};

json string_array(std::vector<std::string> texts) {
    json array = json::array();
    auto& elements = array.get_ref<json::array_t&>();
    elements.reserve(texts.size());
    for (auto& text : texts) {
        elements.emplace_back(std::move(text));
    }
    return array;
}

std::optional<std::string> tag_of(const json& outbound) {
    return get_string_value(outbound, "tag");
}

bool has_tag(const json& outbound, std::string_view tag) {
    return has_trimmed_text(json_member(outbound, "tag"), tag);
}

json* find_by_tag(json& outbounds, std::string_view tag) {
    for (auto& outbound : outbounds) {
        if (has_tag(outbound, tag)) {
            return &outbound;
        }
    }
    return nullptr;
}

// The object entries of `document`'s "outbounds" (moved out of it); none for a non-array.
json take_object_outbounds(json& document) {
    json list = json::array();
    if (!document.is_object()) {
        return list;
    }
    const auto it = document.find("outbounds");
    if (it == document.end() || !it->is_array()) {
        return list;
    }
    for (auto& entry : *it) {
        if (entry.is_object()) {
            list.push_back(std::move(entry));
        }
    }
    return list;
}

// Every tag that sing-box counts as taken in the outbound and endpoint namespace, as
// written and trimmed, together with the reserved ones.
std::unordered_set<std::string> taken_tags(const json& document, const json& template_outbounds,
                                           std::size_t node_count) {
    std::unordered_set<std::string> taken;
    taken.reserve(k_reserved_outbound_tags.size() + template_outbounds.size() * 2 + node_count);
    for (const auto reserved : k_reserved_outbound_tags) {
        taken.emplace(reserved);
    }
    const auto add_tags = [&taken](const json& list) {
        if (!list.is_array()) {
            return;
        }
        for (const auto& entry : list) {
            const json* tag = json_member(entry, "tag");
            if (tag != nullptr && tag->is_string()) {
                taken.insert(tag->get<std::string>());
                taken.insert(trim_ws(tag->get_ref<const std::string&>()));
            }
        }
    };
    add_tags(template_outbounds);
    if (const json* endpoints = json_member(document, "endpoints")) {
        add_tags(*endpoints);
    }
    return taken;
}

bool inject_into(json& outbounds, std::string_view tag, std::span<const std::string> node_tags) {
    json* group = find_by_tag(outbounds, tag);
    if (group == nullptr) {
        return false;
    }
    MemberList members(*group);
    members.push_new(node_tags);
    (*group)["outbounds"] = string_array(members.take_members());
    return true;
}

// Smart mode promises the best node. A url-test group serves its first member until its first
// test ends, and whichever member answers fastest after that: a "direct" or "block" member that
// a template lists beside the nodes (a group must not be empty when a plan has none) would send
// the user's traffic outside the tunnel, or nowhere, under "connected". Once the group holds
// nodes it keeps only the other members.
void keep_only_tunnel_members(json& outbounds, std::string_view tag) {
    json* group = find_by_tag(outbounds, tag);
    if (group == nullptr) {
        return;
    }
    std::vector<std::string> members = usable_strings(json_member(*group, "outbounds"));
    std::erase_if(members,
                  [](const std::string& member) { return member == k_tag_direct || member == k_tag_block; });
    (*group)["outbounds"] = string_array(std::move(members));
}

// sing-box refuses to start a group whose "default" is not one of its members. Taking
// "direct" and "block" out of "auto", or a template that names a node the plan lacks, leaves
// such a default behind; without it the group serves its first member.
void drop_defaults_outside_members(json& outbounds) {
    for (auto& outbound : outbounds) {
        const auto it = outbound.find("default");
        if (it == outbound.end()) {
            continue;
        }
        const std::vector<std::string> members = usable_strings(json_member(outbound, "outbounds"));
        const bool member =
            it->is_string() && std::find(members.begin(), members.end(),
                                         trim_ws(it->get_ref<const std::string&>())) != members.end();
        if (!member) {
            outbound.erase(it);
        }
    }
}

// Completes or appends the selector tagged `tag` in `list`: its members, then `head` (trimmed,
// blank ones and repeats left out), then the node tags, then the trimmed default, each unless
// the selector has it already; its "default" is the trimmed default, else its first member,
// else "direct". The node tags must be trimmed, not blank, and differ from each other and from
// the head, as the node outbounds' tags do; then only the selector's own members need looking
// up for them, which keeps a plan of thousands of nodes cheap.
void complete_selector(json& list, std::string_view tag, std::string_view default_member,
                       std::span<const std::string> head, std::span<const std::string> node_tags) {
    std::vector<std::string> wanted_head;
    std::unordered_set<std::string> head_seen;
    for (const auto& candidate : head) {
        std::string trimmed = trim_ws(candidate);
        if (!trimmed.empty() && head_seen.insert(trimmed).second) {
            wanted_head.push_back(std::move(trimmed));
        }
    }
    const std::string trimmed_default = trim_ws(default_member);
    const bool default_is_new =
        !trimmed_default.empty() && !head_seen.contains(trimmed_default) &&
        std::find(node_tags.begin(), node_tags.end(), trimmed_default) == node_tags.end();

    json* selector = find_by_tag(list, tag);
    std::vector<std::string> members;
    if (selector != nullptr) {
        MemberList existing(*selector);
        for (const auto& member : wanted_head) {
            existing.push_unique(member);
        }
        existing.push_new(node_tags);
        if (default_is_new) {
            existing.push_unique(trimmed_default);
        }
        members = existing.take_members();
    } else {
        members = std::move(wanted_head);
        members.insert(members.end(), node_tags.begin(), node_tags.end());
        if (default_is_new) {
            members.push_back(trimmed_default);
        }
        json created = json::object();
        created["tag"] = std::string(tag);
        created["type"] = "selector";
        list.push_back(std::move(created));
        selector = &list.back();
    }
    // The trimmed default is always a member by now.
    if (!trimmed_default.empty()) {
        (*selector)["default"] = trimmed_default;
    } else if (!members.empty()) {
        (*selector)["default"] = members.front();
    } else {
        (*selector)["default"] = std::string(k_tag_direct);
    }
    (*selector)["outbounds"] = string_array(std::move(members));
}

} // namespace

bool inject_node_ids_by_tag(json& outbounds, std::string_view tag, std::span<const std::string> node_tags) {
    if (!outbounds.is_array()) {
        return false;
    }
    json* group = find_by_tag(outbounds, tag);
    if (group == nullptr) {
        return false;
    }
    MemberList members(*group);
    for (const auto& node_tag : node_tags) {
        members.push_unique(node_tag);
    }
    (*group)["outbounds"] = members.members();
    return true;
}

void apply_selector_rule(json& document, std::string_view tag, std::string_view default_member,
                         std::vector<std::string> candidates) {
    json list = take_object_outbounds(document);
    complete_selector(list, tag, default_member, candidates, {});
    document["outbounds"] = std::move(list);
}

RenderedOutbounds render_outbounds(json& document, const json& package, std::span<const json* const> nodes,
                                   const OutboundChoices& choices, NodeOutboundForm form) {
    json list = take_object_outbounds(document);
    NetworkSettingsMemo network_settings;
    const NodeOutboundContext context{choices.current_year, resolver_tag(document),
                                      choices.ss2022_key_material, &network_settings};

    // Each node's id is read once, not at every comparison, and copied only when trimming
    // changes it.
    std::deque<std::string> trimmed_ids;
    std::vector<std::pair<std::string_view, const json*>> ordered;
    ordered.reserve(nodes.size());
    for (const json* node : nodes) {
        ordered.emplace_back(string_value_view(*node, "id", trimmed_ids), node);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // sing-box refuses a whole configuration in which two outbounds share a tag, and a node
    // tagged like a template outbound would change where that outbound's traffic goes: the
    // first holder of a tag keeps it.
    std::unordered_set<std::string> taken = taken_tags(document, list, ordered.size());
    std::vector<std::string> node_tags;
    std::map<std::string, RenderedNodeLabel, std::less<>> node_labels;
    std::vector<SkippedNode> skipped;
    node_tags.reserve(ordered.size());
    std::string written;
    if (form == NodeOutboundForm::text) {
        // Room for the usual size of a node outbound's text, so that thousands of them are
        // not copied at every growth; pages that stay unused are never touched.
        written.reserve(ordered.size() * 640);
    }
    IndentedTextWriter writer(written);
    const auto end_written_run = [&] {
        if (!written.empty()) {
            list.push_back(std::move(written));
            written.clear();
        }
    };
    const auto add = [&](json outbound) {
        if (form == NodeOutboundForm::text) {
            const std::size_t run_size = written.size();
            try {
                written += run_size == 0 ? "    " : ",\n    ";
                writer.append(outbound, 4);
                return;
            } catch (const json::exception&) {
                written.resize(run_size);
                end_written_run();
            }
        }
        list.push_back(std::move(outbound));
    };
    for (const auto& [id, node] : ordered) {
        auto outbound = build_node_outbound(*node, package, context);
        if (!outbound) {
            skipped.push_back(SkippedNode{get_string_value(*node, "id"), outbound.error().kind,
                                          std::move(outbound.error().reason)});
            continue;
        }
        auto tag = tag_of(*outbound);
        if (tag && taken.contains(*tag)) {
            skipped.push_back(SkippedNode{get_string_value(*node, "id"), NodeSkipKind::refused,
                                          std::string(k_taken_tag_reason)});
            continue;
        }
        if (tag) {
            taken.insert(*tag);
            node_labels.emplace(*tag, RenderedNodeLabel{trimmed_string(json_member(*node, "name")),
                                                        trimmed_string(json_member(*node, "country"))});
            node_tags.push_back(std::move(*tag));
        }
        add(std::move(*outbound));
    }
    end_written_run();

    const bool main_found = inject_into(list, k_selector_main, node_tags);
    const bool auto_found = inject_into(list, k_tag_auto, node_tags);
    if (auto_found && !node_tags.empty()) {
        keep_only_tunnel_members(list, k_tag_auto);
    }
    if (!main_found && !auto_found) {
        inject_into(list, k_tag_node_select, node_tags);
    }

    drop_defaults_outside_members(list);
    const bool has_auto = find_by_tag(list, k_tag_auto) != nullptr;

    // Only a node's own outbound may stand for the node: a skipped node named like a template
    // outbound ("block", "selectorOther") must not turn the selectors to that outbound.
    std::optional<std::string> selected = choices.selected_node_id;
    bool selected_built =
        selected && std::find(node_tags.begin(), node_tags.end(), *selected) != node_tags.end();
    if (!selected_built && !choices.selected_node_from_selection && !node_tags.empty()) {
        selected = *std::min_element(node_tags.begin(), node_tags.end());
        selected_built = true;
    }
    std::string selector_node = selected_built ? *selected : std::string(k_tag_direct);
    const std::string smart_default(has_auto ? k_tag_auto : k_tag_direct);
    const std::string direct(k_tag_direct);

    std::string main_default;
    std::string other_default = direct;
    switch (choices.mode) {
    case ConnectionMode::direct:
        main_default = direct;
        break;
    case ConnectionMode::split:
        main_default = selector_node;
        break;
    case ConnectionMode::smart:
        main_default = smart_default;
        break;
    case ConnectionMode::global:
        main_default = selector_node;
        other_default = selector_node;
        break;
    }

    const std::string auto_tag(k_tag_auto);
    const std::string main_tag(k_selector_main);
    complete_selector(list, k_selector_main, main_default, std::array{auto_tag, direct}, node_tags);
    complete_selector(list, k_selector_other, other_default, std::array{main_tag, auto_tag, direct},
                      node_tags);
    const std::array blocking = {direct, std::string(k_tag_block)};
    complete_selector(list, k_selector_ad, choices.ad_block_enabled ? k_tag_block : k_tag_direct, blocking,
                      {});
    complete_selector(list, k_selector_privacy, choices.privacy_enabled ? k_tag_block : k_tag_direct,
                      blocking, {});
    document["outbounds"] = std::move(list);
    return RenderedOutbounds{std::move(node_tags),     std::move(node_labels), std::move(skipped),
                             std::move(selector_node), std::move(selected),    has_auto};
}

} // namespace tamri
