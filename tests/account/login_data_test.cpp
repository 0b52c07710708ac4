/*
 * Tests for the login-reply reader. to_login_data turns a raw account-service reply into a
 * fixed-shape record holding user, packages, purchasableProducts, serverTimezone and
 * dynamicRateCases, and these tests expect it to fail only when the e-mail is unusable.
 * number_or_null and the rate-case parsers are checked on their own, because the record depends on
 * their lenient number and rate-case rules. build_node_map and selected_package are then checked
 * against the packages the record carries. A last test sends a real login request to a local
 * service and follows its reply through each of these readers.
 */
#include "account/login_data.h"

#include <gtest/gtest.h>

#include <limits>

#include "account/account_api.h"
#include "fixtures/account_service_stub.h"

namespace tamri {
namespace {

// Limits that number_or_null clamps out-of-range numbers to, so 1e300 comes back as k_max and
// -1e300 as k_min.
constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k_min = std::numeric_limits<std::int64_t>::min();

// Reads a reply and returns its user record. A failed read records a test failure with the reply
// dumped and returns null JSON, so the caller can still index the result.
json user_of(const json& reply) {
    auto data = to_login_data(reply);
    EXPECT_TRUE(data) << reply.dump();
    return data ? (*data)["user"] : json();
}

// The plain spaces and the trailing ideographic space (U+3000) around the e-mail are trimmed.
// Every other key is still present: absent values are null, packages is an empty array and
// dynamicRateCases is an empty object.
TEST(LoginData, MinimalReplyGivesEveryKeyWithAbsentValuesNull) {
    const auto data = to_login_data(json{{"result", "success"}, {"email", "  a@b.test \u3000"}});
    ASSERT_TRUE(data);
    const json expected = {
        {"dynamicRateCases", json::object()},
        {"packages", json::array()},
        {"purchasableProducts", nullptr},
        {"serverTimezone", nullptr},
        {"user",
         {{"affiliateBalance", nullptr},
          {"affiliateId", nullptr},
          {"affiliateVisitors", nullptr},
          {"balance", nullptr},
          {"clientId", nullptr},
          {"currency", nullptr},
          {"email", "a@b.test"},
          {"name", nullptr},
          {"numActiveTickets", nullptr},
          {"numDueInvoices", nullptr},
          {"numOverdueInvoices", nullptr}}},
    };
    EXPECT_EQ(expected, *data);
}

TEST(LoginData, OnlyAMissingOrBlankEmailFails) {
    const AppError missing = app_error("API_INVALID_RESPONSE", "Login response is missing email");
    // Each reply lacks a usable string e-mail: it is absent, null, a number, whitespace only, an
    // array, or the reply is not an object at all. Every one of them gives the same code and
    // message.
    for (const json& reply :
         {json{{"result", "success"}}, json{{"email", nullptr}}, json{{"email", 5}}, json{{"email", " \t\n"}},
          json{{"email", json::array({"a@b"})}}, json::array()}) {
        EXPECT_EQ(missing, to_login_data(reply).error()) << reply.dump();
    }
}

TEST(LoginData, UserFieldsAreReadLeniently) {
    struct Case {
        std::string name;
        json reply; // "email" is added
        std::string key;
        json expected;
    };
    const json client_detail_inner = {{"client_detail", {{"client_id", 3}}}};
    // The cases fix the lookup order for clientId. It reads client_detail.client first (clientid
    // before id, userid before id), then client_detail.client_detail when client is absent or not
    // an object, then affiliate.clientid. The first key present ends the search, even when its
    // value is null. Balance refuses text, while clientId, the stats counters and the affiliate
    // fields accept trimmed numeric text. Currency is kept exactly as sent; name is trimmed and
    // becomes null when blank.
    const std::vector<Case> cases{
        {"client id from trimmed text",
         {{"client_detail", {{"client", {{"client_id", " 42 "}}}}}},
         "clientId",
         42},
        {"first present key wins",
         {{"client_detail", {{"client", {{"clientid", 7}, {"id", 9}}}}}},
         "clientId",
         7},
        {"a present null ends the search",
         {{"client_detail", {{"client", {{"client_id", nullptr}, {"id", 9}}}}},
          {"affiliate", {{"clientid", 5}}}},
         "clientId",
         nullptr},
        {"userid before id", {{"client_detail", {{"client", {{"id", 1}, {"userid", 2}}}}}}, "clientId", 2},
        {"affiliate as the last source",
         {{"client_detail", {{"client", json::object()}}}, {"affiliate", {{"clientid", "5"}}}},
         "clientId",
         5},
        {"inner client_detail", {{"client_detail", client_detail_inner}}, "clientId", 3},
        {"client that is not an object falls to the inner record",
         {{"client_detail", {{"client", "x"}, {"client_detail", {{"id", 4}}}}}},
         "clientId",
         4},
        {"client_detail that is not an object",
         {{"client_detail", "x"}, {"affiliate", {{"clientid", 6}}}},
         "clientId",
         6},
        {"balance as text is refused", {{"balance", "42"}}, "balance", nullptr},
        {"whole balance is an integer", {{"balance", 12.0}}, "balance", 12},
        {"fractional balance stays", {{"balance", 12.5}}, "balance", 12.5},
        {"currency kept untrimmed", {{"currency", " USD "}}, "currency", " USD "},
        {"empty currency kept", {{"currency", ""}}, "currency", ""},
        {"currency of the wrong kind", {{"currency", 1}}, "currency", nullptr},
        {"name trimmed", {{"name", "  Ann Lee "}}, "name", "Ann Lee"},
        {"blank name", {{"name", "   "}}, "name", nullptr},
        {"counters from text",
         {{"client_detail", {{"stats", {{"numdueinvoices", "3"}}}}}},
         "numDueInvoices",
         3},
        {"counter of the wrong kind",
         {{"client_detail", {{"stats", {{"numactivetickets", true}}}}}},
         "numActiveTickets",
         nullptr},
        {"stats that are not an object",
         {{"client_detail", {{"stats", json::array({1})}}}},
         "numOverdueInvoices",
         nullptr},
        {"affiliate balance from text", {{"affiliate", {{"balance", " 3.25 "}}}}, "affiliateBalance", 3.25},
        {"affiliate that is not an object", {{"affiliate", "7"}}, "affiliateId", nullptr},
        {"affiliate visitors", {{"affiliate", {{"visitors", "40"}}}}, "affiliateVisitors", 40},
    };
    // The same valid e-mail is set on every case, so the read never fails and only the key under
    // test varies.
    for (const auto& c : cases) {
        json reply = c.reply;
        reply["email"] = "a@b.test";
        const json got = user_of(reply)[c.key];
        EXPECT_EQ(c.expected, got) << c.name;
        // JSON equality takes 12 and 12.0 as equal; the kind matters to the page.
        EXPECT_EQ(c.expected.type(), got.type()) << c.name;
    }
}

TEST(LoginData, PlansProductsAndTimezone) {
    const json plans = json::array({json{{"sid", 1}}, 5, "x"});
    // The reply uses package, purchasable_products and server_timezone, and these land under
    // camelCase keys. The product list is taken from the products array inside
    // purchasable_products, and the timezone is trimmed.
    auto data = to_login_data({{"email", "a@b.test"},
                               {"package", plans},
                               {"purchasable_products", {{"products", json::array({json{{"pid", 3}}})}}},
                               {"server_timezone", " Asia/Tokyo "}});
    ASSERT_TRUE(data);
    EXPECT_EQ(plans, (*data)["packages"]) << "plans are copied unchanged, whatever their kind";
    EXPECT_EQ(json::array({json{{"pid", 3}}}), (*data)["purchasableProducts"]);
    EXPECT_EQ("Asia/Tokyo", (*data)["serverTimezone"]);

    // Wrong kinds here: a package that is an object instead of an array gives an empty array,
    // products that are an object give null, and a blank timezone gives null.
    data = to_login_data({{"email", "a@b.test"},
                          {"package", {{"sid", 1}}},
                          {"purchasable_products", {{"products", {{"pid", 3}}}}},
                          {"server_timezone", "  "}});
    ASSERT_TRUE(data);
    EXPECT_EQ(json::array(), (*data)["packages"]);
    EXPECT_EQ(nullptr, (*data)["purchasableProducts"]);
    EXPECT_EQ(nullptr, (*data)["serverTimezone"]);
    // A purchasable_products that is itself an array, with no products key, also gives null. The
    // e-mail "a" is accepted, since this reader checks only for a missing or blank e-mail, not its
    // format.
    EXPECT_EQ(nullptr, (*to_login_data({{"email", "a"},
                                        {"purchasable_products", json::array()}}))["purchasableProducts"]);
}

TEST(LoginData, NumberOrNull) {
    struct Case {
        json value;
        NumericText text;
        json expected;
    };
    // With accepted, numeric text is read as a number; with refused, any string gives null, as the
    // "12" case shows.
    const auto accepted = NumericText::accepted;
    const auto refused = NumericText::refused;
    // Whole values come back as integers (12.0 gives 12, -0.0 gives 0), while fractions stay
    // floating. Text may carry a sign, a leading dot or an exponent. Hex, a decimal comma,
    // trailing letters, infinities and NaN give null. 1e-400 underflows to 0 and is kept, but
    // 1e400 gives null. Values beyond int64 clamp, including the largest unsigned value.
    // 9007199254740993 comes back as 9007199254740992, the nearest double, and
    // 9223372036854774784.0, the largest double below 2^63, stays exact.
    const std::vector<Case> cases{
        {12, refused, 12},
        {12.0, refused, 12},
        {-0.0, refused, 0},
        {12.5, refused, 12.5},
        {"12", refused, nullptr},
        {" 42 ", accepted, 42},
        {"1e3", accepted, 1000},
        {"+7", accepted, 7},
        {"-2.5", accepted, -2.5},
        {".5", accepted, 0.5},
        {"  -0 ", accepted, 0},
        {"1e-400", accepted, 0},
        {"1e400", accepted, nullptr},
        {"+-5", accepted, nullptr},
        {"0x10", accepted, nullptr},
        {"1,5", accepted, nullptr},
        {"12abc", accepted, nullptr},
        {"", accepted, nullptr},
        {"inf", accepted, nullptr},
        {"-Infinity", accepted, nullptr},
        {"NaN", accepted, nullptr},
        {1e300, refused, k_max},
        {-1e300, refused, k_min},
        {9223372036854775807ULL, refused, k_max},
        {18446744073709551615ULL, refused, k_max},
        {-9223372036854775807LL - 1, refused, k_min},
        {9007199254740993ULL, refused, 9007199254740992LL},
        {9223372036854774784.0, refused, 9223372036854774784LL},
        {true, accepted, nullptr},
        {nullptr, accepted, nullptr},
        {json::array({1}), accepted, nullptr},
        {json::object(), accepted, nullptr},
    };
    for (const auto& c : cases) {
        const json got = number_or_null(&c.value, c.text);
        EXPECT_EQ(c.expected, got) << c.value.dump();
        EXPECT_EQ(c.expected.type(), got.type()) << c.value.dump();
    }
    // A null pointer gives null as well.
    EXPECT_EQ(nullptr, number_or_null(nullptr, accepted));
}

TEST(LoginData, DynamicRateCaseMaps) {
    // Copies the returned id and entry pairs into a JSON object, so each case can be compared as
    // JSON.
    const auto parse = [](const json& value) {
        json out = json::object();
        for (auto& [id, entry] : parse_dynamic_rate_case_map(&value)) {
            out[id] = entry;
        }
        return out;
    };
    // The entry the JSON-text case must yield, keyed "2" from its case_id.
    const json two = {{"case_id", 2}, {"name", "Two"}};
    struct Case {
        std::string name;
        json value;
        json expected;
    };
    // Array form: only object elements count, and the first id key present decides. A null there
    // skips the entry even when a later key holds a value. Float ids, blank ids and ids above
    // int64 are skipped, while -7 becomes the key "-7". Ids are trimmed, so " a " replaces "a",
    // but the entry keeps its untrimmed id.
    const std::vector<Case> cases{
        {"JSON text of an array", " [{\"case_id\":2,\"name\":\"Two\"}] ", {{"2", two}}},
        {"float and blank ids are skipped",
         json::array({json{{"id", 1.5}}, json{{"id", "  "}}, json{{"id", -7}}, 3, "x"}),
         {{"-7", {{"id", -7}}}}},
        {"only the first present key counts",
         json::array({json{{"id", nullptr}, {"key", "k"}}, json{{"value", " v "}, {"case", "c"}}}),
         {{"c", {{"value", " v "}, {"case", "c"}}}}},
        {"id above the signed range", json::array({json{{"id", 18446744073709551615ULL}}}), json::object()},
        {"later duplicates replace earlier ones",
         json::array({json{{"id", "a"}, {"n", 1}}, json{{"id", " a "}, {"n", 2}}}),
         {{"a", {{"id", " a "}, {"n", 2}}}}},
        {"object of named cases",
         {{"timezone", "Asia/Tokyo"},
          {"server_timezone", "UTC"},
          {"peak", "Peak hours"},
          {" night ", {{"rate", 1}}},
          {"blank", " "},
          {"number", 5},
          {"cases", json::array({json{{"id", "x"}}})}},
         {{"peak", {{"name", "Peak hours"}}}, {" night ", {{"rate", 1}}}, {"x", {{"id", "x"}}}}},
        {"nested JSON text",
         "{\"dynamic_rate_case\":\"[{\\\"key\\\":\\\"k\\\"}]\"}",
         {{"k", {{"key", "k"}}}}},
        {"text that is not JSON", "peak", json::object()},
        {"blank text", "  ", json::object()},
        {"number", 5, json::object()},
        {"boolean", true, json::object()},
        {"null", nullptr, json::object()},
    };
    // Object form, as the cases show: timezone and server_timezone are dropped, and a string value
    // becomes {name: value}. Blank strings and numbers are dropped, object values keep their
    // untrimmed key, and a cases array is read like the array form. String input is parsed as
    // JSON, even when nested under dynamic_rate_case. Any other text, blank text, numbers,
    // booleans and null yield nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, parse(c.value)) << c.name;
    }
    // A null pointer gives an empty map.
    EXPECT_TRUE(parse_dynamic_rate_case_map(nullptr).empty());

