#include "rtc/detail/rtcp_xr.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "rtc/rtcp.hpp"

namespace corvantis::rtc {
namespace {

TEST(RtcpXr, ReadsReceiverReferenceTimesAndSkipsOtherBlocks) {
    // Sender SSRC 1; a VoIP-metrics-like block (type 7, two words) to skip; an RRTR; a truncated
    // block at the end.
    const Bytes body{0, 0, 0, 1,                                            //
                     7, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8,                    //
                     4, 0, 0, 2, 0xee, 0xcb, 0x42, 0x0f, 0x94, 0x0b, 0x67, 0x3c,  //
                     4, 0, 0, 2, 0xaa};
    auto r = rtcpxr::receiverReferenceTimes(body);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ssrc, 1u);
    EXPECT_EQ(r[0].ntp, 0xeecb420f940b673cULL);

    // An RRTR with a wrong length is not an RRTR; an empty body has nothing.
    const Bytes wrongLength{0, 0, 0, 1, 4, 0, 0, 1, 1, 2, 3, 4};
    EXPECT_TRUE(rtcpxr::receiverReferenceTimes(wrongLength).empty());
    EXPECT_TRUE(rtcpxr::receiverReferenceTimes({}).empty());
}

TEST(RtcpXr, DlrrIsAWellFormedXrPacket) {
    const rtcpxr::DlrrItem items[] = {{1, 0xcb420f94, 0x10}, {7, 2, 3}};
    Bytes xr = rtcpxr::buildDlrr(0x11223344, items);
    ASSERT_EQ(xr.size(), 4u + 4 + 4 + 24);
    EXPECT_EQ(xr[0], 0x80);
    EXPECT_EQ(xr[1], 207);
    EXPECT_EQ((xr[2] << 8 | xr[3]), int(xr.size() / 4 - 1));
    // The compound parser accepts it and hands the body over.
    auto parsed = rtcp::parse(xr);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    ASSERT_EQ(parsed->size(), 1u);
    const auto* other = std::get_if<rtcp::Other>(&(*parsed)[0]);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->type, 207);
    const Bytes want{0x11, 0x22, 0x33, 0x44, 5, 0, 0, 6,  //
                     0, 0, 0, 1, 0xcb, 0x42, 0x0f, 0x94, 0, 0, 0, 0x10,  //
                     0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 3};
    EXPECT_EQ(other->body, want);
}

}  // namespace
}  // namespace corvantis::rtc
