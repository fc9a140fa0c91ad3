// The one IPv4 address and endpoint type: strict text forms, IPv4-mapped IPv6, the local rule.
#include "base/net.hpp"

#include <initializer_list>

#include <gtest/gtest.h>

namespace corvantis::net {
namespace {

TEST(Addresses, ParseIpv4AcceptsOnlyDottedDecimal) {
    EXPECT_EQ(parseIpv4("10.77.0.2"), (Ipv4{10, 77, 0, 2}));
    EXPECT_EQ(parseIpv4("0.0.0.0"), (Ipv4{0, 0, 0, 0}));
    EXPECT_EQ(parseIpv4("255.255.255.255"), (Ipv4{255, 255, 255, 255}));
    for (const char* bad : {"", "10.77.0", "10.77.0.2.", ".10.77.0.2", "10.77.0.2.1", "10..0.2", "+10.77.0.2",
                            "10.77.0.-2", "10.77.0.256", "10.77.0.02", "0x0a.0.0.1", "167772161", "10.77.0.2 ",
                            "1000.1.1.1", "::1"}) {
        EXPECT_FALSE(parseIpv4(bad).has_value()) << bad;
    }
}

TEST(Addresses, ParseEndpointAndPort) {
    EXPECT_EQ(parseEndpoint("10.77.0.2:41234"), (Endpoint{{10, 77, 0, 2}, 41234}));
    EXPECT_EQ(parseEndpoint("192.168.1.5:65535"), (Endpoint{{192, 168, 1, 5}, 65535}));
    EXPECT_EQ(parseEndpoint("10.0.0.1:00080"), (Endpoint{{10, 0, 0, 1}, 80}));
    for (const char* bad : {"", "10.77.0.2", "10.77.0.2:", ":80", "10.77.0.2:0", "10.77.0.2:65536", "10.77.0.2:+80",
                            "10.77.0.2:80 ", "10.77.0.2:123456", "10.77.0.256:80", "host:80", "10.77.0.2:80:1",
                            "[::1]:80"}) {
        EXPECT_FALSE(parseEndpoint(bad).has_value()) << bad;
    }
    EXPECT_EQ(parsePort("0"), std::uint16_t{0});
    EXPECT_EQ(parsePort("65535"), std::uint16_t{65535});
    for (const char* bad : {"", "65536", "-1", "1e3", "000000", " 1"}) {
        EXPECT_FALSE(parsePort(bad).has_value()) << bad;
    }
}

TEST(Addresses, UnmapIpv4) {
    EXPECT_EQ(unmapIpv4("::ffff:10.77.0.2"), (Ipv4{10, 77, 0, 2}));
    EXPECT_EQ(unmapIpv4("::FFFF:192.168.1.1"), (Ipv4{192, 168, 1, 1}));
    EXPECT_EQ(unmapIpv4("10.77.0.2"), (Ipv4{10, 77, 0, 2}));
    EXPECT_FALSE(unmapIpv4("::1").has_value());
    EXPECT_FALSE(unmapIpv4("fe80::1").has_value());
    EXPECT_FALSE(unmapIpv4("::ffff:10.77.0.2%eth0").has_value());
    EXPECT_FALSE(unmapIpv4("localhost").has_value());
}

TEST(Addresses, IsLocalRanges) {
    struct Case {
        const char* text;
        bool local;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"10.0.0.0", true},        {"10.255.255.255", true},   {"172.16.0.1", true},
             {"172.31.255.255", true},  {"172.15.255.255", false},  {"172.32.0.0", false},
             {"192.168.0.1", true},     {"192.169.0.1", false},     {"127.0.0.1", true},
             {"127.255.0.1", true},     {"169.254.1.1", true},      {"169.253.1.1", false},
             {"8.8.8.8", false},        {"100.64.0.1", false},      {"0.0.0.0", false},
             {"255.255.255.255", false}, {"::ffff:10.0.0.1", false}, {"fe80::1", false},
             {"::1", false},            {"", false}}) {
        EXPECT_EQ(isLocal(std::string_view(c.text)), c.local) << c.text;
    }
    EXPECT_TRUE(isLoopback({127, 1, 2, 3}));
    EXPECT_FALSE(isLoopback({10, 0, 0, 1}));
}

TEST(Addresses, EndpointText) {
    Endpoint e{{192, 168, 0, 10}, 8443};
    EXPECT_EQ(e.addressText(), "192.168.0.10");
    EXPECT_EQ(e.text(), "192.168.0.10:8443");
}

TEST(Addresses, EndpointHashSeparatesAddressAndPort) {
    EndpointHash h;
    EXPECT_EQ(h(Endpoint{{10, 0, 0, 1}, 5000}), h(Endpoint{{10, 0, 0, 1}, 5000}));
    EXPECT_NE(h(Endpoint{{10, 0, 0, 1}, 5000}), h(Endpoint{{10, 0, 0, 1}, 5001}));
    EXPECT_NE(h(Endpoint{{10, 0, 0, 1}, 5000}), h(Endpoint{{10, 0, 1, 0}, 5000}));
}

}  // namespace
}  // namespace corvantis::net
