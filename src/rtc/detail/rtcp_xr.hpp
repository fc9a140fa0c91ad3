// RTCP extended reports (RFC 3611): the receiver reference time block (RRTR, 4.4) a receive-only
// browser sends, and the DLRR block (4.5) we answer with. From the pair the browser learns the
// round-trip time, which paces its NACK retries; without it it assumes 100 ms between retries.
// The compound parser (rtcp.hpp) hands an XR packet over as rtcp::Other; this reads its body.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/codec.hpp"

namespace corvantis::rtc::rtcpxr {

inline constexpr std::uint8_t kPacketType = 207;

struct ReceiverReferenceTime {
    std::uint32_t ssrc = 0;  // the XR packet's sender
    std::uint64_t ntp = 0;
};

// The RRTR blocks of one XR packet, from the body after the 4-byte RTCP header (sender SSRC, then
// report blocks). Blocks of other types are skipped; a block that runs past the body ends the walk.
[[nodiscard]] std::vector<ReceiverReferenceTime> receiverReferenceTimes(std::span<const std::uint8_t> body);

struct DlrrItem {
    std::uint32_t ssrc = 0;    // who sent the RRTR
    std::uint32_t lastRr = 0;  // middle 32 bits of its NTP time
    std::uint32_t delay = 0;   // since it arrived, in 1/65536 s
};

// One XR packet holding one DLRR block.
[[nodiscard]] Bytes buildDlrr(std::uint32_t senderSsrc, std::span<const DlrrItem> items);

}  // namespace corvantis::rtc::rtcpxr
