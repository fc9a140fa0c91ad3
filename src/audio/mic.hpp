// The viewer's voice as this computer's microphone: the Opus RTP of the viewer's audio sender is
// decoded by FFmpeg into PCM, which plays into the virtual cable's playback side, so that the
// cable's recording side carries the voice like a microphone. While the sink plays, that recording
// side is the default recording device (given back afterwards, unless the user picked another).
// Loud sound that goes on (the host's speaker heard by the viewer's microphone) mutes the sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "audio/routing.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::audio {

inline constexpr std::string_view kNoCableText = "未检测到虚拟麦克风驱动（如 VB-Audio Virtual Cable）";

// Why the cable cannot carry the voice while it is also the default playback device.
[[nodiscard]] std::string cableDefaultProblem(bool autoSwitchFailed, const VirtualMicInfo& info);

// The cable's family name and what keeps it from being used; both empty without a cable.
struct MicStatusInfo {
    std::string name;
    std::string problem;
};
[[nodiscard]] MicStatusInfo MicStatus();

// What a session needs of a running sink. WriteRTP may be called from any thread while the sink
// runs; Done ends when the sink has stopped for any reason (closed, decoder or playback ended).
class VoiceSink {
public:
    virtual ~VoiceSink() = default;
    virtual Status WriteRTP(std::span<const std::uint8_t> packet) = 0;
    // Stops the sink and waits until it has; safe to call twice.
    virtual void Close() = 0;
    [[nodiscard]] virtual Ctx Done() const = 0;
};

// Starts a sink on the cable; returns once it plays or failed to. `onFeedback` is called once, on
// the sink's own thread, when howling is heard: it must return at once (hand work to a task), as
// whatever it starts will close the sink.
using StartMicFn =
    std::function<Result<std::shared_ptr<VoiceSink>>(const Ctx& ctx, std::function<void()> onFeedback)>;
Result<std::shared_ptr<VoiceSink>> StartMicSink(const Ctx& ctx, const std::string& ffmpeg,
                                                std::function<void()> onFeedback);

// Keeps the packets handed to the decoder on one SSRC with continuous numbering whatever the
// viewer's sender does: a new SSRC continues with the next sequence number and a timestamp
// advanced by the real pause (at least one 20 ms frame). The packet must hold the fixed header.
class rtpNormalizer {
public:
    void apply(std::span<std::uint8_t> packet, std::chrono::steady_clock::time_point now);

private:
    bool init_ = false;
    std::uint32_t fixedSSRC_ = 0, lastInSSRC_ = 0;
    rtpClock out_;
    sourceClock source_;
};

// Howling: sound at least this loud (about -8 dBFS) in kHowlLoud of the last kHowlWindow 10 ms
// chunks. add() reports true once, for the chunk that completes it.
inline constexpr int kHowlWindow = 150;
inline constexpr int kHowlLoud = 120;
class howlingWatch {
public:
    static constexpr double kLoudRMS = 0.39810717055349726;  // 10^-0.4
    bool add(double rms);

private:
    std::vector<bool> ring_ = std::vector<bool>(kHowlWindow, false);
    int next_ = 0;
    int loud_ = 0;
    bool tripped_ = false;
};

// The session description that tells the decoder where the RTP arrives (payload type 111, Opus).
[[nodiscard]] std::string micDecoderSDP(int port);
// FFmpeg reads that description on standard input and writes raw PCM to standard output.
[[nodiscard]] std::vector<std::string> micDecoderArgs(pcmFormat format, int rate, int channels);

}  // namespace corvantis::audio
