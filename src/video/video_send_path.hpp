// The session's video send path without its I/O: every RTP packet of the capture is rewritten onto
// the session's stream, counted, paced and written to the track; every 2 seconds the window feeds
// the bitrate controller, whose decisions become a new capture configuration. The session's run
// task owns one of these and drives it from its capture loop; the packet callback of capture calls
// `onPacket`.
//
// The run task's capture loop, in outline (`sw` is the session's qualitySwitch):
//   path.start(address, preset, presetConfig);
//   for (;;) {
//       auto run = Context::withCancel(session);
//       if (auto req = sw.arm([run] { run->cancel(); })) {  // a request before this run started
//           run->cancel(); (void)path.switchPreset(*req, facts, false); continue;
//       }
//       auto st = capture::Start(run, path.current(), [&](auto p) { return path.onPacket(run, p); });
//       run->cancel(); auto req = sw.disarm();
//       if (session ended) break;
//       if (req) { (void)path.switchPreset(*req, facts, true); continue; }
//       if (path.applyPendingChange()) continue;
//       break;  // capture ended by itself, or failed: report `st`
//   }
//
// Threads: `onPacket` runs on the capture task; the run task calls the other operations only while
// no capture runs (between runs), so nothing here is locked. The RTCP counters and the viewer's
// figures are atomics written by other tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "video/quality.hpp"
#include "video/video_pacer.hpp"
#include "video/video_rewriter.hpp"
#include "video/video_window.hpp"

namespace corvantis::video {

// The outside world of the send path, handed in by the session.
struct videoSendHooks {
    // Writes one RTP packet to the video track. The track sets its own SSRC and payload type and
    // writes the negotiated header extensions (playout delay as `playoutDelayFor` decided).
    std::function<Status(std::span<const std::uint8_t>)> write;
    // Sends a stream notice when the control channel is open; skipped silently otherwise.
    std::function<void(const streamNotice&)> notify;
};

struct videoSendSettings {
    std::string hostLink;  // the host's link kind: pacing and the notices
};

// The playout delay the video track writes on every packet: minimum = maximum = 0 (the viewer
// renders each frame as soon as it is decoded, no smoothing buffer) when the answer negotiated the
// extension (`negotiatedId` not 0); nothing otherwise, and packets go out as FFmpeg made them.
// Values in 10 ms units, as the extension carries them.
std::optional<std::pair<std::uint16_t, std::uint16_t>> playoutDelayFor(int negotiatedId);

// What the controller asked for, handed to the capture loop.
struct adaptiveChange {
    capture::Config config;
    std::string reason;
};

class videoSendPath {
public:
    using Clock = pacerClock::Clock;

    videoSendPath(videoSendSettings settings, videoSendHooks hooks, videoRTCPStats& rtcp, viewerStats& viewer,
                  pacerClock& clock = steadyPacerClock());

    // Sets up the quality state for the preset once the connection is up (fresh controller, level
    // 0), logs the connection line and sends the first stream notice. `sessionAddress` is the
    // viewer's address for the log.
    void start(std::string_view sessionAddress, std::string preset, const capture::Config& presetConfig);

    // Switches to another preset during the session (a "quality-set"): fresh controller, levels
    // 0, log and a stream notice with the reason "手动切换画质". With `restartWindow` the window's
    // counters start again too. Fails, changing nothing, when the preset cannot be resolved.
    Status switchPreset(std::string_view preset, const profileFacts& facts, bool restartWindow);

    // The packet callback: `captureCtx` is the context of the running capture, `packet` one RTP
    // packet, rewritten in place. On an adaptive change it cancels `captureCtx`, keeps the change
    // for `applyPendingChange` and returns the context's error without sending the packet.
    Status onPacket(const Ctx& captureCtx, std::span<std::uint8_t> packet);

    // After a capture run: makes a stored adaptive change the current configuration and sends a
    // stream notice with the controller's levels and reason. False when none was stored.
    bool applyPendingChange();

    // Writes one packet to the track.
    Status writeVideoPacket(std::span<const std::uint8_t> packet) { return hooks_.write(packet); }

    [[nodiscard]] const capture::Config& current() const { return current_; }
    [[nodiscard]] const capture::Config& presetConfig() const { return presetConfig_; }
    [[nodiscard]] const std::string& preset() const { return preset_; }
    [[nodiscard]] bool autoMode() const { return autoMode_; }
    [[nodiscard]] const bitrateController& controller() const { return controller_; }
    [[nodiscard]] const rtpRewriter& rewriter() const { return rewriter_; }
    [[nodiscard]] const videoWindow& window() const { return window_; }
    [[nodiscard]] bool hasPendingChange() const { return pending_.has_value(); }

private:
    void sendNotice(std::string_view reason);
    void closeWindow(const Ctx& captureCtx, Clock::time_point now);
    void traceArrival(std::span<const std::uint8_t> packet);
    void traceSent(std::size_t bytes, bool marker);

    videoSendSettings settings_;
    videoSendHooks hooks_;
    videoRTCPStats& rtcp_;
    viewerStats& viewer_;
    pacerClock& clock_;

    rtpRewriter rewriter_;
    burstPacer pacer_;
    videoWindow window_;

    std::string preset_;
    capture::Config presetConfig_;
    capture::Config current_;
    bool autoMode_ = false;
    bitrateController controller_;
    std::optional<adaptiveChange> pending_;

    // The frame being sent, when frames are traced (wall-clock microseconds): its first packet in
    // from the capture, its first and last packet written to the track.
    struct frameTimes {
        bool open = false;
        std::uint32_t ts = 0;
        std::int64_t in = 0;
        std::int64_t first = 0;
        int packets = 0;
        std::size_t bytes = 0;
    };
    bool traced_ = false;
    frameTimes frameTrace_;
};

}  // namespace corvantis::video
