// Quality presets and adaptive bitrate: resolving the viewer's preset into capture settings, the
// controller that adapts them every 2-second window, the viewer's telemetry and live preset
// changes arriving on the control channel, and the stream notice that tells the viewer the result.
// Everything here is pure or guarded by its own lock; the session's run task and the control
// channel's handler call it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "capture/config.hpp"

namespace corvantis::video {

using qualityClock = std::chrono::steady_clock;

// ---- Presets -----------------------------------------------------------------------------------

inline constexpr std::string_view kPresetAuto = "auto";
inline constexpr std::string_view kPresetAutoWifi = "auto-wifi";

// "auto" and "auto-wifi": the host chooses, and the performance ladder is in use.
bool isAutoPreset(std::string_view preset);
// One of the six preset names.
bool isKnownPreset(std::string_view preset);

// The user text for an unknown preset ("无效的画质选项"); test with Error::is.
const Error& errInvalidPreset();

// What capture tells about the primary display and the graphics hardware.
struct displayFacts {
    int width = 0;   // 0 when not available
    int height = 0;
    std::string gpuClass;                 // "nvidia", "amd", "intel", "software" or empty
    std::vector<std::string> adapters;    // adapter names, for the log only
};

// What the host knows when it resolves a preset.
struct profileFacts {
    std::string ffmpeg;    // copied into every configuration
    std::string encoder;
    std::string hostLink;  // the host's link kind ("wired", "wifi", ...)
    // Asked only for the automatic presets (it queries the display server).
    std::function<displayFacts()> display;
};

// The preset's capture configuration: the fixed table, or the automatic choice (logged with the
// display facts it was based on). Unknown names, the empty one included, fail with
// errInvalidPreset.
Result<capture::Config> profile(std::string_view preset, const profileFacts& facts);

// The automatic choice from the host's link kind, the viewer's link hint ("unknown" for "auto",
// "wifi" for "auto-wifi"), the primary display's size and the GPU class.
capture::Config chooseAutoProfile(std::string_view hostLink, std::string_view viewerHint, int displayWidth,
                                  int displayHeight, std::string_view gpuClass);

// How heavy a configuration is to encode and decode: 0 (720p30 or less), 1 or 2 (above 720p at
// more than 30 fps). It bounds the performance level.
int loadClass(const capture::Config& c);

// The configuration to capture with at the given bit-rate level (0-4) and performance level.
capture::Config applyAdaptiveConfig(int level, int perfLevel, const capture::Config& preset);

// ---- Bitrate controller -----------------------------------------------------------------------

// One 2-second window of the video send path, as the controller sees it.
struct qualitySample {
    qualityClock::time_point time{};
    double loss = 0;          // fraction: the larger of the RTCP fraction lost and NACKs per packet
    std::uint64_t packets = 0;
    double kbps = 0;
    int configuredKbps = 0;
    double fps = 0;           // frames the encoder achieved
    int configuredFps = 0;
    int rttMs = -1;           // viewer's RTT, -1 when not measured
    int decodeMs = -1;        // viewer's decode time per frame, -1 when not measured
    bool droppedRose = false;
    bool freezesRose = false;
    bool autoMode = false;
    int loadClass = 0;
    // The capture sends frames only when the screen changes: a frame rate below the configured one
    // is a quiet screen, not a slow encoder.
    bool changeDriven = false;
};

// Two independent ladders: the bit-rate level follows the network, the performance level (auto
// mode only) follows the encoder's frame rate and the viewer's decoding.
struct bitrateController {
    int level = 0;
    int perfLevel = 0;
    qualityClock::time_point warmupEnd{};
    qualityClock::time_point lastChange{};
    qualityClock::time_point cleanSince{};
    qualityClock::time_point perfCleanSince{};
    int badWindows = 0;
    int perfBadWindows = 0;

