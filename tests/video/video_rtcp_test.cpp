#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "video/video_rtcp.hpp"
#include "rtc/rtcp.hpp"

using namespace corvantis;
using namespace corvantis::video;
namespace rtcp = corvantis::rtc::rtcp;

namespace {

void append(Bytes& to, const Bytes& part) { to.insert(to.end(), part.begin(), part.end()); }

// A full intra request (PSFB FMT 4) for one SSRC.
Bytes fir(std::uint32_t sender, std::uint32_t media) {
    Bytes b = {0x84, 206, 0, 4};
    for (std::uint32_t v : {sender, 0u, media}) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
    }
    for (std::uint8_t x : {1, 0, 0, 0}) b.push_back(x);  // FIR sequence number, reserved
    return b;
}

rtcp::ReportBlock block(std::uint8_t frac, std::int32_t lost, std::uint32_t jitter) {
    rtcp::ReportBlock b;
    b.ssrc = 0xCAFE;
    b.fractionLost = frac;
    b.cumulativeLost = lost;
    b.jitter = jitter;
    return b;
}

}  // namespace

TEST(CountVideoRTCP, CountsFeedbackAndKeepsTheLatestReportBlock) {
    videoRTCPStats stats;
    Bytes compound;
    append(compound, rtcp::buildReceiverReport({0x1234, {block(10, 3, 100), block(20, 7, 250)}}));
    append(compound, rtcp::buildSdesCname(0x1234, "viewer"));
    const std::uint16_t lost[] = {100, 101, 140};  // two NACK items in one packet: still one NACK
    append(compound, rtcp::buildNack(0x1234, 0xCAFE, lost));
    append(compound, rtcp::buildPli(0x1234, 0xCAFE));
    append(compound, fir(0x1234, 0xCAFE));
    ASSERT_TRUE(countVideoRTCP(compound, stats));
    EXPECT_EQ(stats.nack.load(), 1u);
    EXPECT_EQ(stats.pli.load(), 1u);
    EXPECT_EQ(stats.fir.load(), 1u);
    EXPECT_EQ(stats.rrCount.load(), 2u);
    EXPECT_EQ(stats.rrFrac.load(), 20u);
    EXPECT_EQ(stats.rrLost.load(), 7);
    EXPECT_EQ(stats.rrJitter.load(), 250u);

    Bytes more = rtcp::buildPli(0x1234, 0xCAFE);
    append(more, rtcp::buildNack(0x1234, 0xCAFE, lost));
    append(more, rtcp::buildNack(0x1234, 0xCAFE, lost));
    ASSERT_TRUE(countVideoRTCP(more, stats));
    EXPECT_EQ(stats.nack.load(), 3u);
    EXPECT_EQ(stats.pli.load(), 2u);
    EXPECT_EQ(stats.rrCount.load(), 2u);
}

// Only a receiver report's blocks describe our stream; a malformed datagram counts nothing.
TEST(CountVideoRTCP, IgnoresSenderReportsAndMalformedDatagrams) {
    videoRTCPStats stats;
    rtcp::SenderReport sr;
    sr.ssrc = 0x1234;
    sr.reports = {block(99, 9, 9)};
    EXPECT_TRUE(countVideoRTCP(rtcp::buildSenderReport(sr), stats));
    EXPECT_EQ(stats.rrCount.load(), 0u);

    Bytes bad = rtcp::buildPli(0x1234, 0xCAFE);
    append(bad, rtcp::buildReceiverReport({0x1234, {block(10, 3, 100)}}));
    bad[3] = 40;  // the first packet's length runs past the datagram
    EXPECT_FALSE(countVideoRTCP(bad, stats));
    EXPECT_FALSE(countVideoRTCP(Bytes{0x80}, stats));
    EXPECT_EQ(stats.pli.load(), 0u);
    EXPECT_EQ(stats.rrCount.load(), 0u);
}
