#include <gtest/gtest.h>

#include <string>

#include "rtc/rtcp.hpp"
#include "rtc/wire_bytes.hpp"

using namespace corvantis;
using namespace corvantis::rtc;
using std::chrono::microseconds;

namespace {

using test::hex;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A viewer's receiver report about our video SSRC 0xdeadbeef: 25/256 lost, 12 packets lost in all.
const Bytes kRR = hex(
    "81 c9 00 07 00 00 00 01"
    "de ad be ef 19 00 00 0c 00 01 1a 2b 00 00 00 2d 12 34 56 78 00 01 00 00");
const Bytes kSdes = hex("81 ca 00 06 00 00 00 01 01 10 52 31 78 6c 39 4c 48 6d 4a 55 39 74 35 42 31 46 00 00");
// Generic NACK for 1000, 1001 and 1003.
const Bytes kNack = hex("81 cd 00 03 00 00 00 01 de ad be ef 03 e8 00 05");
const Bytes kPli = hex("81 ce 00 02 00 00 00 01 de ad be ef");
const Bytes kFir = hex("84 ce 00 04 00 00 00 01 00 00 00 00 de ad be ef 07 00 00 00");
// REMB of mantissa 0x23d09 << 2 = 586788 bit/s for one SSRC.
const Bytes kRemb = hex("8f ce 00 05 00 00 00 01 00 00 00 00 52 45 4d 42 01 0a 3d 09 de ad be ef");
// Transport-wide feedback: base 100, 6 statuses (run of 2 small; then a two-bit vector: not
// received, large, small, not received, and ignored tail), reference time 1 (64 ms), deltas
// 1 ms, 2 ms, -1 ms, 4 ms.
const Bytes kTwcc = hex(
    "8f cd 00 07 00 00 00 01 de ad be ef"
    "00 64 00 06 00 00 01 05 20 02 c9 00 04 08 ff fc 10 00 00 00");
// One-bit status vector: small, not received, small, small; reference time -1.
const Bytes kTwccOneBit = hex(
    "8f cd 00 06 00 00 00 01 de ad be ef"
    "ff ff 00 04 ff ff ff 00 ac 00 01 02 03 00 00 00");
const Bytes kBye = hex("81 cb 00 03 de ad be ef 04 62 79 65 21 00 00 00");
// An extended report (Chromium's rcvr-rtt) is kept as it is.
const Bytes kXr = hex("80 cf 00 04 00 00 00 01 04 00 00 02 00 00 00 01 00 00 00 02");

template <class T>
const T& as(const rtcp::Packet& p) {
    EXPECT_TRUE(std::holds_alternative<T>(p));
    static const T empty{};
    return std::holds_alternative<T>(p) ? std::get<T>(p) : empty;
}

}  // namespace

