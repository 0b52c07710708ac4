#include "runtime/tun_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    EXPECT_EQ(std::nullopt, watch->appeared_tun_link()) << "a link from before the watch is not the tunnel's";

    ip({"tuntap", "add", "dev", "watch-tun", "mode", "tun"});
    EXPECT_EQ(std::nullopt, watch->appeared_tun_link()) << "a link that is not up yet";
    ip({"link", "set", "watch-tun", "up"});
    const auto link = watch->appeared_tun_link();
    ASSERT_TRUE(link);
    EXPECT_EQ("watch-tun", link->name);
    ip({"route", "add", "default", "dev", "watch-tun", "table", "2022"});
    ip({"rule", "add", "pref", "9000", "lookup", "2022"});
    ip({"rule", "add", "pref", "9001", "iif", "watch-tun", "goto", "9010"});
    ip({"rule", "add", "pref", "9003", "lookup", "2022"});
    ip({"rule", "add", "pref", "9010", "nop"});
    // Outside the tunnel's priorities: another program's rule is none of its business.
    ip({"rule", "add", "pref", "100", "lookup", "main"});
    ASSERT_EQ(TunnelLoss::none, watch->watch(*link));
    EXPECT_EQ(TunnelLoss::none, watch->look());

    const struct {
        const char* name;
        std::vector<std::string> take;
        std::vector<std::string> put_back;
        TunnelLoss loss;
    } cases[] = {
        {"a rule into the tunnel's table",
         {"rule", "del", "pref", "9000"},
         {"rule", "add", "pref", "9000", "lookup", "2022"},
         TunnelLoss::routing},
        {"the goto target",
         {"rule", "del", "pref", "9010"},
         {"rule", "add", "pref", "9010", "nop"},
         TunnelLoss::routing},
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
    };
    for (const auto& c : cases) {
        ip(c.take);
        EXPECT_EQ(c.loss, watch->look()) << c.name;
        ip(c.put_back);
        if (c.loss == TunnelLoss::link) {
            // Taken down, the link lost its route with it.
            ip({"route", "add", "default", "dev", "watch-tun", "table", "2022"});
        }
        EXPECT_EQ(TunnelLoss::none, watch->look()) << c.name << " put back";
    }
    EXPECT_TRUE(tun_link_is_up(*link));
    ip({"link", "del", "watch-tun"});
    EXPECT_EQ(TunnelLoss::link, watch->look());
    EXPECT_FALSE(tun_link_is_up(*link));
    EXPECT_EQ("sing-box TUN interface watch-tun was lost", tunnel_loss_detail(TunnelLoss::link, *link));
    ip({"link", "del", "watch-old"});
    ip({"rule", "del", "pref", "9001"});
    ip({"rule", "del", "pref", "9003"});
    ip({"rule", "del", "pref", "9000"});
    ip({"rule", "del", "pref", "9010"});
    ip({"rule", "del", "pref", "100"});
}

} // namespace
} // namespace tamri
