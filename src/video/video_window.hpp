// The video send path's 2-second window: what was sent (packets, bytes, frames, sequence gaps), what
// the viewer's RTCP said about it, and what the viewer's telemetry says, folded into one sample
// for the bitrate controller and one "[video-tx]" log line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "video/quality.hpp"

namespace corvantis::video {

// Written by the RTCP reader task, read by the capture task: atomics only.
struct videoRTCPStats {
    std::atomic<std::uint64_t> nack{0};     // generic NACK packets received
    std::atomic<std::uint64_t> pli{0};      // picture loss indications
    std::atomic<std::uint64_t> fir{0};      // full intra requests
    std::atomic<std::uint64_t> rrCount{0};  // reception report blocks received
    std::atomic<std::int32_t> rrLost{0};    // cumulative packets lost, latest block
    std::atomic<std::uint32_t> rrFrac{0};   // fraction lost of the latest block, 0-255
    std::atomic<std::uint32_t> rrJitter{0}; // interarrival jitter of the latest block
};

// What closing a window needs from the quality state of the moment.
struct windowQuality {
    int configuredKbps = 0;  // the current configuration's bit rate
    int configuredFps = 0;   // the current configuration's frame rate
    int perfLevel = 0;       // the controller's performance level, for the log
    bool autoMode = false;
    int loadClass = 0;       // of the preset configuration
    bool changeDriven = false;  // frames come only when the screen changes
};

// One closed window.
struct windowReport {
    qualitySample sample;
    double seconds = 0;
    double fps = 0;
    double packetRate = 0;
    double kbps = 0;
    std::uint64_t gaps = 0;
    std::uint64_t nack = 0;  // in this window
    std::uint64_t pli = 0;
    std::uint64_t fir = 0;
    double rrFraction = 0;   // 0 when no new report block arrived in this window
    bool first = false;      // the first window closed in the session
    std::string logLine;     // "[video-tx] fps=... viewer=..."
};

inline constexpr std::chrono::seconds kVideoWindow{2};

// One per session; only the capture task touches it.
class videoWindow {
public:
    using Clock = std::chrono::steady_clock;

    explicit videoWindow(Clock::time_point start) : start_(start) {}

    // Counts one packet as it will be sent (after rewriting): bytes, frames by the marker bit, and
    // gaps in the sequence numbers. Wrap-around, jumps of 1000 or more and steps back are not gaps.
    void count(std::span<const std::uint8_t> packet);

    // At least 2 seconds since the window started.
    [[nodiscard]] bool due(Clock::time_point now) const { return now - start_ >= kVideoWindow; }

    // Closes the window at `now` and starts the next one. Reads the RTCP counters and the viewer's
    // figures once.
    windowReport close(Clock::time_point now, const videoRTCPStats& rtcp, const viewerStats& viewer,
                       const windowQuality& q);

    // Counters to zero and a new start, after a manual preset change.
    void restart(Clock::time_point now);

    [[nodiscard]] Clock::time_point start() const { return start_; }
    [[nodiscard]] std::uint64_t packets() const { return packets_; }
    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
    [[nodiscard]] std::uint64_t frames() const { return frames_; }
    [[nodiscard]] std::uint64_t gaps() const { return gaps_; }

private:
    Clock::time_point start_;
    std::uint64_t packets_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t gaps_ = 0;

    bool seqSeen_ = false;
    std::uint16_t prevSeq_ = 0;

    std::uint64_t prevNack_ = 0;
    std::uint64_t prevPli_ = 0;
    std::uint64_t prevFir_ = 0;
    std::uint64_t prevRRCount_ = 0;
    bool freezesSeen_ = false;
    std::uint64_t prevFreezes_ = 0;
    bool droppedSeen_ = false;
    std::uint64_t prevDropped_ = 0;
    bool closedOnce_ = false;
};

}  // namespace corvantis::video