TEST(RtcpParse, ReceiverCompound) {
    // What the viewer's browser sends back for the video: RR + SDES, then feedback as it happens.
    auto dgram = concat({kRR, kSdes, kNack, kPli, kFir, kRemb, kTwcc, kXr, kBye});
    auto pkts = rtcp::parse(dgram);
    ASSERT_TRUE(pkts.ok()) << pkts.error().text();
    ASSERT_EQ(pkts->size(), 9u);

    const auto& rr = as<rtcp::ReceiverReport>((*pkts)[0]);
    EXPECT_EQ(rr.ssrc, 1u);
    ASSERT_EQ(rr.reports.size(), 1u);
    EXPECT_EQ(rr.reports[0].ssrc, 0xdeadbeefu);
    EXPECT_EQ(rr.reports[0].fractionLost, 25);
    EXPECT_EQ(rr.reports[0].cumulativeLost, 12);
    EXPECT_EQ(rr.reports[0].highestSequence, 0x11a2bu);
    EXPECT_EQ(rr.reports[0].jitter, 45u);
    EXPECT_EQ(rr.reports[0].lastSR, 0x12345678u);
    EXPECT_EQ(rr.reports[0].delaySinceLastSR, 65536u);

    const auto& sdes = as<rtcp::SourceDescription>((*pkts)[1]);
    ASSERT_EQ(sdes.chunks.size(), 1u);
    ASSERT_EQ(sdes.chunks[0].items.size(), 1u);
    EXPECT_EQ(sdes.chunks[0].items[0].type, 1);
    EXPECT_EQ(sdes.chunks[0].items[0].text, "R1xl9LHmJU9t5B1F");

    const auto& nack = as<rtcp::Nack>((*pkts)[2]);
    EXPECT_EQ(nack.mediaSsrc, 0xdeadbeefu);
    EXPECT_EQ(nack.lostSequences(), (std::vector<std::uint16_t>{1000, 1001, 1003}));

    EXPECT_EQ(as<rtcp::Pli>((*pkts)[3]).mediaSsrc, 0xdeadbeefu);

    const auto& fir = as<rtcp::Fir>((*pkts)[4]);
    ASSERT_EQ(fir.entries.size(), 1u);
    EXPECT_EQ(fir.entries[0].ssrc, 0xdeadbeefu);
    EXPECT_EQ(fir.entries[0].sequence, 7);

    const auto& remb = as<rtcp::Remb>((*pkts)[5]);
    EXPECT_EQ(remb.bitrate, 586788u);
    EXPECT_EQ(remb.ssrcs, (std::vector<std::uint32_t>{0xdeadbeef}));

    const auto& twcc = as<rtcp::TransportCC>((*pkts)[6]);
    EXPECT_EQ(twcc.baseSequence, 100);
    EXPECT_EQ(twcc.statusCount, 6);
    EXPECT_EQ(twcc.referenceTime, 1);
    EXPECT_EQ(twcc.feedbackCount, 5);
    using S = rtcp::TransportCC::Status;
    struct Want {
        std::uint16_t seq;
        S status;
        std::int32_t delta;
        std::int64_t arrivalUs;
    };
    const Want want[] = {{100, S::SmallDelta, 4, 65000}, {101, S::SmallDelta, 8, 67000}, {102, S::NotReceived, 0, 0},
                         {103, S::LargeDelta, -4, 66000}, {104, S::SmallDelta, 16, 70000}, {105, S::NotReceived, 0, 0}};
    ASSERT_EQ(twcc.packets.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(twcc.packets[i].sequence, want[i].seq);
        EXPECT_EQ(twcc.packets[i].status, want[i].status);
        EXPECT_EQ(twcc.packets[i].delta, want[i].delta);
        EXPECT_EQ(twcc.packets[i].arrivalUs, want[i].arrivalUs);
    }

    const auto& xr = as<rtcp::Other>((*pkts)[7]);
    EXPECT_EQ(xr.type, 207);
    EXPECT_EQ(xr.body.size(), 16u);

    const auto& bye = as<rtcp::Goodbye>((*pkts)[8]);
    EXPECT_EQ(bye.ssrcs, (std::vector<std::uint32_t>{0xdeadbeef}));
    EXPECT_EQ(bye.reason, "bye!");
}

TEST(RtcpParse, TransportCCOneBitVectorAndWrap) {
    auto pkts = rtcp::parse(kTwccOneBit);
    ASSERT_TRUE(pkts.ok()) << pkts.error().text();
    const auto& t = as<rtcp::TransportCC>((*pkts)[0]);
    EXPECT_EQ(t.referenceTime, -1);
    using S = rtcp::TransportCC::Status;
    ASSERT_EQ(t.packets.size(), 4u);
    // Sequence numbers wrap from 65535 to 0.
    EXPECT_EQ(t.packets[0].sequence, 65535);
    EXPECT_EQ(t.packets[1].sequence, 0);
    EXPECT_EQ(t.packets[0].status, S::SmallDelta);
    EXPECT_EQ(t.packets[1].status, S::NotReceived);
    EXPECT_EQ(t.packets[3].delta, 3);
    EXPECT_EQ(t.packets[3].arrivalUs, -64000 + (1 + 2 + 3) * 250);
}

TEST(RtcpParse, NegativeCumulativeLossAndPaddingOnTheLastPacket) {
    // Duplicates make the cumulative count negative (24-bit two's complement). The last packet
    // carries RTCP padding (P bit, count 4).
    auto rr = hex("81 c9 00 07 00 00 00 01 de ad be ef 00 ff ff ff 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00");
    auto padded = hex("a1 ce 00 03 00 00 00 01 de ad be ef 00 00 00 04");
    auto pkts = rtcp::parse(concat({rr, padded}));
    ASSERT_TRUE(pkts.ok()) << pkts.error().text();
    EXPECT_EQ(as<rtcp::ReceiverReport>((*pkts)[0]).reports[0].cumulativeLost, -1);
    EXPECT_EQ(as<rtcp::Pli>((*pkts)[1]).mediaSsrc, 0xdeadbeefu);
}

