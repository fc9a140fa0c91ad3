#include "rtc/detail/rtcp_xr.hpp"

#include "rtc/detail/bytes.hpp"

namespace corvantis::rtc::rtcpxr {

namespace {
constexpr std::uint8_t kRrtr = 4;
constexpr std::uint8_t kDlrr = 5;
}  // namespace

std::vector<ReceiverReferenceTime> receiverReferenceTimes(std::span<const std::uint8_t> body) {
    std::vector<ReceiverReferenceTime> out;
    ByteReader r(body);
    const std::uint32_t sender = r.u32();
    while (r.ok() && r.remaining() >= 4) {
        const std::uint8_t type = r.u8();
        r.skip(1);
        const std::size_t words = r.u16();
        auto block = r.bytes(words * 4);
        if (!r.ok()) break;
        if (type == kRrtr && words == 2) out.push_back({sender, loadU64(block.data())});
    }
    return out;
}

Bytes buildDlrr(std::uint32_t senderSsrc, std::span<const DlrrItem> items) {
    Bytes out;
    ByteWriter w(out);
    const std::size_t words = 1 + 1 + 3 * items.size();  // sender SSRC, block header, sub-blocks
    w.u8(0x80);
    w.u8(kPacketType);
    w.u16(static_cast<std::uint16_t>(words));
    w.u32(senderSsrc);
    w.u8(kDlrr);
    w.u8(0);
    w.u16(static_cast<std::uint16_t>(3 * items.size()));
    for (const auto& i : items) {
        w.u32(i.ssrc);
        w.u32(i.lastRr);
        w.u32(i.delay);
    }
    return out;
}

}  // namespace corvantis::rtc::rtcpxr
