/*
 * Turns a raw login reply into the canonical `LoginData` object and provides the readers that
 * later walk it. `to_login_data` picks fields leniently from the reply and passes every numeric
 * field through `number_or_null`. It merges top-level and per-plan dynamic rate cases through
 * `normalize_dynamic_rate_cases`, which rests on the mutually recursive `collect_cases` walk.
 * `build_node_map` and `selected_package` then read the "packages" array that `to_login_data`
 * copies in unchanged.
 */
#include "account/login_data.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "common/json_util.h"
#include "common/text.h"
#include "common/value_helpers.h"

namespace tamri {

namespace {

// Texts that hold JSON text of further cases, or objects of objects, recurse; real replies
// nest a level or two, and nothing deeper than the JSON reader's own limit is walked.
constexpr std::size_t k_max_case_depth = k_max_json_depth;

// Exactly 2^63, the first double that no longer fits `std::int64_t`; `number_or_null` compares
// against it and its negation before casting.
constexpr double k_two_pow_63 = 9223372036854775808.0;

// The case id of an element's id value: text unchanged, a signed 64-bit integer in decimal.
std::optional<std::string> case_id_of(const json& value) {
    // Text is returned untrimmed; `collect_case_array` trims it afterwards.
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // Numbers go through `json_as_int64`; when it gives no value, and for every other kind, there
    // is no id.
    if (const auto integer = json_as_int64(value)) {
        return std::to_string(*integer);
    }
    return std::nullopt;
}

// Declared ahead because `collect_case_object` and `collect_cases` call each other.
void collect_cases(const json* value, std::map<std::string, json>& cases, std::size_t depth);

void collect_case_array(const json& array, std::map<std::string, json>& cases) {
    // Order matters: the first of these keys found in an element is the only one consulted.
    static constexpr std::array<const char*, 6> k_id_keys{
        "id", "key", "case_id", "case", "dynamic_rate_case", "value"};
    for (const json& element : array) {
        if (!element.is_object()) {
            continue;
        }
        // Only the first key present counts, whatever its value holds.
        std::optional<std::string> id;
        for (const char* key : k_id_keys) {
            if (const json* candidate = json_member(element, key)) {
                // Example: {"id": null, "key": "a"} stops at "id", `case_id_of` gives nothing, and
                // the element is skipped without trying "key".
                id = case_id_of(*candidate);
                break;
            }
        }
        if (!id) {
            continue;
        }
        std::string trimmed = trim_ws(*id);
        if (trimmed.empty()) {
            continue;
        }
        // Ids are compared after trimming, so " a" and "a" collapse to "a" and the later element
        // replaces the earlier; the whole element, id key included, is stored.
        cases.insert_or_assign(std::move(trimmed), element);
    }
}

// Plain entries keep the current depth; only nested case collections go one level deeper.
void collect_case_object(const json& object, std::map<std::string, json>& cases, std::size_t depth) {
    for (const auto& [key, value] : object.items()) {
        // These keys hold further case collections in any of the accepted forms, merged into the
        // same map.
        if (key == "cases" || key == "dynamic_rate_case") {
            collect_cases(&value, cases, depth + 1);
        } else if (key == "timezone" || key == "server_timezone") {
            continue;
        } else if (value.is_object()) {
            // An object value becomes a case under its key as written, untrimmed.
            cases.insert_or_assign(key, value);
        } else if (auto name = trimmed_string(&value)) {
            cases.insert_or_assign(key, json{{"name", std::move(*name)}});
        }
    }
}

void collect_cases(const json* value, std::map<std::string, json>& cases, std::size_t depth) {
    // Depth counts each re-parse of text and each nested "cases" or "dynamic_rate_case" key. Array
    // elements are not walked further, so they add no depth.
    if (value == nullptr || depth > k_max_case_depth) {
        return;
    }
    if (value->is_string()) {
        const std::string text = trim_ws(value->get_ref<const std::string&>());
        if (text.empty()) {
            return;
        }
        // Text that fails to parse yields nothing. Example: the text [{"id": 5}] parses to an
        // array and yields case "5".
        if (const auto parsed = parse_json(text)) {
            collect_cases(&*parsed, cases, depth + 1);
        }
    } else if (value->is_array()) {
        collect_case_array(*value, cases);
    } else if (value->is_object()) {
        collect_case_object(*value, cases, depth);
    }
}

} // namespace

json number_or_null(const json* value, NumericText text) {
    if (value == nullptr) {
        return nullptr;
    }
    double number = 0;
    if (value->is_number()) {
        number = value->get<double>();
    } else if (value->is_string() && text == NumericText::accepted) {
        const auto parsed = parse_decimal_number(trim_ws(value->get_ref<const std::string&>()));
        if (!parsed) {
            return nullptr;
        }
        number = *parsed;
    } else {
        return nullptr;
    }
    // A non-finite result gives null, whichever branch produced it.
    if (!std::isfinite(number)) {
        return nullptr;
    }
    // A fractional value stays floating-point: 2.5 gives 2.5, while 3.0 becomes the integer 3.
    if (std::trunc(number) != number) {
        return number;
    }
    // Casting a double outside the range is undefined: clamp first. The largest double below
    // 2^63 is 2^63 - 1024, so everything from 2^63 up saturates.
    if (number >= k_two_pow_63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // -2^63 itself is representable and in range, so only values below it saturate.
    if (number < -k_two_pow_63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(number);
}

std::map<std::string, json> parse_dynamic_rate_case_map(const json* value) {
    std::map<std::string, json> cases;
    collect_cases(value, cases, 0);
    return cases;
}

// If `plans` is not an array, only the top-level cases count.
json normalize_dynamic_rate_cases(const json* top, const json& plans) {
    std::map<std::string, json> cases = parse_dynamic_rate_case_map(top);
    if (plans.is_array()) {
        for (const json& plan : plans) {
            for (auto& [id, entry] : parse_dynamic_rate_case_map(json_member(plan, "dynamic_rate_case"))) {
                cases.insert_or_assign(id, std::move(entry));
            }
        }
    }
    // The map keeps ids sorted, so the object's keys come out in id order. No cases gives {},
    // never null.
    json result = json::object();
    for (auto& [id, entry] : cases) {
        result[id] = std::move(entry);
    }
    return result;
}

Result<LoginData> to_login_data(const json& reply) {
    auto email = trimmed_string(json_member(reply, "email"));
    if (!email) {
        // Only the e-mail is mandatory; every other field falls back to null or an empty array.
        return fail(app_error("API_INVALID_RESPONSE", "Login response is missing email"));
    }
    const json* package = json_member(reply, "package");
    // A missing or non-array "package" becomes [], so later readers always find an array.
    json packages = package != nullptr && package->is_array() ? *package : json::array();

    const json* client_detail = json_member(reply, "client_detail");
    const json* client = nullptr;
    const json* stats = nullptr;
    if (client_detail != nullptr && client_detail->is_object()) {
        const json* outer = json_member(*client_detail, "client");
        const json* inner = json_member(*client_detail, "client_detail");
        // "client" wins over the nested "client_detail". When neither is an object, there is no
        // client and the id can come only from the affiliate.
        client = outer != nullptr && outer->is_object()   ? outer
                 : inner != nullptr && inner->is_object() ? inner
                                                          : nullptr;
        const json* found_stats = json_member(*client_detail, "stats");
        stats = found_stats != nullptr && found_stats->is_object() ? found_stats : nullptr;
    }
    const json* affiliate = json_member(reply, "affiliate");
    if (affiliate != nullptr && !affiliate->is_object()) {
        affiliate = nullptr;
    }
    const auto from = [](const json* record, const char* key) {
        return record != nullptr ? json_member(*record, key) : nullptr;
    };

    // The first key present decides, even when it holds null.
    const json* client_id = nullptr;
    if (client != nullptr) {
        for (const char* key : {"client_id", "clientid", "userid", "id"}) {
            if ((client_id = json_member(*client, key)) != nullptr) {
                break;
            }
        }
    }
    // The affiliate fallback applies only when no key was present at all. Example: client
    // {"client_id": null, "id": 9} gives a null clientId, not 9, and the affiliate is not
    // consulted.
    if (client_id == nullptr) {
        client_id = from(affiliate, "clientid");
    }

    const auto name = trimmed_string(json_member(reply, "name"));
    const json* currency = json_member(reply, "currency");
    // Only "balance" refuses text: "balance": "12.50" gives null, while the affiliate's "balance":
    // "12.50" gives 12.5.
    json user = {
        {"affiliateBalance", number_or_null(from(affiliate, "balance"), NumericText::accepted)},
        {"affiliateId", number_or_null(from(affiliate, "id"), NumericText::accepted)},
        {"affiliateVisitors", number_or_null(from(affiliate, "visitors"), NumericText::accepted)},
        {"balance", number_or_null(json_member(reply, "balance"), NumericText::refused)},
        {"clientId", number_or_null(client_id, NumericText::accepted)},
        {"currency", currency != nullptr && currency->is_string() ? *currency : json(nullptr)},
        {"email", std::move(*email)},
        {"name", name ? json(*name) : json(nullptr)},
        {"numActiveTickets", number_or_null(from(stats, "numactivetickets"), NumericText::accepted)},
        {"numDueInvoices", number_or_null(from(stats, "numdueinvoices"), NumericText::accepted)},
        {"numOverdueInvoices", number_or_null(from(stats, "numoverdueinvoices"), NumericText::accepted)},
    };

    const json* purchasable = json_member(reply, "purchasable_products");
    const json* products = purchasable != nullptr ? json_member(*purchasable, "products") : nullptr;
    const auto timezone = trimmed_string(json_member(reply, "server_timezone"));

    LoginData data = json::object();
    // `packages` is read here before it is moved into the result on the next line; swapping the
    // two lines would merge cases from an empty value.
    data["dynamicRateCases"] =
        normalize_dynamic_rate_cases(json_member(reply, "dynamic_rate_case"), packages);
    data["packages"] = std::move(packages);
    data["purchasableProducts"] = products != nullptr && products->is_array() ? *products : json(nullptr);
    data["serverTimezone"] = timezone ? json(*timezone) : json(nullptr);
    data["user"] = std::move(user);
    return data;
}

// Reads the "packages" of a `LoginData`. Nodes whose id does not yield a trimmed string are
// ignored.
std::map<std::string, AccountNode> build_node_map(const json& login_data) {
    std::map<std::string, AccountNode> nodes;
    const json* packages = json_member(login_data, "packages");
    if (packages == nullptr || !packages->is_array()) {
        return nodes;
    }
    for (const json& plan : *packages) {
        const json* plan_nodes = json_member(plan, "node");
        if (plan_nodes == nullptr || !plan_nodes->is_array()) {
            continue;
        }
        for (const json& node : *plan_nodes) {
            if (auto id = trimmed_string(json_member(node, "id"))) {
                // `try_emplace` leaves an existing entry untouched, so a duplicate id later in the
                // packages is dropped.
                nodes.try_emplace(std::move(*id), node);
            }
        }
    }
    return nodes;
}

// The returned pointer aims into `plans`, so the caller must keep `plans` alive and unmodified
// while using it.
const AccountPackage* selected_package(const json& plans, std::optional<std::int64_t> product_sid) {
    if (!plans.is_array() || plans.empty()) {
        return nullptr;
    }
    if (!product_sid) {
        return &plans.front();
    }
    for (const json& plan : plans) {
        const json* sid = json_member(plan, "sid");
        if (sid == nullptr) {
            continue;
        }
        std::optional<std::int64_t> value = json_as_int64(*sid);
        // Text such as " 42 " is trimmed and parsed, matching `product_sid` 42.
        if (!value && sid->is_string()) {
            value = parse_signed_decimal_integer(trim_ws(sid->get_ref<const std::string&>()));
        }
        // An unreadable sid stays empty and never equals a `product_sid` that has a value.
        if (value == product_sid) {
            return &plan;
        }
    }
    return &plans.front();
}

} // namespace tamri
