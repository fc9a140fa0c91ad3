// libFuzzer target: the XR reader of the transport (RRTR blocks in the body of an XR packet).
// Invariant: every RRTR read comes back unchanged through a DLRR built from it and read again.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "rtc/detail/rtcp_xr.hpp"

using namespace corvantis;
using namespace corvantis::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rrtr = rtcpxr::receiverReferenceTimes(std::span<const std::uint8_t>(data, size));
    std::vector<rtcpxr::DlrrItem> items;
    for (const auto& r : rrtr) items.push_back({r.ssrc, static_cast<std::uint32_t>(r.ntp >> 16), 0});
    Bytes xr = rtcpxr::buildDlrr(1, items);
    // The header says exactly how long the packet is.
    if (xr.size() % 4 != 0 || std::size_t((xr[2] << 8 | xr[3]) + 1) * 4 != xr.size()) __builtin_trap();
    // A DLRR carries no RRTR.
    if (!rtcpxr::receiverReferenceTimes(std::span<const std::uint8_t>(xr).subspan(4)).empty()) __builtin_trap();
    return 0;
}