    // A plan's case replaces the top-level one and those of earlier plans.
    const json top = json::array({json{{"id", "a"}, {"from", "top"}}, json{{"id", "b"}, {"from", "top"}}});
    // The string "not a plan" is skipped. Plan 2 overrides "a" after plan 1 did, and "b", which no
    // plan names, keeps its full top-level entry.
    const json plans = json::array({json{{"dynamic_rate_case", {{"a", {{"from", "plan 1"}}}}}}, "not a plan",
                                    json{{"dynamic_rate_case", {{"a", {{"from", "plan 2"}}}}}}});
    EXPECT_EQ((json{{"a", {{"from", "plan 2"}}}, {"b", {{"id", "b"}, {"from", "top"}}}}),
              normalize_dynamic_rate_cases(&top, plans));
    // Without a top-level map, plans given as an object rather than an array contribute nothing.
    EXPECT_EQ(json::object(), normalize_dynamic_rate_cases(nullptr, json::object()));
}

TEST(LoginData, NodeMapKeepsTheFirstNodeOfEachTrimmedId) {
    const json first = {{"id", "n1"}, {"plan", 1}};
    // Only node arrays are read, so the single-object node n9 and the package 5 add nothing. Nodes
    // with id 7, with a blank id, with no id, and the string "x" are skipped. " n1 " trims to n1,
    // which the first package already holds, so the first node stays. " n2\t" is stored under n2.
    const json data = {
        {"packages",
         json::array(
             {json{{"node",
                    json::array({first, json{{"id", 7}}, json{{"id", " "}}, "x", json{{"type", "vless"}}})}},
              json{{"node", {{"id", "n9"}}}}, 5,
              json{{"node", json::array({json{{"id", " n1 "}, {"plan", 2}}, json{{"id", " n2\t"}}})}}})}};
    const auto nodes = build_node_map(data);
    ASSERT_EQ(2u, nodes.size());
    EXPECT_EQ(first, nodes.at("n1"));
    EXPECT_EQ((json{{"id", " n2\t"}}), nodes.at("n2")) << "the node is copied unchanged";
    // A packages value that is an object, or data that is not an object, gives an empty map.
    EXPECT_TRUE(build_node_map(json{{"packages", json::object()}}).empty());
    EXPECT_TRUE(build_node_map(json::array()).empty());
}

TEST(LoginData, SelectedPackage) {
    const json plans =
        json::array({json{{"sid", 5}}, json{{"sid", " 7 "}}, json{{"sid", "7.0"}}, json{{"sid", "+8"}},
                     json{{"sid", "-9"}}, json{{"sid", 10.0}}, json{{"sid", "0x0b"}},
                     json{{"sid", 18446744073709551615ULL}}, json{{"sid", "007"}}, json{{"sid", "+-12"}}});
    struct Case {
        std::optional<std::int64_t> sid;
        std::size_t expected_index;
    };
    // A sid matches trimmed integer text with an optional sign: 7 matches " 7 ", 8 matches "+8"
    // and -9 matches "-9". "7.0", 10.0, "0x0b" and "+-12" never match. The unsigned maximum does
    // not match -1. No sid, or no match, falls back to the first plan.
    const std::vector<Case> cases{{std::nullopt, 0}, {5, 0},  {7, 1},  {8, 3}, {-9, 4}, {9, 0},
                                  {10, 0},           {11, 0}, {-1, 0}, {3, 0}, {-12, 0}};
    for (const auto& c : cases) {
        const AccountPackage* chosen = selected_package(plans, c.sid);
        ASSERT_NE(nullptr, chosen);
        EXPECT_EQ(&plans[c.expected_index], chosen) << (c.sid ? std::to_string(*c.sid) : "none");
    }
    // Leading zeros still spell a signed decimal integer.
    const json with_007 = json::array({json{{"sid", 1}}, json{{"sid", "007"}}});
    EXPECT_EQ(&with_007[1], selected_package(with_007, 7));
    // An empty array, or an object in place of an array, gives null.
    EXPECT_EQ(nullptr, selected_package(json::array(), 5));
    EXPECT_EQ(nullptr, selected_package(json::object(), std::nullopt));
}

TEST(LoginData, ShippedAccountThroughTheStandIn) {
    // The service runs locally with its default data, and the API endpoint points at it; the
    // client used trusts the test certificate authority.
    test::AccountServiceStub stub(test::AccountServiceStub::default_data());
    stub.start();
    BuildSettings settings;
    settings.account_api_endpoint = stub.endpoint();
    ApiCall call;
    call.action = k_action_login;
    call.email = "alice@example.test";
    call.password = "alice-password";
    const auto reply = api_request(*test::client_trusting_test_ca(), settings, call);
    ASSERT_TRUE(reply) << debug_form(reply.error());
    const auto data = to_login_data(*reply);
    ASSERT_TRUE(data);
    EXPECT_EQ((json{{"affiliateBalance", 3.25},
                    {"affiliateId", 7},
                    {"affiliateVisitors", 40},
                    {"balance", 12.5},
                    {"clientId", 101},
                    {"currency", "USD"},
                    {"email", "alice@example.test"},
                    {"name", "Alice Example"},
                    {"numActiveTickets", 2},
                    {"numDueInvoices", 1},
                    {"numOverdueInvoices", 0}}),
              (*data)["user"]);
    EXPECT_EQ(2u, (*data)["packages"].size());
    const json& cases = (*data)["dynamicRateCases"];
    EXPECT_EQ("Night", cases["night"]["name"]) << "the plan's case replaces the top-level one";
    EXPECT_EQ((json{{"name", "Peak hours"}}), cases["peak"]);
    const auto nodes = build_node_map(*data);
    EXPECT_EQ(19u, nodes.size()) << "every node of both plans, the unknown protocol included";
    EXPECT_EQ("127.0.0.12", nodes.at("n-vless-ws")["address"]) << "the first plan's node wins";
    // Asking for sid 12 picks the second package.
    EXPECT_EQ((*data)["packages"][1]["sid"], (*selected_package((*data)["packages"], 12))["sid"]);
}

} // namespace
} // namespace tamri