TEST(RtcpParse, MalformedDatagramsAreRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"short header", hex("81 c9 00")},
        {"version 1", hex("41 c9 00 01 00 00 00 01")},
        {"length past datagram", hex("81 c9 00 07 00 00 00 01")},
        {"trailing bytes", concat({kPli, hex("81 ce")})},
        {"padding before the last packet", concat({hex("a1 ce 00 03 00 00 00 01 de ad be ef 00 00 00 04"), kPli})},
        {"padding count zero", hex("a1 ce 00 03 00 00 00 01 de ad be ef 00 00 00 00")},
        {"padding count too large", hex("a1 ce 00 03 00 00 00 01 de ad be ef 00 00 00 10")},
        {"rr count past packet", hex("82 c9 00 07 00 00 00 01 de ad be ef 19 00 00 0c 00 01 1a 2b 00 00 00 2d 12 34 56 78 00 01 00 00")},
        {"sr without sender info", hex("80 c8 00 02 00 00 00 01 00 00 00 00")},
        {"rr without ssrc", hex("80 c9 00 00")},
        {"sdes item past packet", hex("81 ca 00 02 00 00 00 01 01 10 52 31")},
        {"sdes without terminator", hex("81 ca 00 02 00 00 00 01 01 02 52 31")},
        {"sdes chunk missing", hex("82 ca 00 02 00 00 00 01 01 01 52 00")},
        {"bye sources past packet", hex("82 cb 00 01 de ad be ef")},
        {"bye reason past packet", hex("81 cb 00 02 de ad be ef 09 62 79 65")},
        {"feedback without ssrcs", hex("81 ce 00 01 00 00 00 01")},
        {"nack without items", hex("81 cd 00 02 00 00 00 01 de ad be ef")},
        {"fir with a partial entry", hex("84 ce 00 03 00 00 00 01 00 00 00 00 de ad be ef")},
        {"remb ssrc count mismatch", hex("8f ce 00 05 00 00 00 01 00 00 00 00 52 45 4d 42 02 0a 3d 09 de ad be ef")},
        {"twcc header cut", hex("8f cd 00 03 00 00 00 01 de ad be ef 00 64 00 06")},
        {"twcc chunks missing", hex("8f cd 00 04 00 00 00 01 de ad be ef 00 64 00 06 00 00 01 05")},
        {"twcc deltas missing", hex("8f cd 00 05 00 00 00 01 de ad be ef 00 64 00 06 00 00 01 05 20 02 c9 00")},
        {"twcc reserved symbol", hex("8f cd 00 05 00 00 00 01 de ad be ef 00 64 00 01 00 00 01 05 60 01 00 00")},
        {"twcc empty run", hex("8f cd 00 05 00 00 00 01 de ad be ef 00 64 00 01 00 00 01 05 20 00 00 00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = rtcp::parse(c.bytes);
        ASSERT_FALSE(p.ok());
        EXPECT_NE(p.error().text().find("malformed rtcp packet"), std::string::npos) << p.error().text();
    }
}

TEST(RtcpParse, EveryTruncationIsHandled) {
    auto dgram = concat({kRR, kSdes, kNack, kPli, kFir, kRemb, kTwcc, kXr, kBye});
    for (std::size_t n = 0; n < dgram.size(); ++n) {
        auto p = rtcp::parse(std::span<const std::uint8_t>(dgram.data(), n));
        // Only cuts at a packet boundary parse, and then into fewer packets.
        if (p.ok()) {
            EXPECT_LT(p->size(), 9u) << n;
        }
    }
}

TEST(RtcpParse, RembSaturates) {
    // Exponent 63 with a full mantissa cannot fit 64 bits.
    auto p = rtcp::parse(hex("8f ce 00 04 00 00 00 01 00 00 00 00 52 45 4d 42 00 ff ff ff"));
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(as<rtcp::Remb>((*p)[0]).bitrate, std::numeric_limits<std::uint64_t>::max());
}

