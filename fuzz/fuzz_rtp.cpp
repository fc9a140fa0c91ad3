// libFuzzer target: RTP parsing and the track writer. Invariant: a parsed packet written with our
// extensions parses again with the same sequence, timestamp, marker and payload.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "rtc/rtp.hpp"

using namespace corvantis;
using namespace corvantis::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    (void)rtp::looksLikeRtp(in);
    (void)rtp::looksLikeRtcp(in);
    auto h = rtp::parse(in);
    if (!h.ok()) return 0;
    if (h->headerSize + h->payloadSize + h->paddingSize != size) __builtin_trap();
    for (const auto& e : h->extensions.all()) {
        if (e.data.data() < data || e.data.data() + e.data.size() > data + size) __builtin_trap();
    }

    const auto delay = rtp::playoutDelay(0, 0);
    const auto seq = rtp::transportSequence(7);
    const std::uint8_t mid[] = {'0'};
    const rtp::Extension set[] = {{9, mid}, {5, delay}, {4, seq}};
    static std::array<std::uint8_t, 70000> out;
    auto n = rtp::writePacket(in, *h, {0x11223344, 108, set}, out);
    if (!n.ok()) return 0;
    if (*n > rtp::writtenSize(*h, set)) __builtin_trap();
    std::span<const std::uint8_t> written(out.data(), *n);
    auto w = rtp::parse(written);
    if (!w.ok() || w->sequence != h->sequence || w->timestamp != h->timestamp || w->marker != h->marker ||
        w->ssrc != 0x11223344 || w->payloadType != 108 || w->payloadSize != h->payloadSize ||
        std::memcmp(written.data() + w->headerSize, data + h->headerSize, h->payloadSize) != 0) {
        __builtin_trap();
    }
    auto pd = w->extensions.find(5);
    if (!pd || rtp::readPlayoutDelay(*pd) != std::pair<std::uint16_t, std::uint16_t>{0, 0}) __builtin_trap();
    return 0;
}
