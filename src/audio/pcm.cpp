#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "audio/audio.hpp"

namespace corvantis::audio {

namespace {

// FFmpeg's RTP packets stay below the path MTU with room for SRTP and the header extensions.
constexpr int kMaxRTPPacket = 1150;

std::size_t sampleBytes(pcmFormat f) {
    switch (f) {
        case pcmFormat::s16le: return 2;
        case pcmFormat::s24le: return 3;
        case pcmFormat::s32le:
        case pcmFormat::f32le: return 4;
        case pcmFormat::f64le: return 8;
    }
    return 0;
}

double sampleAt(const std::uint8_t* p, pcmFormat f) {
    switch (f) {
        case pcmFormat::s16le: {
            const auto v = static_cast<std::int16_t>(p[0] | (p[1] << 8));
            return v / 32768.0;
        }
        case pcmFormat::s24le: {
            std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
            if (v & 0x800000) v -= 0x1000000;  // sign-extend the three bytes
            return v / 8388608.0;
        }
        case pcmFormat::s32le: {
            const auto u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
            return static_cast<std::int32_t>(u) / 2147483648.0;
        }
        case pcmFormat::f32le: {
            float v;
            std::memcpy(&v, p, sizeof v);  // the machine is little-endian, like the format
            return v;
        }
        case pcmFormat::f64le: {
            double v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
    }
    return 0;
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

const Error& errDeviceChanged() {
    static const Error e("audio playback device changed");
    return e;
}

std::string_view pcmFormatName(pcmFormat f) {
    switch (f) {
        case pcmFormat::s16le: return "s16le";
        case pcmFormat::s24le: return "s24le";
        case pcmFormat::s32le: return "s32le";
        case pcmFormat::f32le: return "f32le";
        case pcmFormat::f64le: return "f64le";
    }
    return "";
}

std::vector<std::string> opusEncoderArgs(pcmFormat format, int rate, int channels, std::string_view target) {
    return {"-hide_banner", "-loglevel", "warning", "-nostdin",
            // No probing of the input: encoding starts with the first bytes.
            "-f", std::string(pcmFormatName(format)), "-ar", std::to_string(rate), "-ac", std::to_string(channels),
            "-probesize", "32", "-analyzeduration", "0", "-i", "pipe:0",
            "-ar", "48000", "-ac", "2",
            "-c:a", "libopus", "-b:a", "96k", "-application", "lowdelay", "-frame_duration", "20",
            "-flush_packets", "1", "-rtpflags", "skip_rtcp", "-payload_type", std::to_string(kOpusPayloadType),
            "-f", "rtp", fmt::format("rtp://{}?pkt_size={}", target, kMaxRTPPacket)};
}

double pcmRMS(std::span<const std::uint8_t> bytes, pcmFormat format) {
    const std::size_t size = sampleBytes(format);
    const std::size_t n = size == 0 ? 0 : bytes.size() / size;
    if (n == 0) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = sampleAt(bytes.data() + i * size, format);
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(n));
}

void retime(rtpClock& track, sourceClock& source, std::span<std::uint8_t> packet,
            std::chrono::steady_clock::time_point now) {
    std::uint8_t* p = packet.data();
    const std::uint16_t seq = get16(p + 2);
    const std::uint32_t ts = get32(p + 4);
    if (!source.initialized) {
        source.initialized = true;
        if (track.last != std::chrono::steady_clock::time_point{}) {
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - track.last).count();
            const std::uint32_t advance = static_cast<std::uint32_t>(std::max<std::int64_t>(960, 48 * gap));
            source.sequenceOffset = static_cast<std::uint16_t>(track.sequence - seq + 1);
            source.timestampOffset = advance + track.timestamp - ts;
        }
    }
    track.sequence = static_cast<std::uint16_t>(seq + source.sequenceOffset);
    track.timestamp = ts + source.timestampOffset;
    track.last = now;
    put16(p + 2, track.sequence);
    put32(p + 4, track.timestamp);
}

}  // namespace corvantis::audio
