/*
 * Tests the product catalogue. products_from_reply keeps products only when it is an array, and
 * keeps totalresults only when it is a whole number, using 0 otherwise. get_products then fetches
 * the catalogue from a local account service with no sign-in.
 */
#include "account/products.h"

#include <gtest/gtest.h>

#include "fixtures/account_service_stub.h"

namespace tamri {
namespace {

TEST(Products, CatalogueIsReadFromTheReply) {
    const json list = json::array({json{{"pid", 1}}, "x"});
    struct Case {
        std::string name;
        json reply;
        json expected;
    };
    // 12.0 becomes the integer 12 and -3 is kept, but 12.5, numeric text and null all become 0.
    const std::vector<Case> cases{
        {"whole number",
         {{"products", list}, {"totalresults", 12.0}},
         {{"products", list}, {"totalresults", 12}}},
        {"negative kept",
         {{"products", list}, {"totalresults", -3}},
         {{"products", list}, {"totalresults", -3}}},
        {"fraction", {{"totalresults", 12.5}}, {{"products", json::array()}, {"totalresults", 0}}},
        {"numeric text", {{"totalresults", "12"}}, {{"products", json::array()}, {"totalresults", 0}}},
        {"null", {{"totalresults", nullptr}}, {{"products", json::array()}, {"totalresults", 0}}},
        {"products not an array",
         {{"products", {{"pid", 1}}}, {"totalresults", 1}},
         {{"products", json::array()}, {"totalresults", 1}}},
        {"nothing", json::object(), {{"products", json::array()}, {"totalresults", 0}}},
    };
    for (const auto& c : cases) {
        const json got = products_from_reply(c.reply);
        EXPECT_EQ(c.expected, got) << c.name;
        EXPECT_TRUE(got["totalresults"].is_number_integer()) << c.name;
    }
}

TEST(Products, CatalogueNeedsNoSignIn) {
    test::AccountServiceStub stub(test::AccountServiceStub::default_data());
    stub.start();
    BuildSettings settings;
    settings.account_api_endpoint = stub.endpoint();
    const auto products = get_products(*test::client_trusting_test_ca(), settings);
    ASSERT_TRUE(products) << debug_form(products.error());
    EXPECT_EQ(3, (*products)["totalresults"]);
    EXPECT_EQ(test::AccountServiceStub::default_data()["products"], (*products)["products"]);
    const auto seen = stub.requests();
    // Exactly one request is made; the service records no violations, and its X-User-Act header
    // names the action.
    ASSERT_EQ(1u, seen.size());
    EXPECT_TRUE(seen[0].violations.empty()) << seen[0].to_json().dump();
    EXPECT_EQ("getproducts", seen[0].header("X-User-Act"));
}

} // namespace
} // namespace tamri
