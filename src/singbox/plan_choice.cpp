/*
 * Picks the plan and the node to render from the login data. `choose_plan_and_node` collects the
 * object entries of "packages", picks one plan with `choose_package`, collects that plan's node
 * objects, and picks a node id from them with `choose_node_id`. Every pointer in the result
 * borrows from `login_data`, so that data must outlive the choice.
 */
#include "singbox/plan_choice.h"

#include "common/json_util.h"
#include "common/text.h"
#include "singbox/node_values.h"

namespace tamri {

namespace {

// A missing or non-array list gives an empty vector, and non-object entries are dropped without
// notice.
std::vector<const json*> object_entries(const json* list) {
    std::vector<const json*> entries;
    if (list == nullptr || !list->is_array()) {
        return entries;
    }
    for (const auto& entry : *list) {
        if (entry.is_object()) {
            entries.push_back(&entry);
        }
    }
    return entries;
}

// A missing or non-finite "sid" gives none; otherwise the number is truncated, as the header says.
std::optional<std::int64_t> plan_sid(const json& package) {
    const auto number = finite_number(json_member(package, "sid"));
    if (!number) {
        return std::nullopt;
    }
    return truncate_to_i64(*number);
}

// Needs a non-empty `packages`, because the last fallback reads `front()`. A plan with no sid
// never matches, since `product_sid` holds a value here.
const json& choose_package(const std::vector<const json*>& packages,
                           std::optional<std::int64_t> product_sid) {
    if (product_sid) {
        for (const json* package : packages) {
            if (plan_sid(*package) == product_sid) {
                return *package;
            }
        }
    }
    for (const json* package : packages) {
        const json* nodes = json_member(*package, "node");
        if (nodes != nullptr && nodes->is_array() && !nodes->empty()) {
            return *package;
        }
    }
    return *packages.front();
}

// The selected node's id when a node carries it, else the smallest usable id in byte order.
std::optional<std::string> choose_node_id(const std::vector<const json*>& nodes,
                                          const std::optional<std::string>& wanted) {
    if (nodes.empty()) {
        return std::nullopt;
    }
    // A blank selection counts as none, so a whitespace-only id never matches a node.
    const std::optional<std::string> trimmed_wanted =
        wanted && !is_blank(*wanted) ? std::optional<std::string>(trim_ws(*wanted)) : std::nullopt;
    if (trimmed_wanted) {
        for (const json* node : nodes) {
            const json* id = json_member(*node, "id");
            // Both sides are trimmed, so a node id " 7 " matches a wanted "7".
            if (id != nullptr && id->is_string() &&
                trim_ws(id->get_ref<const std::string&>()) == *trimmed_wanted) {
                return trimmed_wanted;
            }
        }
    }
    std::optional<std::string> smallest;
    for (const json* node : nodes) {
        auto id = get_string_value(*node, "id");
        // This is a byte-order comparison of `std::string`, so "10" sorts before "9".
        if (id && (!smallest || *id < *smallest)) {
            smallest = std::move(id);
        }
    }
    return smallest;
}

} // namespace

std::optional<PlanChoice> choose_plan_and_node(const json& login_data, const UserSelection& selection) {
    const std::vector<const json*> packages = object_entries(json_member(login_data, "packages"));
    // With no plan object, the caller gets none rather than a choice.
    if (packages.empty()) {
        return std::nullopt;
    }
    PlanChoice choice;
    choice.package = &choose_package(packages, selection.product_sid);
    choice.nodes = object_entries(json_member(*choice.package, "node"));
    choice.node_id = choose_node_id(choice.nodes, selection.node_id);
    // The fallback is the smallest id of a node; it equals the selection's text only when a
    // node carries that id, which is then the selection's own.
    choice.node_from_selection =
        choice.node_id && selection.node_id && trim_ws(*selection.node_id) == *choice.node_id;
    choice.plan_id = plan_sid(*choice.package);
    return choice;
}

} // namespace tamri
