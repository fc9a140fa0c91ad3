#include "video/video_window.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvantis::video {

void videoWindow::count(std::span<const std::uint8_t> packet) {
    ++packets_;
    bytes_ += packet.size();
    if (packet.size() >= 2 && (packet[1] & 0x80) != 0) ++frames_;
    if (packet.size() > 3) {
        const auto s = std::uint16_t((packet[2] << 8) | packet[3]);
        if (seqSeen_) {
            const auto p = prevSeq_;
            // A small forward jump is packets lost before us; a huge one or a step back is a
            // renumbering, not loss.
            if (s != std::uint16_t(p + 1) && std::uint16_t(s - p - 2) < 999) gaps_ += std::uint16_t(s - p - 1);
        }
        seqSeen_ = true;
        prevSeq_ = s;
    }
}

windowReport videoWindow::close(Clock::time_point now, const videoRTCPStats& rtcp, const viewerStats& viewer,
                                const windowQuality& q) {
    windowReport r;
    r.seconds = std::chrono::duration<double>(now - start_).count();
    if (r.seconds > 0) {
        r.fps = double(frames_) / r.seconds;
        r.packetRate = double(packets_) / r.seconds;
        r.kbps = double(bytes_) * 8 / r.seconds / 1000;
    }
    r.gaps = gaps_;

    const std::uint64_t nack = rtcp.nack.load();
    const std::uint64_t pli = rtcp.pli.load();
    const std::uint64_t fir = rtcp.fir.load();
    const std::uint64_t rrCount = rtcp.rrCount.load();
    const std::int32_t rrLost = rtcp.rrLost.load();
    const std::uint32_t rrFrac = rtcp.rrFrac.load();
    const std::uint32_t rrJitter = rtcp.rrJitter.load();
    r.nack = nack - prevNack_;
    r.pli = pli - prevPli_;
    r.fir = fir - prevFir_;
    // A fraction from a report that has not been renewed describes an older window.
    r.rrFraction = rrCount != prevRRCount_ ? double(rrFrac) / 256 : 0;
    double loss = r.rrFraction;
    if (packets_ > 0) loss = std::max(r.rrFraction, double(r.nack) / double(packets_));

    // A total only rises against a total the viewer reported before: the first report carries
    // everything since the page started.
    bool freezesRose = false;
    bool droppedRose = false;
    if (viewer.reported.load()) {
        const std::uint64_t freezes = viewer.freezes.load();
        const std::uint64_t dropped = viewer.dropped.load();
        freezesRose = freezesSeen_ && freezes > prevFreezes_;
        droppedRose = droppedSeen_ && dropped > prevDropped_;
        prevFreezes_ = freezes;
        prevDropped_ = dropped;
        freezesSeen_ = droppedSeen_ = true;
    }
    const int rtt = viewer.rttMs.load();
    const int decMs = viewer.decMs.load();

    r.first = !closedOnce_;
    closedOnce_ = true;

    r.logLine = fmt::format(
        "[video-tx] fps={:.1f} pkts/s={:.0f} kbps={:.0f} cap={} gaps={} rtcp(nack={} pli={} fir={} rrLost={} "
        "frac={:.1f}% jitter={}) rtt={}ms decMs={}ms perf={} viewer={}",
        r.fps, r.packetRate, r.kbps, q.configuredKbps, r.gaps, r.nack, r.pli, r.fir, rrLost, 100 * r.rrFraction,
        rrJitter, rtt, decMs, q.perfLevel, viewer.link());

    r.sample.time = now;
    r.sample.loss = loss;
    r.sample.packets = packets_;
    r.sample.kbps = r.kbps;
    r.sample.configuredKbps = q.configuredKbps;
    r.sample.fps = r.fps;
    r.sample.configuredFps = q.configuredFps;
    r.sample.rttMs = rtt;
    r.sample.decodeMs = decMs;
    r.sample.droppedRose = droppedRose;
    r.sample.freezesRose = freezesRose;
    r.sample.autoMode = q.autoMode;
    r.sample.loadClass = q.loadClass;
    r.sample.changeDriven = q.changeDriven;

    restart(now);
    prevNack_ = nack;
    prevPli_ = pli;
    prevFir_ = fir;
    prevRRCount_ = rrCount;
    return r;
}

void videoWindow::restart(Clock::time_point now) {
    start_ = now;
    packets_ = bytes_ = frames_ = gaps_ = 0;
}

}  // namespace corvantis::video