TEST(RtcpBuild, ReportsRoundTrip) {
    rtcp::ReportBlock b1{0x01020304, 200, -5, 70000, 33, 0xaabbccdd, 1234};
    rtcp::ReportBlock b2{0x05060708, 0, 8388607, 1, 0, 0, 0};
    rtcp::SenderReport sr{0x11223344, 0x0123456789abcdefull, 90000, 1000, 1200000, {b1, b2}};
    rtcp::ReceiverReport rr{0x55667788, {b2}};
    auto dgram = concat({rtcp::buildSenderReport(sr), rtcp::buildSdesCname(0x11223344, "corvantis-host"),
                         rtcp::buildReceiverReport(rr), rtcp::buildPli(1, 2)});
    auto pkts = rtcp::parse(dgram);
    ASSERT_TRUE(pkts.ok()) << pkts.error().text();
    ASSERT_EQ(pkts->size(), 4u);
    const auto& s = as<rtcp::SenderReport>((*pkts)[0]);
    EXPECT_EQ(s.ssrc, sr.ssrc);
    EXPECT_EQ(s.ntpTime, sr.ntpTime);
    EXPECT_EQ(s.rtpTime, sr.rtpTime);
    EXPECT_EQ(s.packetCount, sr.packetCount);
    EXPECT_EQ(s.octetCount, sr.octetCount);
    ASSERT_EQ(s.reports.size(), 2u);
    EXPECT_EQ(s.reports[0].cumulativeLost, -5);
    EXPECT_EQ(s.reports[0].lastSR, 0xaabbccddu);
    EXPECT_EQ(s.reports[1].cumulativeLost, 8388607);
    EXPECT_EQ(as<rtcp::SourceDescription>((*pkts)[1]).chunks[0].items[0].text, "corvantis-host");
    EXPECT_EQ(as<rtcp::ReceiverReport>((*pkts)[2]).reports[0].ssrc, 0x05060708u);
    EXPECT_EQ(as<rtcp::Pli>((*pkts)[3]).senderSsrc, 1u);
}

TEST(RtcpBuild, SdesPaddingForEveryNameLength) {
    for (std::size_t len = 0; len <= 20; ++len) {
        SCOPED_TRACE(len);
        std::string name(len, 'n');
        auto b = rtcp::buildSdesCname(7, name);
        EXPECT_EQ(b.size() % 4, 0u);
        auto p = rtcp::parse(b);
        ASSERT_TRUE(p.ok()) << p.error().text();
        EXPECT_EQ(as<rtcp::SourceDescription>((*p)[0]).chunks[0].items[0].text, name);
    }
}

TEST(RtcpBuild, NackPacksSequences) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> lost;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> items;
    };
    const Case cases[] = {
        {"one", {1000}, {{1000, 0}}},
        {"within 16 share a mask", {1000, 1001, 1003, 1016}, {{1000, 0x8005}}},
        {"17 apart opens an item", {1000, 1017}, {{1000, 0}, {1017, 0}}},
        {"across the wrap", {65534, 65535, 0, 1}, {{65534, 0x0007}}},
        {"repeats are folded", {5, 5, 6}, {{5, 0x0001}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = rtcp::parse(rtcp::buildNack(9, 10, c.lost));
        ASSERT_TRUE(p.ok()) << p.error().text();
        const auto& n = as<rtcp::Nack>((*p)[0]);
        EXPECT_EQ(n.senderSsrc, 9u);
        EXPECT_EQ(n.mediaSsrc, 10u);
        EXPECT_EQ(n.items, c.items);
    }
}

TEST(Rtcp, RoundTripTime) {
    // RFC 3550 6.4.1: A = 0xb710:8000, LSR = 0xb705:2000, DLSR = 0x0005:4000 give 6.125 s.
    rtcp::ReportBlock b;
    b.lastSR = 0xb7052000;
    b.delaySinceLastSR = 0x00054000;
    EXPECT_EQ(rtcp::roundTripTime(0xb7108000, b), microseconds(6125000));
    // Across the wrap of the 32-bit middle NTP time.
    b.lastSR = 0xFFFFF000;
    b.delaySinceLastSR = 0x00000800;
    EXPECT_EQ(rtcp::roundTripTime(0x00000800, b), microseconds(2 * 0x800 * 1000000ll / 65536));
    // A receiver clock step that makes it negative reads as 0; no SR yet reads as nothing.
    b.lastSR = 0x00010000;
    b.delaySinceLastSR = 0x00010000;
    EXPECT_EQ(rtcp::roundTripTime(0x00018000, b), microseconds(0));
    b.lastSR = 0;
    EXPECT_FALSE(rtcp::roundTripTime(0x00018000, b).has_value());
}

TEST(Rtcp, NtpTime) {
    using namespace std::chrono;
    system_clock::time_point epoch{};
    EXPECT_EQ(rtcp::toNtp(epoch), 2208988800ull << 32);
    EXPECT_EQ(rtcp::toNtp(epoch + milliseconds(1500)), (2208988801ull << 32) | 0x80000000ull);
    EXPECT_EQ(rtcp::ntpMiddle((2208988801ull << 32) | 0x80000000ull), ((2208988801u & 0xFFFF) << 16) | 0x8000u);
}
