// The capture starts with the answer, while ICE and DTLS are still under way, so that FFmpeg's
// start-up (a few hundred milliseconds) overlaps the connection's. What it sends before the viewer
// is connected waits here. A viewer can only start decoding at a key frame, so what is kept is the
// latest key frame and the frames after it; older frames go as soon as a newer key frame comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvantis::video {

// The H.264 NAL unit types that begin in one RTP packet (single NAL unit, STAP-A, or the first
// fragment of an FU-A), in order. Empty for a packet too short or of another packetisation.
std::vector<int> startedNALs(std::span<const std::uint8_t> rtpPacket);

// Whether the packet begins a sequence parameter set or an IDR slice.
bool carriesKeyFrame(std::span<const std::uint8_t> rtpPacket);

class earlyFrames {
public:
    explicit earlyFrames(std::size_t maxPackets = 4096) : max_(maxPackets) {}

    // Keeps a copy of one RTP packet of the capture.
    void hold(std::span<const std::uint8_t> packet);

    // Whether the held packets start with a key frame, so that a viewer can decode them. False when
    // no key frame has come yet, or when one was held but more than `maxPackets` followed it (they
    // were dropped: the capture must give the viewer a new key frame).
    [[nodiscard]] bool decodable() const { return keyed_; }
    [[nodiscard]] std::size_t size() const { return packets_.size(); }

    // Hands over the held packets in order and starts empty again.
    std::vector<std::vector<std::uint8_t>> take();

private:
    std::size_t max_;
    std::vector<std::vector<std::uint8_t>> packets_;
    bool keyed_ = false;
    bool inFrame_ = false;
    bool frameKey_ = false;     // the current frame carries a key frame
    std::uint32_t frameTS_ = 0;
    std::size_t frameStart_ = 0;  // index of the current frame's first packet
};

}  // namespace corvantis::video
