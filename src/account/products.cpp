/*
 * Fetches the product catalogue from the account service and reduces the reply to a fixed two-key
 * object.
 */
#include "account/products.h"

#include "account/account_api.h"
#include "account/login_data.h"
#include "common/json_util.h"

namespace tamri {

json products_from_reply(const json& reply) {
    const json* products = json_member(reply, "products");
    // Text is refused and a fractional number is not an integer, so "5" and 5.5 both end as 0.
    const json total = number_or_null(json_member(reply, "totalresults"), NumericText::refused);
    return json{{"products", products != nullptr && products->is_array() ? *products : json::array()},
                {"totalresults", total.is_number_integer() ? total : json(0)}};
}

Result<json> get_products(const HttpClient& http, const BuildSettings& settings) {
    ApiCall call;
    // Only the action is set on the call; no credentials are attached.
    call.action = k_action_get_products;
    auto reply = TRY(api_request(http, settings, call));
    return products_from_reply(reply);
}

} // namespace tamri