    // Both levels 0; no decision before 5 s from now.
    static bitrateController fresh(qualityClock::time_point now);
};

struct adaptDecision {
    int level = 0;
    int perfLevel = 0;
    std::string reason;
    bool changed = false;
};

adaptDecision observeSample(bitrateController& ctl, const qualitySample& s);

// ---- Telemetry (viewer -> host) ----------------------------------------------------------------

inline constexpr std::size_t kMaxTelemetryBytes = 2048;
inline constexpr std::size_t kMaxQualitySetBytes = 512;

// The viewer's report; members absent from the message keep these values.
struct telemetryRecord {
    std::string proto;
    std::string res;
    std::int64_t fps = 0;
    std::uint64_t rxPkts = 0;
    std::int64_t lost = 0;
    std::uint64_t rtx = 0;
    std::uint64_t decoded = 0;
    std::uint64_t kf = 0;
    std::uint64_t dropped = 0;
    std::uint64_t freezes = 0;
    std::int64_t rttMs = 0;
    double mbps = 0;
    std::uint64_t nack = 0;
    std::uint64_t pli = 0;
    std::string dec;
    std::int64_t rs = 0;
    bool paused = false;
    bool hidden = false;
    std::string playErr;
    std::string link;
    std::int64_t jbMs = 0;
    std::int64_t decMs = 0;
};

// Decodes a telemetry message: a JSON object whose known members have their types (integers for
// the counters, unsigned where the page never sends a negative). Unknown members are ignored.
Result<telemetryRecord> parseTelemetry(std::string_view text);

// "[viewer-rx] link=... err=..." for one accepted report.
std::string telemetryLogLine(const telemetryRecord& t);

// The viewer's figures the capture task reads every window. Written by the control channel's
// handler, read by the capture task: atomics, and a lock only for the link text.
class viewerStats {
public:
    std::atomic<std::uint64_t> freezes{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<int> rttMs{-1};
    std::atomic<int> decMs{-1};
    std::atomic<bool> reported{false};  // at least one report has been stored

    void setLink(std::string link);
    [[nodiscard]] std::string link() const;

    // Takes the acceptance slot for a report arriving at `now`: false when the last accepted one
    // is less than 1 second old. Concurrent callers cannot both win.
    bool admit(qualityClock::time_point now);

    // Stores the members the controller uses and the viewer's link text (1 to 16 bytes).
    void store(const telemetryRecord& t);

private:
    mutable std::mutex linkMu_;
    std::string link_;
    std::atomic<std::int64_t> lastAccepted_{kNever};
    static constexpr std::int64_t kNever = INT64_MIN;
};

// The control channel's telemetry handler: false when the message is not of type "telemetry".
// Oversize, too frequent and undecodable reports are taken and ignored; an accepted one is stored
// and logged.
bool handleTelemetry(std::string_view type, std::string_view text, viewerStats& viewer,
                     qualityClock::time_point now);

// ---- Live preset change ----------------------------------------------------------------------

// `qualityMu` with what it guards: a pending preset request and the cancel operation of the running
// capture. The capture loop and the quality handler meet here; the cancel operation always runs
// outside the lock.
class qualitySwitch {
public:
    // The quality handler: store the request and cancel the running capture, if any.
    void request(std::string preset);
    // Before a capture run: a pending request is taken (and `cancel` is not stored); otherwise
    // `cancel` becomes the running capture's cancel operation.
    std::optional<std::string> arm(std::function<void()> cancel);
    // After a capture run: forget its cancel operation and take any request that came meanwhile.
    std::optional<std::string> disarm();

private:
    std::mutex mu_;
    std::optional<std::string> qualityReq_;
    std::function<void()> captureCancel_;
};

// The control channel's "quality-set" handler: false when the message is not of that type. An
// oversize or undecodable message, an empty preset and an unknown preset are taken and ignored.
bool handleQuality(std::string_view type, std::string_view text, qualitySwitch& sw);

// ---- Stream notice (host -> viewer) -------------------------------------------------------------

struct streamNotice {
    std::string preset;
    bool autoMode = false;
    int width = 0;
    int height = 0;
    int fps = 0;
    int kbps = 0;
    int maxKbps = 0;
    int bitrateLevel = 0;
    int perfLevel = 0;
    std::string hostLink;
    std::string reason;
};

streamNotice makeStreamNotice(int maxKbps, std::string_view preset, bool autoMode, int level, int perfLevel,
                              std::string_view reason, const capture::Config& current, std::string_view hostLink);

// The message text, members in wire order; empty preset and reason and zero sizes are omitted.
std::string streamNoticeJSON(const streamNotice& n);

}  // namespace corvantis::video
