#include "runtime/linux/tun_watch.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/singbox_runner.h"

namespace tamri {
namespace {

void ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto outcome = test::run_command(argv);
    ASSERT_EQ(0, outcome.exit_status) << outcome.output;
}

// The watch against the kernel's own tables, in the test's network namespace: a TUN link with
// a route in a table of its own and the policy rules around it, as sing-box sets them up, each
// piece taken away by another program and put back.
TEST(TunnelWatchTest, EveryPieceOfTheTunnelIsWatched) {
    TAMRI_REQUIRE_OWN_NETNS();
    ip({"tuntap", "add", "dev", "watch-old", "mode", "tun"});
    ip({"link", "set", "watch-old", "up"});
    std::string error;
    auto watch = TunnelWatch::open(error);
    ASSERT_TRUE(watch) << error;
    bool ambiguous = false;
    EXPECT_EQ(std::nullopt, watch->appeared_tun_link("watch-old", ambiguous));
    EXPECT_TRUE(ambiguous) << "a link of the name from before the watch is not the tunnel's";

    ip({"tuntap", "add", "dev", "watch-tun", "mode", "tun"});
    ambiguous = false;
    EXPECT_EQ(std::nullopt, watch->appeared_tun_link("watch-tun", ambiguous)) << "a link that is not up yet";
    // Another program's TUN link that comes up meanwhile is not taken for the tunnel's.
    ip({"tuntap", "add", "dev", "watch-zz", "mode", "tun"});
    ip({"link", "set", "watch-zz", "up"});
    EXPECT_EQ(std::nullopt, watch->appeared_tun_link("watch-tun", ambiguous));
    ip({"link", "set", "watch-tun", "up"});
    const auto link = watch->appeared_tun_link("watch-tun", ambiguous);
    EXPECT_FALSE(ambiguous);
    ASSERT_TRUE(link);
    EXPECT_EQ("watch-tun", link->name);
    ip({"link", "del", "watch-zz"});
    ip({"route", "add", "default", "dev", "watch-tun", "table", "2022"});
    ip({"rule", "add", "pref", "9000", "lookup", "2022", "suppress_prefixlength", "0"});
    ip({"rule", "add", "pref", "9001", "iif", "watch-tun", "goto", "9010"});
    // As sing-box leaves it: a main-table route longer than a default wins over the tunnel's.
    ip({"rule", "add", "pref", "9002", "lookup", "main", "suppress_prefixlength", "0"});
    ip({"rule", "add", "pref", "9003", "lookup", "2022"});
    ip({"rule", "add", "pref", "9010", "nop"});
    // Outside the tunnel's priorities: another program's rule is none of its business.
    ip({"rule", "add", "pref", "100", "lookup", "main"});
    ASSERT_EQ(TunnelFault{}, watch->watch(*link));
    EXPECT_EQ(TunnelFault{}, watch->look());

    const struct {
        const char* name;
        std::vector<std::string> take;
        std::vector<std::string> put_back;
        TunnelLoss loss;
    } cases[] = {
        // A rule of the tunnel that went counts by where traffic goes then: the later rule
        // into its table still takes every probe.
        {"a rule into the tunnel's table",
         {"rule", "del", "pref", "9000"},
         {"rule", "add", "pref", "9000", "lookup", "2022", "suppress_prefixlength", "0"},
         TunnelLoss::none},
        {"the goto target",
         {"rule", "del", "pref", "9010"},
         {"rule", "add", "pref", "9010", "nop"},
         TunnelLoss::none},
        // What another VPN's teardown takes by its loose delete: the LAN then takes the tunnel.
        {"the exception rule for the LAN",
         {"rule", "del", "table", "main", "suppress_prefixlength", "0"},
         {"rule", "add", "pref", "9002", "lookup", "main", "suppress_prefixlength", "0"},
         TunnelLoss::none},
        {"the tunnel's default route",
         {"route", "del", "default", "table", "2022"},
         {"route", "add", "default", "dev", "watch-tun", "table", "2022"},
         TunnelLoss::routing},
        {"the link taken down",
         {"link", "set", "watch-tun", "down"},
         {"link", "set", "watch-tun", "up"},
         TunnelLoss::link},
        {"another program's rule",
         {"rule", "del", "pref", "100"},
         {"rule", "add", "pref", "100", "lookup", "main"},
         TunnelLoss::none},
        // Routes that win over the tunnel's without touching it: what another VPN adds.
        {"half of IPv4 through another link",
         {"route", "add", "128.0.0.0/1", "dev", "watch-old"},
         {"route", "del", "128.0.0.0/1"},
         TunnelLoss::bypass},
    };
    for (const auto& c : cases) {
        ip(c.take);
        EXPECT_EQ(c.loss, watch->look().loss) << c.name;
        ip(c.put_back);
        if (c.loss == TunnelLoss::link) {
            // Taken down, the link lost its route with it.
            ip({"route", "add", "default", "dev", "watch-tun", "table", "2022"});
        }
        EXPECT_EQ(TunnelFault{}, watch->look()) << c.name << " put back";
    }
    {
        // A rule that went is told once, by what it was.
        test::LogCapture logs;
        ip({"rule", "del", "table", "main", "suppress_prefixlength", "0"});
        EXPECT_EQ(TunnelFault{}, watch->look());
        EXPECT_EQ(TunnelFault{}, watch->look());
        EXPECT_EQ(
            std::vector<std::string>{
                "[vpn] The tunnel's exception rule for the LAN went (priority 9002 (IPv4): "
                "from all lookup main suppress_prefixlength 0); LAN traffic now takes the "
                "tunnel"},
            logs.warnings());
        ip({"rule", "add", "pref", "9002", "lookup", "main", "suppress_prefixlength", "0"});
    }
    // A table of another program's that a rule before the tunnel's prefers.
    ip({"route", "add", "default", "dev", "watch-old", "table", "77"});
    ip({"rule", "add", "pref", "8999", "lookup", "77"});
    EXPECT_EQ((TunnelFault{TunnelLoss::bypass, "4.5.6.7", "watch-old"}), watch->look());
    EXPECT_EQ("Traffic to 4.5.6.7 goes through watch-old, outside sing-box TUN interface watch-tun",
              tunnel_fault_detail(watch->look(), *link));
    ip({"rule", "del", "pref", "8999"});
    // Rules before the tunnel's that select on what a packet carries: the probes ask as
    // traffic leaves, and a port no probe asks for is asked for the rule's sake.
    const std::string own_uid = std::to_string(::getuid());
    const struct {
        const char* name;
        std::vector<std::string> selects;
        TunnelLoss loss;
    } selecting[] = {
        {"TCP", {"ipproto", "tcp"}, TunnelLoss::bypass},
        {"UDP to port 53", {"ipproto", "udp", "dport", "53"}, TunnelLoss::bypass},
        {"a port no probe asks for", {"dport", "8080"}, TunnelLoss::bypass},
        {"a range of source ports", {"ipproto", "tcp", "sport", "40000-40100"}, TunnelLoss::bypass},
        {"ICMP", {"ipproto", "icmp"}, TunnelLoss::bypass},
        {"this user's uid", {"uidrange", own_uid + "-" + own_uid}, TunnelLoss::bypass},
        // Another user's traffic, and another VPN's own marked packets, are not this user's.
        {"another user's uid", {"uidrange", "54321-54321", "dport", "8080"}, TunnelLoss::none},
        {"a firewall mark", {"fwmark", "0x1234"}, TunnelLoss::none},
        {"a firewall mark and a port", {"fwmark", "0x1234", "dport", "8080"}, TunnelLoss::none},
    };
    for (const auto& c : selecting) {
        std::vector<std::string> add{"rule", "add", "pref", "8999"};
        add.insert(add.end(), c.selects.begin(), c.selects.end());
        add.insert(add.end(), {"lookup", "77"});
        ip(add);
        EXPECT_EQ(c.loss, watch->look().loss) << c.name;
        ip({"rule", "del", "pref", "8999"});
    }
    ip({"route", "del", "default", "table", "77"});
    EXPECT_EQ(TunnelFault{}, watch->look());
    // The machine's own on-link subnets: one no larger than a LAN that holds a probe address
    // is the LAN (the probe moves next to it); a larger one takes public traffic.
    const struct {
        const char* name;
        const char* address;
        TunnelFault fault;
    } on_link[] = {
        {"a LAN in public IPv4 space", "130.140.150.1/24", {}},
        {"a LAN of a /16", "130.140.1.1/16", {}},
        {"a LAN in public IPv6 space", "2400:1::5/64", {}},
        {"an on-link half of IPv4", "200.0.0.1/1", {TunnelLoss::bypass, "130.140.150.160", "watch-lan"}},
        {"an on-link /15", "130.140.1.1/15", {TunnelLoss::bypass, "130.140.150.160", "watch-lan"}},
    };
    // A link with a carrier: the kernel makes the prefix routes of its addresses.
    ip({"link", "add", "watch-lan", "type", "veth", "peer", "name", "watch-peer"});
    ip({"link", "set", "watch-lan", "up"});
    ip({"link", "set", "watch-peer", "up"});
    for (const auto& c : on_link) {
        std::vector<std::string> add{"addr", "add", c.address, "dev", "watch-lan"};
        if (std::string_view(c.address).find(':') != std::string_view::npos) {
            add.push_back("nodad");
        }
        ip(add);
        EXPECT_EQ(c.fault, watch->look()) << c.name;
        ip({"addr", "del", c.address, "dev", "watch-lan"});
    }
    ip({"link", "del", "watch-lan"});
    EXPECT_EQ(TunnelFault{}, watch->look());
    // An IPv6 address on the link makes IPv6 the tunnel's to carry: without a route it fails.
    ip({"addr", "add", "fd00:77::1/64", "dev", "watch-tun"});
    EXPECT_EQ((TunnelFault{TunnelLoss::bypass, "2400:1::1", ""}), watch->look());
    ip({"-6", "rule", "add", "pref", "9000", "lookup", "2022"});
    ip({"-6", "route", "add", "default", "dev", "watch-tun", "table", "2022"});
    EXPECT_EQ(TunnelFault{}, watch->look());
    EXPECT_TRUE(tun_link_is_up(*link));
    ip({"link", "del", "watch-tun"});
    EXPECT_EQ(TunnelLoss::link, watch->look().loss);
    EXPECT_FALSE(tun_link_is_up(*link));
    EXPECT_EQ("sing-box TUN interface watch-tun was lost",
              tunnel_fault_detail({TunnelLoss::link, {}, {}}, *link));
    ip({"-6", "rule", "del", "pref", "9000"});
    ip({"link", "del", "watch-old"});
    ip({"rule", "del", "pref", "9001"});
    ip({"rule", "del", "pref", "9002"});
    ip({"rule", "del", "pref", "9003"});
    ip({"rule", "del", "pref", "9000"});
    ip({"rule", "del", "pref", "9010"});
    ip({"rule", "del", "pref", "100"});
}

} // namespace
} // namespace tamri

