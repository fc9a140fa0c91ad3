#include "video/video_rtcp.hpp"

#include <type_traits>
#include <variant>

#include "rtc/rtcp.hpp"

namespace corvantis::video {

bool countVideoRTCP(std::span<const std::uint8_t> compound, videoRTCPStats& stats) {
    namespace rtcp = rtc::rtcp;
    auto packets = rtcp::parse(compound);
    if (!packets) return false;
    for (const auto& packet : *packets) {
        std::visit(
            [&](const auto& p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, rtcp::Nack>) {
                    stats.nack.fetch_add(1);
                } else if constexpr (std::is_same_v<T, rtcp::Pli>) {
                    stats.pli.fetch_add(1);
                } else if constexpr (std::is_same_v<T, rtcp::Fir>) {
                    stats.fir.fetch_add(1);
                } else if constexpr (std::is_same_v<T, rtcp::ReceiverReport>) {
                    for (const auto& block : p.reports) {
                        stats.rrLost.store(block.cumulativeLost);
                        stats.rrFrac.store(block.fractionLost);
                        stats.rrJitter.store(block.jitter);
                        stats.rrCount.fetch_add(1);
                    }
                }
            },
            packet);
    }
    return true;
}

}  // namespace corvantis::video
