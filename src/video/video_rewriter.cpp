#include "video/video_rewriter.hpp"

namespace corvantis::video {
namespace {

std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

}  // namespace

void rtpRewriter::rewrite(std::span<std::uint8_t> packet, Clock::time_point now) {
    if (packet.size() < 12) return;
    std::uint8_t* p = packet.data();
    const std::uint16_t seq = get16(p + 2);
    const std::uint32_t ts = get32(p + 4);
    const std::uint32_t ssrc = get32(p + 8);

    if (!started) {
        started = true;
        inSSRC = ssrc;
    } else if (ssrc != inSSRC) {
        // A new capture run: continue right after the last packet sent, and advance the clock by
        // the wall-clock pause (90 kHz), at least one millisecond so timestamps never stand still.
        inSSRC = ssrc;
        ++restarts;
        seqOff = std::uint16_t(lastSeq - seq + 1);
        auto gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastWall).count();
        if (gapMs < 1) gapMs = 1;
        tsOff = std::uint32_t(std::uint64_t(gapMs) * 90u) + lastTS - ts;
    }

    const auto outSeq = std::uint16_t(seq + seqOff);
    const std::uint32_t outTS = ts + tsOff;
    put16(p + 2, outSeq);
    put32(p + 4, outTS);
    lastSeq = outSeq;
    lastTS = outTS;
    lastWall = now;
}

}  // namespace corvantis::video
