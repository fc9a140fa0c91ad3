// Discovery rules without sockets: names, fingerprints, datagram decoding, subnets, the device
// table's cap, expiry and order, and what start checks before binding.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "discovery/discovery.hpp"

namespace corvantis::discovery {
namespace {

using namespace std::chrono_literals;

const std::string kFp(64, 'a');
const std::string kOwnFp(64, 'b');
const Ipv4 kSender{10, 77, 0, 12};

std::string announce(const std::string& name, const std::string& fp, long port, int version = 1,
                     const std::string& extra = "") {
    return fmt::format(R"({{"protocol":"corvantis","version":{},"name":{},"fingerprint":"{}","port":{}{}}})", version,
                       nlohmann::json(name).dump(), fp, port, extra);
}

TEST(DiscoveryRules, DeviceNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"Office PC", true},
        {"  padded  ", true},  // trimmed before the checks
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"", false},
        {"   ", false},
        {"zero\u200bwidth", false},
        {"rtl\u202emark", false},
        {"tab\tinside", false},
        {"c1\u0085control", false},
        {std::string("bad\xff"), false},
    };
    std::string sixtyFourChinese;
    for (int i = 0; i < 64; ++i) sixtyFourChinese += "雾";
    EXPECT_TRUE(validDeviceName(sixtyFourChinese));
    EXPECT_FALSE(validDeviceName(sixtyFourChinese + "梭"));
    for (const auto& c : cases) EXPECT_EQ(validDeviceName(c.name), c.valid) << c.name;
}

