#include "video/early_frames.hpp"

namespace corvantis::video {

namespace {

constexpr int kSPS = 7;
constexpr int kIDR = 5;
constexpr int kSTAPA = 24;
constexpr int kFUA = 28;

// The payload after the fixed header, the CSRC list and a header extension; empty when the packet
// is too short for what its header announces.
std::span<const std::uint8_t> payloadOf(std::span<const std::uint8_t> p) {
    if (p.size() < 12 || (p[0] >> 6) != 2) return {};
    std::size_t off = 12 + 4 * std::size_t(p[0] & 0x0F);
    if ((p[0] & 0x10) != 0) {
        if (p.size() < off + 4) return {};
        off += 4 + 4 * (std::size_t(p[off + 2]) << 8 | p[off + 3]);
    }
    if (p.size() <= off) return {};
    return p.subspan(off);
}

}  // namespace

std::vector<int> startedNALs(std::span<const std::uint8_t> rtpPacket) {
    std::vector<int> out;
    const auto payload = payloadOf(rtpPacket);
    if (payload.empty()) return out;
    const int type = payload[0] & 0x1F;
    if (type >= 1 && type <= 23) {
        out.push_back(type);
    } else if (type == kSTAPA) {
        std::size_t i = 1;
        while (i + 2 < payload.size()) {
            const std::size_t n = std::size_t(payload[i]) << 8 | payload[i + 1];
            if (n == 0 || i + 2 + n > payload.size()) break;
            out.push_back(payload[i + 2] & 0x1F);
            i += 2 + n;
        }
    } else if (type == kFUA && payload.size() >= 2 && (payload[1] & 0x80) != 0) {
        out.push_back(payload[1] & 0x1F);
    }
    return out;
}

bool carriesKeyFrame(std::span<const std::uint8_t> rtpPacket) {
    for (int t : startedNALs(rtpPacket)) {
        if (t == kSPS || t == kIDR) return true;
    }
    return false;
}

void earlyFrames::hold(std::span<const std::uint8_t> packet) {
    if (packet.size() < 12) return;
    const std::uint32_t ts = std::uint32_t(packet[4]) << 24 | std::uint32_t(packet[5]) << 16 |
                             std::uint32_t(packet[6]) << 8 | packet[7];
    if (!inFrame_ || ts != frameTS_) {
        inFrame_ = true;
        frameTS_ = ts;
        frameKey_ = false;
        frameStart_ = packets_.size();
    }
    if (!frameKey_ && carriesKeyFrame(packet)) {
        // A newer starting point: everything before this frame is of no more use.
        packets_.erase(packets_.begin(), packets_.begin() + static_cast<std::ptrdiff_t>(frameStart_));
        frameStart_ = 0;
        frameKey_ = true;
        keyed_ = true;
    }
    if (packets_.size() >= max_) {
        // Too long a wait since the key frame: drop it all and wait for the next one.
        packets_.clear();
        keyed_ = false;
        frameKey_ = false;
        inFrame_ = false;
        return;
    }
    packets_.emplace_back(packet.begin(), packet.end());
}

std::vector<std::vector<std::uint8_t>> earlyFrames::take() {
    auto out = std::move(packets_);
    packets_.clear();
    keyed_ = false;
    inFrame_ = false;
    frameKey_ = false;
    frameStart_ = 0;
    return out;
}

}  // namespace corvantis::video
