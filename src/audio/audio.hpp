// System sound to the viewer: what the default playback device plays is recorded (on Linux the
// default PulseAudio sink's monitor), written as raw PCM into FFmpeg, encoded to Opus and read back
// as RTP packets for the session's audio track. Also the track clock that keeps one track's
// sequence numbers and timestamps continuous across restarts of the capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::audio {

inline constexpr int kOpusPayloadType = 111;

// "audio playback device changed": reopen the capture. Callers test for it with Error::is.
const Error& errDeviceChanged();

// Each Opus RTP packet (payload type 111, 12 to 1150 bytes), in a buffer the next one overwrites.
using PacketCallback = std::function<Status(std::span<std::uint8_t> packet)>;

// Records the default playback device until `ctx` ends or something fails; never returns success.
// A change of the default device ends it with errDeviceChanged (possibly wrapped).
Status StreamAudio(const Ctx& ctx, const std::string& ffmpeg, const PacketCallback& onPacket);
// An operation of StreamAudio's form (a stand-in in tests).
using CaptureFn = std::function<Status(const Ctx& ctx, const std::string& ffmpeg, const PacketCallback& onPacket)>;

// The raw PCM formats as FFmpeg names them.
enum class pcmFormat { s16le, s24le, s32le, f32le, f64le };
[[nodiscard]] std::string_view pcmFormatName(pcmFormat f);

// The Opus encoder: raw PCM of `format`, `rate` and `channels` on standard input, 48 kHz stereo
// Opus at 96 kbit/s in 20 ms frames as RTP (payload type 111) to `target` ("127.0.0.1:port").
[[nodiscard]] std::vector<std::string> opusEncoderArgs(pcmFormat format, int rate, int channels,
                                                       std::string_view target);

// The root mean square of every sample of the buffer, channels pooled, integers scaled to -1..1;
// a trailing partial sample is ignored, an empty buffer gives 0.
[[nodiscard]] double pcmRMS(std::span<const std::uint8_t> bytes, pcmFormat format);

// What the track has sent: the last packet's sequence number, timestamp and when it went (zero
// before the first). Lives as long as the session's track.
struct rtpClock {
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::chrono::steady_clock::time_point last{};
};

// One run of the capture: its offsets onto the track, fixed at its first packet.
struct sourceClock {
    bool initialized = false;
    std::uint16_t sequenceOffset = 0;
    std::uint32_t timestampOffset = 0;
};

// Moves one packet of `source` onto the track's numbering in place: a new source continues with
// the next sequence number and a timestamp advanced by the real pause at 48 ticks per millisecond,
// at least one 20 ms frame. The packet must hold at least the fixed RTP header.
void retime(rtpClock& track, sourceClock& source, std::span<std::uint8_t> packet,
            std::chrono::steady_clock::time_point now);

}  // namespace corvantis::audio
