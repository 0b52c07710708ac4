#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/error.h"

// The account snapshot built from a "login" reply, and the small routines that read it.
// Replies are outside input and are read leniently: a value of the wrong kind reads as
// absent, and only a missing e-mail address makes a reply unusable. All functions are pure
// and may be called from any thread.
namespace tamri {

// A JSON object with exactly the keys "dynamicRateCases", "packages", "purchasableProducts",
// "serverTimezone" and "user" (eleven keys, absent values null).
using LoginData = json;
// One element of "packages", copied unchanged from the reply ("sid", "uuid", "node", ...).
using AccountPackage = json;
// One element of a plan's "node" array, copied unchanged ("id", "type", "address", ...).
using AccountNode = json;

// The numeric text policy of `number_or_null`.
enum class NumericText { accepted, refused };

// A JSON number from a number or (when accepted) a trimmed decimal text: an integer when the
// value is whole (saturated to the signed 64-bit range), else a floating-point number; null
// for no value, another kind, text that does not parse, or a value that is not finite.
json number_or_null(const json* value, NumericText text);

// Case id -> case object, from a text (JSON text of the rest), an array of case objects or an
// object of named cases. Anything unreadable gives an empty map.
std::map<std::string, json> parse_dynamic_rate_case_map(const json* value);

// The top-level cases, then each plan's own "dynamic_rate_case" in plan order, later cases
// replacing earlier ones with the same id.
json normalize_dynamic_rate_cases(const json* top, const json& plans);

// `LoginData` of a "login" reply; fails only when the reply lacks a non-blank "email".
Result<LoginData> to_login_data(const json& reply);

// Node id (trimmed) -> node, over every plan's "node" list; the first node with an id wins.
std::map<std::string, AccountNode> build_node_map(const json& login_data);

// The plan whose "sid" (an integer, or text of a signed decimal integer) equals `product_sid`;
// the first plan when none matches or no sid is given; none when there are no plans.
// The result points into `plans`.
const AccountPackage* selected_package(const json& plans, std::optional<std::int64_t> product_sid);

} // namespace tamri
