#include <gtest/gtest.h>

#include "netinfo/netinfo.hpp"

using namespace corvantis;
using namespace corvantis::netinfo;

namespace {
Interface iface(std::string name, net::Ipv4 a, Link link, bool gw) {
    return Interface{std::move(name), a, std::move(link), gw};
}
}  // namespace

TEST(Netinfo, VirtualNameFragments) {
    struct Case { const char* name; bool virt; };
    const Case cases[] = {
        {"vEthernet (Default Switch)", true}, {"Ethernet 2", false}, {"eth0", false},
        {"enp3s0", false}, {"wlp2s0", false}, {"docker0", true}, {"br-1a2b3c", true},
        {"veth12ab", true}, {"virbr0", true}, {"tun0", true}, {"wg0", false},
        {"WireGuard Tunnel", true}, {"TAP-Windows Adapter", true}, {"tap 1", true},
        {"tap1", false}, {"Tailscale", true}, {"Npcap Loopback Adapter", true},
        {"VirtualBox Host-Only", true}, {"Bluetooth Network", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(looksVirtual({c.name}), c.virt);
    }
    // Any of several names (friendly name, description) can mark the adapter.
    EXPECT_TRUE(looksVirtual({"Ethernet 3", "Hyper-V Virtual Ethernet Adapter"}));
}

TEST(Netinfo, ScoresAndStableRanking) {
    EXPECT_EQ(linkScore(iface("a", {}, kWired, false)), 30);
    EXPECT_EQ(linkScore(iface("a", {}, kWired, true)), 45);
    EXPECT_EQ(linkScore(iface("a", {}, kWifi, true)), 35);
    EXPECT_EQ(linkScore(iface("a", {}, kUnknown, false)), 10);
    EXPECT_EQ(linkScore(iface("a", {}, kVirtual, true)), 0);

    auto ranked = Ranked({iface("v", {10, 0, 0, 1}, kVirtual, true), iface("u1", {10, 0, 0, 2}, kUnknown, false),
                          iface("w", {10, 0, 0, 3}, kWired, false), iface("u2", {10, 0, 0, 4}, kUnknown, false)});
    std::vector<std::string> names;
    for (auto& i : ranked) names.push_back(i.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"w", "u1", "u2", "v"}));
}

TEST(Netinfo, ChoosingTheInterface) {
    const net::Ipv4 wiredAddr{192, 168, 1, 10}, wifiAddr{192, 168, 2, 10}, vpnAddr{10, 8, 0, 2};
    const auto wiredNoGw = iface("eth0", wiredAddr, kWired, false);
    const auto wifiGw = iface("wlan0", wifiAddr, kWifi, true);
    const auto vpn = iface("tun0", vpnAddr, kVirtual, false);

    // No default route: the Wi-Fi adapter with a gateway (35) beats wired without one (30).
    auto [a, sureA] = choosePreferred({wiredNoGw, wifiGw}, nullptr);
    EXPECT_EQ(a.Name, "wlan0");
    EXPECT_TRUE(sureA);

    // Two wired adapters with gateways and no route: the first, not confidently.
    auto second = iface("eth1", {192, 168, 3, 10}, kWired, true);
    auto firstGw = iface("eth0", wiredAddr, kWired, true);
    auto [b, sureB] = choosePreferred({firstGw, second}, nullptr);
    EXPECT_EQ(b.Name, "eth0");
    EXPECT_FALSE(sureB);

    // The default route's address wins when it is not virtual.
    auto [c, sureC] = choosePreferred({wifiGw, wiredNoGw}, &wiredAddr);
    EXPECT_EQ(c.Name, "eth0");
    EXPECT_TRUE(sureC);

    // A route through a VPN adapter leaves the choice to the ranking.
    auto [d, sureD] = choosePreferred({vpn, wiredNoGw}, &vpnAddr);
    EXPECT_EQ(d.Name, "eth0");
    EXPECT_TRUE(sureD);

    auto [e, sureE] = choosePreferred({}, nullptr);
    EXPECT_EQ(e, Interface{});
    EXPECT_FALSE(sureE);

    // A single interface is a sure choice whatever its kind.
    auto [f, sureF] = choosePreferred({vpn}, nullptr);
    EXPECT_EQ(f.Name, "tun0");
    EXPECT_TRUE(sureF);
}

TEST(Netinfo, OnlyPrivateAddressesAreListed) {
    EXPECT_TRUE(isPrivate({10, 1, 2, 3}));
    EXPECT_TRUE(isPrivate({172, 16, 0, 1}));
    EXPECT_TRUE(isPrivate({172, 31, 255, 255}));
    EXPECT_FALSE(isPrivate({172, 32, 0, 1}));
    EXPECT_TRUE(isPrivate({192, 168, 0, 1}));
    EXPECT_FALSE(isPrivate({169, 254, 1, 2}));  // link-local never counts
    EXPECT_FALSE(isPrivate({127, 0, 0, 1}));
    EXPECT_FALSE(isPrivate({8, 8, 8, 8}));

    for (const auto& i : platformInterfaces()) {
        EXPECT_TRUE(isPrivate(i.Addr)) << i.Name;
        EXPECT_NE(i.Name, "lo");
    }
}

TEST(Netinfo, RouteLinkOfAnUnlistedAddressIsUnknown) {
    // Loopback is never listed, so the route to it has no known link.
    EXPECT_EQ(RouteLink(Context::background(), {127, 0, 0, 1}, 9), kUnknown);
    auto cancelled = Context::withCancel(Context::background());
    cancelled->cancel();
    EXPECT_EQ(RouteLink(cancelled, {127, 0, 0, 1}, 9), kUnknown);
}
