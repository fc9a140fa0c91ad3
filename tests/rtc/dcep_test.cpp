#include <gtest/gtest.h>

#include <string>

#include "rtc/dcep.hpp"
#include "rtc/wire_bytes.hpp"

using namespace corvantis;
using namespace corvantis::rtc;

namespace {

using test::hex;

}  // namespace

TEST(Dcep, ParsesTheViewersChannels) {
    struct Case {
        const char* name;
        Bytes bytes;
        dcep::ChannelType type;
        bool ordered;
        std::optional<std::uint32_t> maxRetransmits, maxPacketLifeTime;
        std::uint16_t priority;
        std::string label, protocol;
    };
    const Case cases[] = {
        // Shaped as the viewer opens them: "control" ordered and reliable, "pointer" unordered with
        // maxRetransmits 0 (type 0x81, reliability 0).
        {"control", hex("03 00 01 00 00 00 00 00 00 07 00 00 63 6f 6e 74 72 6f 6c"), dcep::ChannelType::Reliable,
         true, std::nullopt, std::nullopt, 256, "control", ""},
        {"pointer", hex("03 81 01 00 00 00 00 00 00 07 00 00 70 6f 69 6e 74 65 72"),
         dcep::ChannelType::PartialReliableRexmitUnordered, false, 0u, std::nullopt, 256, "pointer", ""},
        {"ordered with retransmit limit", hex("03 01 00 00 00 00 00 05 00 01 00 00 78"),
         dcep::ChannelType::PartialReliableRexmit, true, 5u, std::nullopt, 0, "x", ""},
        {"ordered with lifetime", hex("03 02 00 80 00 00 01 f4 00 01 00 00 78"),
         dcep::ChannelType::PartialReliableTimed, true, std::nullopt, 500u, 128, "x", ""},
        {"unordered with lifetime", hex("03 82 00 00 00 00 00 0a 00 00 00 00"),
         dcep::ChannelType::PartialReliableTimedUnordered, false, std::nullopt, 10u, 0, "", ""},
        {"reliable unordered with protocol", hex("03 80 02 00 00 00 00 00 00 01 00 04 66 6a 73 6f 6e"),
         dcep::ChannelType::ReliableUnordered, false, std::nullopt, std::nullopt, 512, "f", "json"},
        {"utf-8 label", hex("03 00 00 00 00 00 00 00 00 06 00 00 e6 8e a7 e5 88 b6"), dcep::ChannelType::Reliable,
         true, std::nullopt, std::nullopt, 0, "控制", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dcep::messageType(c.bytes), dcep::MessageType::Open);
        auto o = dcep::parseOpen(c.bytes);
        ASSERT_TRUE(o.ok()) << o.error().text();
        EXPECT_EQ(o->channelType, c.type);
        EXPECT_EQ(o->ordered(), c.ordered);
        EXPECT_EQ(o->maxRetransmits(), c.maxRetransmits);
        EXPECT_EQ(o->maxPacketLifeTime(), c.maxPacketLifeTime);
        EXPECT_EQ(o->priority, c.priority);
        EXPECT_EQ(o->label, c.label);
        EXPECT_EQ(o->protocol, c.protocol);
        // What we would send for the same channel is byte for byte what arrived.
        auto built = dcep::buildOpen(*o);
        ASSERT_TRUE(built.ok());
        EXPECT_EQ(*built, c.bytes);
    }
}

TEST(Dcep, MalformedOpensAreRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"ack instead of open", hex("02")},
        {"fixed part cut", hex("03 00 01 00 00 00 00 00 00 07 00")},
        {"unknown channel type", hex("03 03 00 00 00 00 00 00 00 00 00 00")},
        {"unordered bit on unknown policy", hex("03 83 00 00 00 00 00 00 00 00 00 00")},
        {"label longer than message", hex("03 00 00 00 00 00 00 00 00 08 00 00 63 6f 6e 74 72 6f 6c")},
        {"protocol longer than message", hex("03 00 00 00 00 00 00 00 00 00 00 02 63")},
        {"trailing byte", hex("03 00 00 00 00 00 00 00 00 01 00 00 63 00")},
        {"lengths that wrap", hex("03 00 00 00 00 00 00 00 ff ff ff ff 63")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = dcep::parseOpen(c.bytes);
        ASSERT_FALSE(o.ok());
        EXPECT_NE(o.error().text().find("malformed data channel open"), std::string::npos) << o.error().text();
    }
}

TEST(Dcep, AckAndMessageTypes) {
    EXPECT_EQ(dcep::buildAck(), (Bytes{0x02}));
    EXPECT_EQ(dcep::messageType(dcep::buildAck()), dcep::MessageType::Ack);
    EXPECT_FALSE(dcep::messageType(Bytes{}).has_value());
    EXPECT_FALSE(dcep::messageType(Bytes{0x04}).has_value());
}

TEST(Dcep, BuildRefusesWhatCannotBeSaid) {
    dcep::Open o;
    o.label.assign(70000, 'l');
    EXPECT_FALSE(dcep::buildOpen(o).ok());
    dcep::Open bad;
    bad.channelType = static_cast<dcep::ChannelType>(0x05);
    EXPECT_FALSE(dcep::buildOpen(bad).ok());
    // A reliable channel carries no reliability parameter on the wire.
    dcep::Open reliable;
    reliable.reliability = 9;
    auto b = dcep::buildOpen(reliable);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(dcep::parseOpen(*b)->reliability, 0u);
}

TEST(Dcep, PayloadIdentifiers) {
    struct Case {
        bool text;
        std::size_t size;
        std::uint32_t ppid;
    };
    const Case cases[] = {{true, 5, 51}, {false, 5, 53}, {true, 0, 56}, {false, 0, 57}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ppid);
        EXPECT_EQ(dcep::ppidFor(c.text, c.size), c.ppid);
        EXPECT_EQ(dcep::isTextPpid(c.ppid), c.text);
        EXPECT_EQ(dcep::isEmptyPpid(c.ppid), c.size == 0);
    }
    EXPECT_FALSE(dcep::isTextPpid(dcep::kPpidControl).has_value());
    EXPECT_FALSE(dcep::isTextPpid(52).has_value());  // deprecated partial string
}

TEST(Dcep, ChannelTypeHelpers) {
    struct Case {
        dcep::ChannelType type;
        bool ordered;
        dcep::Reliability reliability;
    };
    const Case cases[] = {
        {dcep::ChannelType::Reliable, true, dcep::Reliability::Reliable},
        {dcep::ChannelType::ReliableUnordered, false, dcep::Reliability::Reliable},
        {dcep::ChannelType::PartialReliableRexmit, true, dcep::Reliability::Rexmit},
        {dcep::ChannelType::PartialReliableRexmitUnordered, false, dcep::Reliability::Rexmit},
        {dcep::ChannelType::PartialReliableTimed, true, dcep::Reliability::Timed},
        {dcep::ChannelType::PartialReliableTimedUnordered, false, dcep::Reliability::Timed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.type));
        EXPECT_EQ(dcep::isOrdered(c.type), c.ordered);
        EXPECT_EQ(dcep::reliabilityOf(c.type), c.reliability);
    }
}
