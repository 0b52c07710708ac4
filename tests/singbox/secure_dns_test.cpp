/*
 * Tests how the secureDns setting is read and applied to a sing-box config.
 * parse_secure_dns_target splits the text into a host, an optional port and a domain flag.
 * apply_secure_dns parses the text and puts a "dns_secure" TLS server first in dns.servers, with
 * detour "selectorMain". It points proxied rule sets at that server, and for a domain host it sets
 * a domain_resolver taken from the template. On any failure the config is left as it was, and with
 * no setting nothing changes. rule_set_names reads the trimmed rule-set names of a rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json_util.h"
#include "singbox/secure_dns.h"

namespace tamri {
namespace {

constexpr const char* k_invalid = "SINGBOX_SECURE_DNS_INVALID";

TEST(SecureDnsTest, SplitsHostAndPort) {
    struct Case {
        const char* text;
        std::string host;
        std::optional<std::uint16_t> port;
        bool is_domain;
    };
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1", std::nullopt, false},
        {" 192.0.2.1:853 ", "192.0.2.1", 853, false},
        {"192.0.2.1:0853", "192.0.2.1", 853, false},
        {"[2001:db8::1]:853", "2001:db8::1", 853, false},
        {"[2001:db8::1]", "2001:db8::1", std::nullopt, false},
        {"[2001:db8::1]:", "2001:db8::1", std::nullopt, false},
        {"[ 2001:db8::1 ]", "2001:db8::1", std::nullopt, false},
        {"[2001:db8::1]x", "[2001:db8::1]x", std::nullopt, true},
        {"[2001:db8::1]:x", "[2001:db8::1]:x", std::nullopt, true},
        {"[abc", "[abc", std::nullopt, true},
        {"2001:db8::abcd", "2001:db8::abcd", std::nullopt, false},
        {"2001:db8::", "2001:db8::", std::nullopt, false},
        {"dns-host", "dns-host", std::nullopt, true},
        {"dns-host:853", "dns-host", 853, true},
        {"dns-host:", "dns-host:", std::nullopt, true},
        {"dns-host:dot", "dns-host:dot", std::nullopt, true},
        {"01.2.3.4", "01.2.3.4", std::nullopt, true},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4", std::nullopt, false},
        {"fe80::1%eth0", "fe80::1%eth0", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto target = parse_secure_dns_target(c.text);
        ASSERT_TRUE(target.has_value()) << c.text << ": " << target.error().message;
        EXPECT_EQ((SecureDnsTarget{c.host, c.port, c.is_domain}), *target) << c.text;
    }
}

TEST(SecureDnsTest, RefusesUnreadableSettings) {
    struct Case {
        const char* text;
        AppError expected;
    };
    // The unbracketed IPv6 address ending in digits is refused, while the ones ending in hex
    // letters or "::" above parse. A port too large for any integer is still reported as its text.
    const Case cases[] = {
        {" \u3000", app_error(k_invalid, "secureDns is empty")},
        {"tls://192.0.2.1",
         app_error(k_invalid, "secureDns should be host or host:port, without URL scheme")},
        {"2001:db8::1", app_error(k_invalid, "IPv6 with port must use bracket form, e.g. [2001:db8::1]:853")},
        {":853", app_error(k_invalid, "secureDns server is empty")},
        {"[]:853", app_error(k_invalid, "secureDns server is empty")},
        {"192.0.2.1:0", app_error(k_invalid, "secureDns port must be 1-65535", json{{"port", "0"}})},
        {"192.0.2.1:65536", app_error(k_invalid, "secureDns port must be 1-65535", json{{"port", "65536"}})},
        {"h:99999999999999999999999",
         app_error(k_invalid, "secureDns port must be 1-65535", json{{"port", "99999999999999999999999"}})},
    };
    const json template_config = {{"dns", {{"servers", {{{"tag", "local"}}}}}}};
    for (const auto& c : cases) {
        json config = template_config;
        const auto result = apply_secure_dns(config, std::string(c.text));
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(c.expected, result.error()) << c.text;
        // A failed apply must not touch the config, not even partly.
        EXPECT_EQ(dump_compact(template_config), dump_compact(config)) << c.text;
    }
}

TEST(SecureDnsTest, PicksTheResolverOfADomainServer) {
    struct Case {
        const char* name;
        json servers;
        std::optional<std::string> resolver; // none: the call fails
    };
    // The tag "dns_resolver" is preferred wherever it stands, after trimming. Otherwise the first
    // non-blank string tag other than "dns_secure" is used, skipping entries that are not objects.
    // With neither, or when servers is not an array, a domain host fails.
    const Case cases[] = {
        {"dns_resolver wins", json::array({{{"tag", "local"}}, {{"tag", " dns_resolver "}}}), "dns_resolver"},
        {"first other tag", json::array({5, {{"tag", "dns_secure"}}, {{"tag", " "}}, {{"tag", "remote"}}}),
         "remote"},
        {"no tagged server", json::array({{{"type", "udp"}}, {{"tag", 5}}}), std::nullopt},
        {"servers not an array", json{{"tag", "x"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        json config = {{"dns", {{"servers", c.servers}}}};
        const auto result = apply_secure_dns(config, std::string("dns-host:853"));
        if (!c.resolver) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(app_error("SINGBOX_SECURE_DNS_RESOLVER_MISSING",
                                "secureDns is a domain but dns.domain_resolver is unavailable in template"),
                      result.error())
                << c.name;
            continue;
        }
        ASSERT_TRUE(result.has_value()) << c.name;
        // The resolver is set on servers[0], which is the inserted secure server.
        EXPECT_EQ(*c.resolver, config["dns"]["servers"][0]["domain_resolver"]) << c.name;
    }

    // Without a dns section an IP host creates one holding only the secure server. A domain host
    // fails, since no resolver exists, and creates nothing.
    json no_dns = {{"route", json::object()}};
    ASSERT_TRUE(apply_secure_dns(no_dns, std::string("192.0.2.1")).has_value());
    EXPECT_EQ(
        R"({"servers":[{"detour":"selectorMain","server":"192.0.2.1","tag":"dns_secure","tls":{},"type":"tls"}]})",
        dump_compact(no_dns["dns"]));
    json no_dns_domain = {{"route", json::object()}};
    EXPECT_FALSE(apply_secure_dns(no_dns_domain, std::string("dns-host")).has_value());
    EXPECT_FALSE(no_dns_domain.contains("dns"));
}

TEST(SecureDnsTest, PutsTheServerFirstAndCoversProxiedRuleSets) {
    // Route rules whose outbound is selectorMain, given as a string or inside an array and after
    // trimming, proxy sets a, b and d; set c goes direct, and the number 3 is ignored.
    json config = {
        {"dns",
         {{"servers", json::array({{{"tag", "dns_secure"}, {"server", "old"}}, {{"tag", "local"}}, 5})},
          {"rules", json::array({{{"rule_set", "x"}, {"server", "local"}},
                                 "junk",
                                 {{"rule_set", "a"}, {"server", " dns_secure "}}})}}},
        {"route",
         {{"rules", json::array({{{"outbound", "selectorMain"}, {"rule_set", json::array({"a", " b ", 3})}},
                                 {{"outbound", json::array({"direct", " selectorMain "})}, {"rule_set", "b"}},
                                 {{"outbound", "direct"}, {"rule_set", "c"}},
                                 {{"outbound", " selectorMain "}, {"rule_set", "d"}}})}}},
    };
    ASSERT_TRUE(apply_secure_dns(config, std::string("[2001:db8::1]:853")).has_value());
    // Set a keeps its existing rule as written, while b and d get new rules; the string rule and
    // the non-object server are gone. The old dns_secure server is replaced, its IPv6 host is
    // stored unbracketed with server_port 853, and an IP host gets no domain_resolver.
    EXPECT_EQ(
        R"({"rules":[{"rule_set":"a","server":" dns_secure "},{"rule_set":"b","server":"dns_secure"},{"rule_set":"d","server":"dns_secure"},{"rule_set":"x","server":"local"}],)"
        R"("servers":[{"detour":"selectorMain","server":"2001:db8::1","server_port":853,"tag":"dns_secure","tls":{},"type":"tls"},{"tag":"local"}]})",
        dump_compact(config["dns"]));

    // No proxied rule sets and no "rules": none is created; a non-array "rules" stays.
    json plain = {{"dns", {{"servers", json::array({{{"tag", "local"}}})}}}};
    ASSERT_TRUE(apply_secure_dns(plain, std::string("dns-host")).has_value());
    EXPECT_FALSE(plain["dns"].contains("rules"));
    EXPECT_EQ("local", plain["dns"]["servers"][0]["domain_resolver"]);
    json odd_rules = {{"dns", {{"servers", json::array({{{"tag", "local"}}})}, {"rules", "keep"}}}};
    ASSERT_TRUE(apply_secure_dns(odd_rules, std::string("192.0.2.1")).has_value());
    EXPECT_EQ("keep", odd_rules["dns"]["rules"]);
}

TEST(SecureDnsTest, NoSettingChangesNothing) {
    // Odd members such as a non-object server or a numeric route are left exactly as they were.
    const json config = {{"dns", {{"servers", json::array({{{"tag", "dns_secure"}}, 5})}}}, {"route", 1}};
    json copy = config;
    ASSERT_TRUE(apply_secure_dns(copy, std::nullopt).has_value());
    EXPECT_EQ(config, copy);
}

// Names are trimmed; blanks and non-strings are skipped, and anything without a rule_set member
// gives an empty list.
TEST(SecureDnsTest, RuleSetNames) {
    EXPECT_EQ((std::vector<std::string>{"a"}), rule_set_names(json{{"rule_set", " a "}}));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), rule_set_names(json{{"rule_set", {"a", " ", 1, " b"}}}));
    EXPECT_TRUE(rule_set_names(json{{"rule_set", " "}}).empty());
    EXPECT_TRUE(rule_set_names(json{{"rule_set", 5}}).empty());
    EXPECT_TRUE(rule_set_names(json::object()).empty());
    EXPECT_TRUE(rule_set_names(json::array()).empty());
}

} // namespace
} // namespace tamri
