#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "account/account_api.h"
#include "account/login_data.h"
#include "account/products.h"
#include "common/json_util.h"
#include "common/text.h"

// Everything that reads an account reply, fed one outside body. Shared by the fuzzer and by
// the test that replays its corpus and finds, so a find stays an ordinary test case.
namespace tamri::fuzz {

inline void exercise_account_reply(std::string_view body) {
    for (const char* action : {k_action_login, k_action_get_products}) {
        const auto reply = read_api_reply(action, 200, body);
        if (!reply) {
            (void)map_api_error_code(reply.error().message);
            (void)dump_compact(reply.error().details.value_or(json()));
            continue;
        }
        (void)dump_compact(products_from_reply(*reply));
        const auto data = to_login_data(*reply);
        if (!data) {
            continue;
        }
        (void)dump_compact(*data);
        (void)build_node_map(*data);
        const json& plans = (*data)["packages"];
        (void)selected_package(plans, static_cast<std::int64_t>(body.size() % 16));
        (void)selected_package(plans, std::nullopt);
    }
    // The same bytes as a text value: rate cases given as JSON text, numeric text, a message.
    const json text = utf8_lossy(body);
    (void)parse_dynamic_rate_case_map(&text);
    (void)number_or_null(&text, NumericText::accepted);
    (void)map_api_error_code(body);
}

} // namespace tamri::fuzz
