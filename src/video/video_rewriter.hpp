// Maps the RTP packets of successive capture runs onto one continuous stream for the viewer. Every
// capture run (a new FFmpeg process) starts with its own SSRC, a random sequence number and a random
// timestamp; the viewer must see none of that, or its jitter buffer would throw the stream away.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace corvantis::video {

// One per session; it lives across capture runs. Only the capture task touches it.
struct rtpRewriter {
    using Clock = std::chrono::steady_clock;

    bool started = false;         // a packet has been seen
    std::uint32_t inSSRC = 0;     // SSRC of the current capture run's packets
    std::uint16_t seqOff = 0;     // added to every incoming sequence number
    std::uint32_t tsOff = 0;      // added to every incoming timestamp
    std::uint16_t lastSeq = 0;    // last sequence number written
    std::uint32_t lastTS = 0;     // last timestamp written
    Clock::time_point lastWall{}; // when the last packet passed
    int restarts = 0;             // SSRC changes seen

    // Rewrites sequence number and timestamp in place. Packets shorter than an RTP fixed header
    // (12 bytes) are left alone. The SSRC is left as it is: the track writer replaces it.
    void rewrite(std::span<std::uint8_t> packet, Clock::time_point now);
};

}  // namespace corvantis::video