TEST(DiscoveryRules, Fingerprints) {
    EXPECT_EQ(normalFingerprint(std::string(64, 'A')), std::string(64, 'a'));
    EXPECT_EQ(normalFingerprint("0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789"),
              "0123456789abcdefabcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_FALSE(normalFingerprint(std::string(63, 'a')));
    EXPECT_FALSE(normalFingerprint(std::string(65, 'a')));
    EXPECT_FALSE(normalFingerprint(std::string(63, 'a') + "g"));
}

TEST(DiscoveryRules, DecodingRefusesEveryBadDatagram) {
    struct Case {
        const char* what;
        std::string datagram;
        Ipv4 sender;
    };
    std::string longName = std::string(65, 'n');
    std::string big = announce("pc", kFp, 4000, 1, ",\"pad\":\"" + std::string(700, 'p') + "\"");
    const std::vector<Case> cases = {
        {"empty", "", kSender},
        {"public sender", announce("pc", kFp, 4000), {8, 8, 8, 8}},
        {"loopback sender", announce("pc", kFp, 4000), {127, 0, 0, 1}},
        {"not JSON", "corvantis", kSender},
        {"JSON list", "[1]", kSender},
        {"other protocol", R"({"protocol":"other","version":1,"name":"pc","fingerprint":")" + kFp + R"(","port":1})", kSender},
        {"no protocol", R"({"version":1,"name":"pc","fingerprint":")" + kFp + R"(","port":1})", kSender},
        {"version 2", announce("pc", kFp, 4000, 2), kSender},
        {"version 1.0", R"({"protocol":"corvantis","version":1.0,"name":"pc","fingerprint":")" + kFp + R"(","port":1})", kSender},
        {"port 0", announce("pc", kFp, 0), kSender},
        {"port 65536", announce("pc", kFp, 65536), kSender},
        {"port -1", announce("pc", kFp, -1), kSender},
        {"port as text", R"({"protocol":"corvantis","version":1,"name":"pc","fingerprint":")" + kFp + R"(","port":"1"})", kSender},
        {"63-digit fingerprint", announce("pc", std::string(63, 'a'), 4000), kSender},
        {"non-hex fingerprint", announce("pc", std::string(63, 'a') + "z", 4000), kSender},
        {"65-character name", announce(longName, kFp, 4000), kSender},
        {"zero-width space", announce("zero\u200bwidth", kFp, 4000), kSender},
        {"empty name", announce(" ", kFp, 4000), kSender},
        {"own fingerprint", announce("me", kOwnFp, 4000), kSender},
        {"own fingerprint upper case", announce("me", std::string(64, 'B'), 4000), kSender},
        {"invalid UTF-8", announce("pc", kFp, 4000, 1, ",\"x\":\"\xc3\x28\""), kSender},
        {"mac not text", announce("pc", kFp, 4000, 1, ",\"mac\":5"), kSender},
    };
    for (const auto& c : cases) EXPECT_FALSE(decodeAnnouncement(c.datagram, c.sender, kOwnFp)) << c.what;

    // 769 bytes is one too many; the same announcement cut to 768 is taken.
    std::string padded = announce("pc", kFp, 4000, 1, ",\"pad\":\"\"");
    padded.insert(padded.size() - 2, std::string(768 - padded.size(), 'p'));
    ASSERT_EQ(padded.size(), 768u);
    EXPECT_TRUE(decodeAnnouncement(padded, kSender, kOwnFp));
    padded.insert(padded.size() - 2, "p");
    EXPECT_FALSE(decodeAnnouncement(padded, kSender, kOwnFp));
    EXPECT_GT(big.size(), kMaxDatagram);
    EXPECT_FALSE(decodeAnnouncement(big, kSender, kOwnFp));
}

TEST(DiscoveryRules, DecodedDevice) {
    auto d = decodeAnnouncement(announce("  书房电脑 ", std::string(64, 'C'), 41234, 1, R"(,"mac":"02-AB-CD-EF-01-23","extra":[1,2])"),
                                {192, 168, 1, 20}, kOwnFp);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, std::string(64, 'c'));
    EXPECT_EQ(d->Fingerprint, d->id);
    EXPECT_EQ(d->name, "书房电脑");
    EXPECT_EQ(d->address, "192.168.1.20:41234");
    EXPECT_EQ(d->mac, "02:ab:cd:ef:01:23");
    EXPECT_EQ(deviceJson(*d).dump(),
              R"({"id":")" + std::string(64, 'c') + R"(","name":"书房电脑","address":"192.168.1.20:41234","mac":"02:ab:cd:ef:01:23"})");

    // A MAC that is no unicast address, or none at all, leaves the device without one.
    for (const std::string mac : {"ff:ff:ff:ff:ff:ff", "", "00:00:00:00:00:00", "01:00:5e:00:00:01", "junk"}) {
        auto m = decodeAnnouncement(announce("pc", kFp, 1, 1, ",\"mac\":\"" + mac + "\""), {169, 254, 3, 4}, kOwnFp);
        ASSERT_TRUE(m) << mac;
        EXPECT_EQ(m->mac, "") << mac;
        EXPECT_FALSE(deviceJson(*m).contains("mac"));
    }
}

TEST(DiscoveryRules, AnnouncementWireForm) {
    Announcement a;
    a.name = "pc";
    a.fingerprint = kFp;
    a.port = 41234;
    EXPECT_EQ(encodeAnnouncement(a), R"({"protocol":"corvantis","version":1,"name":"pc","fingerprint":")" + kFp +
                                         R"(","port":41234})");
    a.mac = "02:11:22:33:44:55";
    EXPECT_EQ(encodeAnnouncement(a), R"({"protocol":"corvantis","version":1,"name":"pc","fingerprint":")" + kFp +
                                         R"(","port":41234,"mac":"02:11:22:33:44:55"})");
    // The longest valid name (64 four-byte characters) still fits one datagram.
    std::string widest;
    for (int i = 0; i < 64; ++i) widest += "\U0001F600";
    a.name = widest;
    EXPECT_LE(encodeAnnouncement(a).size(), kMaxDatagram);
    auto back = decodeAnnouncement(encodeAnnouncement(a), kSender, kOwnFp);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, widest);
}