namespace tamri {
namespace {

// What a start finds before it spawns sing-box: another tunnel's link, table or rules at the
// client's own ones, and what its own killed sing-box left (rules only), which is no obstacle.
TEST(TunnelWatchTest, AnotherTunnelsRoutingIsToldFromLeftovers) {
    TAMRI_REQUIRE_OWN_NETNS();
    // Rules an earlier test's runtime left in the namespace.
    for (int priority = 8600; priority <= 8610; ++priority) {
        while (test::run_command({"/usr/sbin/ip", "rule", "del", "pref", std::to_string(priority)})
                   .exit_status == 0) {
        }
    }
    ip({"tuntap", "add", "dev", "held-tun", "mode", "tun"});
    ip({"link", "set", "held-tun", "up"});
    const struct {
        const char* name;
        std::vector<std::vector<std::string>> make;
        std::vector<std::vector<std::string>> undo;
        std::optional<std::string> held;
    } cases[] = {
        {"nothing", {}, {}, std::nullopt},
        {"the rules a killed sing-box leaves",
         {{"rule", "add", "pref", "8600", "lookup", "2380"},
          {"rule", "add", "pref", "8602", "lookup", "main", "suppress_prefixlength", "0"},
          {"rule", "add", "pref", "8610", "nop"}},
         {{"rule", "del", "pref", "8600"}, {"rule", "del", "pref", "8602"}, {"rule", "del", "pref", "8610"}},
         std::nullopt},
        {"the link name",
         {{"tuntap", "add", "dev", "held0", "mode", "tun"}},
         {{"link", "del", "held0"}},
         "the link held0 exists"},
        {"routes in the table",
         {{"route", "add", "default", "dev", "held-tun", "table", "2380"}},
         {{"route", "del", "default", "table", "2380"}},
         "route table 2380 holds routes"},
        {"a rule into the table outside the span",
         {{"rule", "add", "pref", "9000", "lookup", "2380"}},
         {{"rule", "del", "pref", "9000"}},
         "a policy rule at priority 9000 leads into route table 2380"},
        {"a rule in the span into another table",
         {{"rule", "add", "pref", "8605", "lookup", "2022"}},
         {{"rule", "del", "pref", "8605"}},
         "a policy rule at priority 8605 leads into route table 2022"},
    };
    for (const auto& c : cases) {
        for (const auto& command : c.make) {
            ip(command);
        }
        EXPECT_EQ(c.held, tunnel_routing_in_use("held0", 2380, 8600)) << c.name;
        for (const auto& command : c.undo) {
            ip(command);
        }
    }
    ip({"link", "del", "held-tun"});
}

// An adopted tunnel is checked whole: its link, a route through it in its table, a rule into
// that table, and the kernel's answer for public addresses.
TEST(TunnelWatchTest, AnAdoptedTunnelNeedsItsTableItsRuleAndItsRoutes) {
    TAMRI_REQUIRE_OWN_NETNS();
    ip({"tuntap", "add", "dev", "adopt-tun", "mode", "tun"});
    ip({"link", "set", "adopt-tun", "up"});
    const TunLink link{static_cast<unsigned>(::if_nametoindex("adopt-tun")), "adopt-tun"};
    EXPECT_EQ(TunnelLoss::routing, check_adopted_tunnel(link, 2380).loss) << "no route, no rule";
    ip({"route", "add", "default", "dev", "adopt-tun", "table", "2380"});
    EXPECT_EQ(TunnelLoss::routing, check_adopted_tunnel(link, 2380).loss) << "no rule";
    ip({"rule", "add", "pref", "8603", "lookup", "2380"});
    EXPECT_EQ(TunnelFault{}, check_adopted_tunnel(link, 2380));
    ip({"rule", "add", "pref", "100", "lookup", "main"});
    ip({"route", "add", "0.0.0.0/1", "dev", "lo"});
    EXPECT_EQ((TunnelFault{TunnelLoss::bypass, "4.5.6.7", "lo"}), check_adopted_tunnel(link, 2380));
    ip({"route", "del", "0.0.0.0/1"});
    ip({"rule", "del", "pref", "100"});
    ip({"link", "set", "adopt-tun", "down"});
    EXPECT_EQ(TunnelLoss::link, check_adopted_tunnel(link, 2380).loss);
    ip({"rule", "del", "pref", "8603"});
    ip({"link", "del", "adopt-tun"});
}

} // namespace
} // namespace tamri
