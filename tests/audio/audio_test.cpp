#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.hpp"

namespace corvantis::audio {
namespace {

std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

template <class T>
std::vector<std::uint8_t> floats(std::initializer_list<T> values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

TEST(PcmRMS, ScalesEachFormatAndIgnoresPartialSamples) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        pcmFormat format;
        double want;
    };
    const Case cases[] = {
        // A full-scale square wave is about 1; zeros and empty buffers are 0.
        {"s16 square", bytesOf({0xff, 0x7f, 0x00, 0x80, 0xff, 0x7f, 0x00, 0x80}), pcmFormat::s16le, 1.0},
        {"s16 zeros", std::vector<std::uint8_t>(64, 0), pcmFormat::s16le, 0.0},
        {"empty", {}, pcmFormat::f32le, 0.0},
        // Half scale negative in 24 bits: the third byte's top bit is the sign.
        {"s24 sign", bytesOf({0x00, 0x00, 0xc0}), pcmFormat::s24le, 0.5},
        {"s24 positive", bytesOf({0x00, 0x00, 0x40}), pcmFormat::s24le, 0.5},
        {"s32 min", bytesOf({0, 0, 0, 0x80}), pcmFormat::s32le, 1.0},
        {"f32 as is", floats<float>({0.5f, -0.5f}), pcmFormat::f32le, 0.5},
        {"f64 as is", floats<double>({0.25, -0.25}), pcmFormat::f64le, 0.25},
        // One whole s16 sample (0.5) and a dangling byte, which is not a sample.
        {"partial", bytesOf({0x00, 0x40, 0xff}), pcmFormat::s16le, 0.5},
        {"only partial", bytesOf({0xff}), pcmFormat::s16le, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(pcmRMS(c.bytes, c.format), c.want, 1e-4) << c.name;
    }
}

TEST(OpusEncoderArgs, RawPCMInOpusRTPOut) {
    const auto args = opusEncoderArgs(pcmFormat::s24le, 44100, 2, "127.0.0.1:5004");
    const std::vector<std::string> want = {
        "-hide_banner", "-loglevel", "warning", "-nostdin", "-f", "s24le", "-ar", "44100", "-ac", "2",
        "-probesize", "32", "-analyzeduration", "0", "-i", "pipe:0", "-ar", "48000", "-ac", "2",
        "-c:a", "libopus", "-b:a", "96k", "-application", "lowdelay", "-frame_duration", "20",
        "-flush_packets", "1", "-rtpflags", "skip_rtcp", "-payload_type", "111",
        "-f", "rtp", "rtp://127.0.0.1:5004?pkt_size=1150"};
    EXPECT_EQ(args, want);
}

std::vector<std::uint8_t> rtpPacket(std::uint16_t seq, std::uint32_t ts) {
    std::vector<std::uint8_t> p(20, 0);
    p[0] = 0x80;
    p[1] = 111;
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    p[12] = 0xab;  // payload stays as it was
    return p;
}

std::pair<std::uint16_t, std::uint32_t> numbering(const std::vector<std::uint8_t>& p) {
    return {static_cast<std::uint16_t>((p[2] << 8) | p[3]),
            (std::uint32_t(p[4]) << 24) | (std::uint32_t(p[5]) << 16) | (std::uint32_t(p[6]) << 8) | p[7]};
}

TEST(Retime, FirstSourceKeepsItsNumbersAndLaterOnesContinue) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::now();
    rtpClock track;

    // The first source is sent as FFmpeg numbered it.
    sourceClock first;
    auto p = rtpPacket(65534, 0xfffffc40);
    retime(track, first, p, t0);
    EXPECT_EQ(numbering(p), std::make_pair(std::uint16_t{65534}, std::uint32_t{0xfffffc40}));
    EXPECT_EQ(p[12], 0xab);
    p = rtpPacket(65535, 0x00000000);  // 960 later, wrapped
    retime(track, first, p, t0 + 20ms);

    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
        std::uint32_t advance;  // timestamp ticks after the last packet sent
    };
    const Case cases[] = {
        {"a long pause counts in real time", 500ms, 48 * 500},
        {"a short pause counts at least one frame", 5ms, 960},
    };
    auto at = t0 + 20ms;
    for (const auto& c : cases) {
        const auto [lastSeq, lastTs] = numbering(p);
        sourceClock next;  // a restarted FFmpeg with numbers of its own
        at += c.pause;
        p = rtpPacket(1234, 777);
        retime(track, next, p, at);
        EXPECT_EQ(numbering(p).first, static_cast<std::uint16_t>(lastSeq + 1)) << c.name;
        EXPECT_EQ(numbering(p).second, lastTs + c.advance) << c.name;
        // The rest of that source keeps its own spacing on the new numbering.
        const auto [seq, ts] = numbering(p);
        p = rtpPacket(1235, 777 + 960);
        at += 20ms;
        retime(track, next, p, at);
        EXPECT_EQ(numbering(p), std::make_pair(static_cast<std::uint16_t>(seq + 1), ts + 960)) << c.name;
    }
    EXPECT_EQ(track.sequence, numbering(p).first);
    EXPECT_EQ(track.timestamp, numbering(p).second);
}

}  // namespace
}  // namespace corvantis::audio
