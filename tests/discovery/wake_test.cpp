// Wake-on-LAN rules: MAC and target parsing, the choice of subnets, the packet, and which error a
// caller sees, with a recording sender instead of sockets.
#include <gtest/gtest.h>

#include "discovery/wake.hpp"

namespace corvantis::discovery {
namespace {

TEST(WakeRules, MacAddresses) {
    const Mac want{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (const char* text : {"02:11:22:33:44:55", "02-11-22-33-44-55", "021122334455", " 02:11:22:33:44:55 ",
                             "0211.2233.4455", "02:11:22:33:44:55\n"}) {
        auto m = parseWakeMAC(text);
        ASSERT_TRUE(m) << text;
        EXPECT_EQ(*m, want) << text;
    }
    EXPECT_EQ(macString(*parseWakeMAC("0A-BB-CC-DD-EE-FF")), "0a:bb:cc:dd:ee:ff");
    for (const char* text : {"", "00:00:00:00:00:00", "01:11:22:33:44:55", "ff:ff:ff:ff:ff:ff", "03:00:00:00:00:01",
                             "02:11:22:33:44", "02:11:22-33:44:55", "02:11:22:33:44:5g", "02112233445", "0211223344556",
                             "02:11:22:33:44:55:66", "02:11:22:33:44:55:66:77", "0211.2233.4455.6677", "02 11 22 33 44 55"}) {
        auto m = parseWakeMAC(text);
        ASSERT_FALSE(m) << text;
        EXPECT_TRUE(m.error().is(errWakeBadMAC())) << text;
        EXPECT_EQ(m.error().text(), "Wake-on-LAN requires a nonzero unicast MAC address");
    }
}

TEST(WakeRules, Targets) {
    EXPECT_EQ(*wakeAddress(""), std::nullopt);
    EXPECT_EQ(*wakeAddress("   "), std::nullopt);
    EXPECT_EQ(*wakeAddress("192.168.1.20"), (Ipv4{192, 168, 1, 20}));
    EXPECT_EQ(*wakeAddress(" 10.1.2.3:41234 "), (Ipv4{10, 1, 2, 3}));
    EXPECT_EQ(*wakeAddress("169.254.1.1:0"), (Ipv4{169, 254, 1, 1}));
    for (const char* text : {"8.8.8.8", "127.0.0.1", "192.168.1", "host.lan", "192.168.001.20", "192.168.1.20:x",
                             "192.168.1.20:65536", "192.168.100.200:654321", "[fe80::1]:9", "::ffff:192.168.1.2"}) {
        auto t = wakeAddress(text);
        ASSERT_FALSE(t) << text;
        EXPECT_TRUE(t.error().is(errWakeBadTarget())) << text;
        EXPECT_EQ(t.error().text(), "Wake-on-LAN target must be on a directly attached private IPv4 subnet");
    }
}

TEST(WakeRules, SubnetChoice) {
    const Subnet wide = *subnetOf({10, 0, 0, 5}, 8, "");
    const Subnet narrow = *subnetOf({10, 1, 0, 5}, 16, "");
    const Subnet home = *subnetOf({192, 168, 1, 10}, 24, "");
    const std::vector<Subnet> all = {wide, narrow, home};

    EXPECT_EQ(*wakeSubnets(std::nullopt, all), all);
    EXPECT_EQ(*wakeSubnets(Ipv4{10, 1, 2, 3}, all), std::vector<Subnet>{narrow});
    EXPECT_EQ(*wakeSubnets(Ipv4{10, 2, 2, 3}, all), std::vector<Subnet>{wide});
    EXPECT_EQ(*wakeSubnets(Ipv4{192, 168, 1, 20}, all), std::vector<Subnet>{home});
    // The broadcast or network address of the best subnet, or no subnet at all: bad target.
    for (Ipv4 t : {Ipv4{192, 168, 1, 255}, Ipv4{192, 168, 1, 0}, Ipv4{10, 1, 255, 255}, Ipv4{172, 16, 0, 1}}) {
        auto r = wakeSubnets(t, all);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(errWakeBadTarget()));
    }
    auto none = wakeSubnets(std::nullopt, {});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(errWakeNoInterface()));
    EXPECT_EQ(none.error().text(), "no private IPv4 broadcast interface for Wake-on-LAN");
}

TEST(WakeRules, MagicPacket) {
    const Mac mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    auto p = magicPacket(mac);
    ASSERT_EQ(p.size(), 102u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xff);
    for (int r = 0; r < 16; ++r) {
        for (int i = 0; i < 6; ++i) EXPECT_EQ(p[6 + r * 6 + i], mac[i]);
    }
}

struct sent {
    Ipv4 local, to;
    std::uint16_t port;
    std::size_t size;
};

TEST(WakeRules, SendingAndItsErrors) {
    const Subnet a = *subnetOf({10, 77, 0, 11}, 24, "");
    const Subnet b = *subnetOf({192, 168, 9, 1}, 24, "");
    std::vector<sent> log;
    std::vector<bool> outcomes;
    SendFn send = [&](const Ipv4& local, const Ipv4& to, std::uint16_t port, std::span<const std::uint8_t> data) -> Status {
        log.push_back({local, to, port, data.size()});
        const bool ok = outcomes.empty() ? true : outcomes[log.size() - 1];
        if (!ok) return Error("send to " + net::Endpoint{to, port}.text() + ": network unreachable");
        return {};
    };
    auto bg = Context::background();

    ASSERT_TRUE(wakeOn(bg, "02:11:22:33:44:55", "", {a, b}, send).ok());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].local, a.local);
    EXPECT_EQ(log[0].to, (Ipv4{10, 77, 0, 255}));
    EXPECT_EQ(log[0].port, 9);
    EXPECT_EQ(log[0].size, 102u);
    EXPECT_EQ(log[1].to, (Ipv4{192, 168, 9, 255}));

    log.clear();
    ASSERT_TRUE(wakeOn(bg, "021122334455", "192.168.9.77:41234", {a, b}, send).ok());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].local, b.local);

    // One failure among successes is still success; all failing joins the causes.
    log.clear();
    outcomes = {false, true};
    EXPECT_TRUE(wakeOn(bg, "02:11:22:33:44:55", "", {a, b}, send).ok());
    log.clear();
    outcomes = {false, false};
    auto failed = wakeOn(bg, "02:11:22:33:44:55", "", {a, b}, send);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "send Wake-on-LAN packet: send to 10.77.0.255:9: network unreachable; send to 192.168.9.255:9: network "
              "unreachable");
    EXPECT_FALSE(failed.error().is(errWakeNoInterface()));

    // The order of checks: MAC, then target, then the context, then the subnets.
    log.clear();
    auto cancelled = Context::withCancel(bg);
    cancelled->cancel();
    EXPECT_TRUE(wakeOn(cancelled, "01:00:00:00:00:01", "8.8.8.8", {}, send).error().is(errWakeBadMAC()));
    EXPECT_TRUE(wakeOn(cancelled, "02:00:00:00:00:01", "8.8.8.8", {}, send).error().is(errWakeBadTarget()));
    EXPECT_TRUE(wakeOn(cancelled, "02:00:00:00:00:01", "", {a}, send).error().is(errCanceled()));
    EXPECT_TRUE(wakeOn(bg, "02:00:00:00:00:01", "", {}, send).error().is(errWakeNoInterface()));
    EXPECT_TRUE(wakeOn(bg, "02:00:00:00:00:01", "192.168.9.255", {a, b}, send).error().is(errWakeBadTarget()));
    EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace corvantis::discovery