TEST(DiscoveryRules, Subnets) {
    struct Case {
        Ipv4 address;
        int prefix;
        std::optional<std::pair<Ipv4, Ipv4>> want;  // network, broadcast
    };
    const std::vector<Case> cases = {
        {{192, 168, 1, 10}, 24, std::pair<Ipv4, Ipv4>{{192, 168, 1, 0}, {192, 168, 1, 255}}},
        {{10, 77, 0, 11}, 8, std::pair<Ipv4, Ipv4>{{10, 0, 0, 0}, {10, 255, 255, 255}}},
        {{169, 254, 7, 1}, 16, std::pair<Ipv4, Ipv4>{{169, 254, 0, 0}, {169, 254, 255, 255}}},
        {{192, 168, 1, 10}, 30, std::pair<Ipv4, Ipv4>{{192, 168, 1, 8}, {192, 168, 1, 11}}},
        {{192, 168, 1, 10}, 31, std::nullopt},
        {{192, 168, 1, 10}, 32, std::nullopt},
        {{192, 168, 1, 10}, 0, std::nullopt},
        {{172, 16, 0, 1}, 8, std::nullopt},   // broadcast 172.255.255.255 is public
        {{8, 8, 8, 8}, 24, std::nullopt},
        {{127, 0, 0, 1}, 8, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = subnetOf(c.address, c.prefix, "02:00:00:00:00:01");
        ASSERT_EQ(s.has_value(), c.want.has_value()) << net::Endpoint{c.address, 0}.addressText() << "/" << c.prefix;
        if (!s) continue;
        EXPECT_EQ(s->local, c.address);
        EXPECT_EQ(s->network, c.want->first);
        EXPECT_EQ(s->broadcast, c.want->second);
    }
    auto s = *subnetOf({192, 168, 1, 10}, 24, "");
    EXPECT_TRUE(s.hostAddress({192, 168, 1, 1}));
    EXPECT_FALSE(s.hostAddress({192, 168, 1, 0}));
    EXPECT_FALSE(s.hostAddress({192, 168, 1, 255}));
    EXPECT_FALSE(s.hostAddress({192, 168, 2, 1}));
}

TEST(DiscoveryRules, HardwareAddressText) {
    const std::uint8_t good[] = {0x02, 0xAB, 0, 0, 0, 1}, group[] = {0x01, 0, 0x5e, 0, 0, 1}, zero[6] = {},
                       eight[] = {2, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(macText(good), "02:ab:00:00:00:01");
    EXPECT_EQ(macText(group), "");
    EXPECT_EQ(macText(zero), "");
    EXPECT_EQ(macText(eight), "");
}

Device device(std::string name, std::string id) {
    Device d;
    d.name = std::move(name);
    d.id = std::move(id);
    d.Fingerprint = d.id;
    d.address = "10.77.0.12:4000";
    return d;
}

TEST(DiscoveryRules, TableKeepsOnlyDevicesOfLocalSubnets) {
    const std::vector<Subnet> subnets = {*subnetOf({10, 77, 0, 11}, 24, "")};
    DeviceTable t;
    const auto now = Clock::now();
    EXPECT_FALSE(t.record(device("a", "1"), {10, 77, 1, 12}, subnets, now));   // private, other subnet
    EXPECT_FALSE(t.record(device("a", "1"), {10, 77, 0, 255}, subnets, now));  // the subnet's broadcast
    EXPECT_FALSE(t.record(device("a", "1"), {10, 77, 0, 0}, subnets, now));    // its network address
    EXPECT_FALSE(t.record(device("a", "1"), {10, 77, 0, 12}, {}, now));        // no subnets at all
    EXPECT_EQ(t.size(), 0u);
    EXPECT_TRUE(t.record(device("a", "1"), {10, 77, 0, 12}, subnets, now));
    EXPECT_EQ(t.size(), 1u);
}

TEST(DiscoveryRules, TableExpiryCapAndOrder) {
    const std::vector<Subnet> subnets = {*subnetOf({10, 77, 0, 11}, 24, "")};
    DeviceTable t;
    const auto t0 = Clock::now();
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(t.record(device(fmt::format("d{:02}", i), fmt::format("{:064x}", i)), kSender, subnets,
                             t0 + std::chrono::milliseconds(i)));
    }
    // Full of fresh devices: a newcomer is ignored, a known one is refreshed.
    EXPECT_FALSE(t.record(device("new", std::string(64, 'f')), kSender, subnets, t0 + 1s));
    EXPECT_TRUE(t.record(device("d05-renamed", fmt::format("{:064x}", 5)), kSender, subnets, t0 + 1s));
    EXPECT_EQ(t.size(), 64u);
    // Once the oldest is 7 s old it makes room.
    EXPECT_FALSE(t.record(device("new", std::string(64, 'f')), kSender, subnets, t0 + 7s - 1ms));
    EXPECT_TRUE(t.record(device("new", std::string(64, 'f')), kSender, subnets, t0 + 7s));
    auto list = t.current(t0 + 7s);
    EXPECT_EQ(list.size(), 64u);

    // Expiry: two lost announcements (6.x s) keep a device, 7 s drops it.
    DeviceTable e;
    ASSERT_TRUE(e.record(device("x", "1"), kSender, subnets, t0));
    EXPECT_EQ(e.current(t0 + 6999ms).size(), 1u);
    EXPECT_EQ(e.current(t0 + 7s).size(), 0u);

    // Sorted by name, equal names by id, as bytes.
    std::vector<Device> sorted = {device("b", "2"), device("a", "9"), device("b", "1"), device("Z", "5"),
                                  device("书", "3")};
    sortDevices(sorted);
    std::vector<std::string> order;
    for (const auto& d : sorted) order.push_back(d.name + d.id);
    EXPECT_EQ(order, (std::vector<std::string>{"Z5", "a9", "b1", "b2", "书3"}));
}

TEST(DiscoveryRules, StartChecksItsOwnAnnouncement) {
    struct Case {
        Own own;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"pc", "10.77.0.11", kFp}, std::string(kBadOwnAddressText)},
        {{"pc", "10.77.0.11:0", kFp}, std::string(kBadOwnAddressText)},
        {{"pc", "10.77.0.11:65536", kFp}, std::string(kBadOwnAddressText)},
        {{"pc", "host:4000", kFp}, std::string(kBadOwnAddressText)},
        {{"pc", "[::1]:4000", kFp}, std::string(kBadOwnAddressText)},
        {{"", "10.77.0.11:4000", kFp}, std::string(kBadOwnIdentityText)},
        {{"a\u200bb", "10.77.0.11:4000", kFp}, std::string(kBadOwnIdentityText)},
        {{"pc", "10.77.0.11:4000", std::string(63, 'a')}, std::string(kBadOwnIdentityText)},
    };
    for (const auto& c : cases) {
        auto r = announcingFor(c.own);
        ASSERT_FALSE(r) << c.own.address << " " << c.own.name;
        EXPECT_EQ(r.error().text(), c.error);
    }
    auto ok = announcingFor({" pc ", "0.0.0.0:4000", std::string(64, 'E')});
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->announcement.name, "pc");
    EXPECT_EQ(ok->announcement.fingerprint, std::string(64, 'e'));
    EXPECT_EQ(ok->announcement.port, 4000);
    EXPECT_EQ(ok->address, Ipv4{});

    // A cancelled context ends start before anything else.
    auto ctx = Context::withCancel(Context::background());
    ctx->cancel();
    auto s = start(ctx, kPort, {"pc", "10.77.0.11:4000", kFp});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(errCanceled()));
}

}  // namespace
}  // namespace corvantis::discovery
