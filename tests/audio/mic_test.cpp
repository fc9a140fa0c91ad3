// The virtual microphone's pure rules: the decoder always sees one SSRC with continuous numbering
// whatever the viewer's sender does, howling is 120 loud chunks among the last 150, and the
// decoder is told where the RTP arrives.
#include <gtest/gtest.h>

#include "audio/cable.hpp"
#include "audio/mic.hpp"

namespace corvantis::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> packet(std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc) {
    std::vector<std::uint8_t> p(20, 0);
    p[0] = 0x80;
    p[1] = 111;
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
        p[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    }
    return p;
}
std::uint16_t seqOf(const std::vector<std::uint8_t>& p) { return static_cast<std::uint16_t>((p[2] << 8) | p[3]); }
std::uint32_t be32(const std::vector<std::uint8_t>& p, int at) {
    return (std::uint32_t(p[at]) << 24) | (std::uint32_t(p[at + 1]) << 16) | (std::uint32_t(p[at + 2]) << 8) | p[at + 3];
}

TEST(MicRtp, ANewSenderContinuesTheNumberingOnTheFirstSSRC) {
    rtpNormalizer n;
    const auto t0 = Clock::now();
    std::vector<std::vector<std::uint8_t>> out;
    // The first sender: numbers near the wrap-around, kept as they are.
    for (int i = 0; i < 3; ++i) {
        auto p = packet(static_cast<std::uint16_t>(65534 + i), 4294966000u + 960u * i, 0xAAAA0001);
        n.apply(p, t0 + std::chrono::milliseconds(20 * i));
        out.push_back(p);
    }
    EXPECT_EQ(seqOf(out[0]), 65534);
    EXPECT_EQ(be32(out[0], 4), 4294966000u);
    // The viewer's sender restarts 500 ms later with another SSRC and other numbers.
    for (int i = 0; i < 2; ++i) {
        auto p = packet(static_cast<std::uint16_t>(100 + i), 5000u + 960u * i, 0xBBBB0002);
        n.apply(p, t0 + 540ms + std::chrono::milliseconds(20 * i));
        out.push_back(p);
    }
    // A sender that comes back at once still moves at least one frame on.
    auto quick = packet(7, 1, 0xCCCC0003);
    n.apply(quick, t0 + 560ms);
    out.push_back(quick);

    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(be32(out[i], 8), 0xAAAA0001u) << i;
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_EQ(static_cast<std::uint16_t>(seqOf(out[i]) - seqOf(out[i - 1])), 1) << i;
    EXPECT_EQ(be32(out[2], 4) - be32(out[1], 4), 960u);
    EXPECT_EQ(be32(out[3], 4) - be32(out[2], 4), 48u * 500);  // the real pause
    EXPECT_EQ(be32(out[4], 4) - be32(out[3], 4), 960u);
    EXPECT_EQ(be32(out[5], 4) - be32(out[4], 4), 960u);        // never less than one frame
}

TEST(MicHowling, OneHundredAndTwentyLoudChunksOfTheLastOneHundredAndFiftyTripItOnce) {
    struct Case {
        const char* name;
        int loud;
        bool trips;
    };
    for (const auto& c : {Case{"119 loud", 119, false}, Case{"120 loud", 120, true}}) {
        howlingWatch w;
        int trips = 0;
        // Quiet chunks first, then the loud ones, then more loud ones: it trips once at most.
        for (int i = 0; i < kHowlWindow - c.loud; ++i) trips += w.add(0.05);
        for (int i = 0; i < c.loud; ++i) trips += w.add(howlingWatch::kLoudRMS);
        EXPECT_EQ(trips, c.trips ? 1 : 0) << c.name;
        if (c.trips) {
            for (int i = 0; i < 300; ++i) trips += w.add(0.9);
            EXPECT_EQ(trips, 1) << c.name;
        }
    }
    // Loud chunks spread out so that no window of 150 holds 120 never trip it.
    howlingWatch spread;
    int trips = 0;
    for (int i = 0; i < 3000; ++i) trips += spread.add(i % 5 == 0 ? 0.0 : 0.5);  // 120 of every 150
    EXPECT_EQ(trips, 1);
    howlingWatch sparse;
    trips = 0;
    for (int i = 0; i < 3000; ++i) trips += sparse.add(i % 4 == 0 ? 0.0 : 0.5);  // 112 or 113 of 150
    EXPECT_EQ(trips, 0);
    // Just below the level does not count as loud.
    howlingWatch soft;
    trips = 0;
    for (int i = 0; i < 300; ++i) trips += soft.add(0.398);
    EXPECT_EQ(trips, 0);
}

TEST(MicDecoder, TheDescriptionNamesThePortAndOpus) {
    EXPECT_EQ(micDecoderSDP(40002),
              "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=tavimor-mic\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
              "m=audio 40002 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n");
    const auto args = micDecoderArgs(pcmFormat::s16le, 48000, 2);
    const std::vector<std::string> tail = {"-ar", "48000", "-ac", "2", "-flush_packets", "1", "-f", "s16le", "pipe:1"};
    ASSERT_GE(args.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(args.end() - static_cast<std::ptrdiff_t>(tail.size()), args.end()), tail);
}

TEST(MicStatusText, TheCableAsDefaultPlaybackNamesIt) {
    VirtualMicInfo info{"VB-Audio Virtual Cable", "in", "CABLE Input (VB-Audio Virtual Cable)", "out", "CABLE Output"};
    EXPECT_EQ(cableDefaultProblem(false, info),
              "本机的默认播放设备是「CABLE Input (VB-Audio Virtual Cable)」，与虚拟麦克风是同一条线，且没有其他可用的播放设备来转发本机声音，暂无法同时使用语音输入。");
    EXPECT_NE(cableDefaultProblem(true, info).find("自动切换默认播放设备未生效"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::audio

namespace corvantis::audio {
namespace {

TEST(CableSetup, TheUserScriptIncludesTheSystemsAndGetsTheCableOnce) {
    const std::string added = withPulseCable("", false);
    EXPECT_EQ(added.rfind(".include /etc/pulse/default.pa\n", 0), 0u);
    EXPECT_NE(added.find("load-module module-null-sink sink_name=tavimor_cable_input "
                         "sink_properties='device.description=\"CABLE Input (Tavimor Virtual Cable)\"'\n"),
              std::string::npos);
    EXPECT_NE(added.find("load-module module-remap-source master=tavimor_cable_input.monitor "
                         "source_name=tavimor_cable_output "
                         "source_properties='device.description=\"CABLE Output (Tavimor Virtual Cable)\"'\n"),
              std::string::npos);
    EXPECT_EQ(withPulseCable(added, true), added) << "a second set-up adds nothing";

    // A user's own script keeps every line and gets the block at its end.
    const std::string own = ".include /etc/pulse/default.pa\nload-module module-echo-cancel";
    const std::string kept = withPulseCable(own, true);
    EXPECT_EQ(kept.rfind(own + "\n", 0), 0u);
    EXPECT_EQ(kept.find(".include", 1), std::string::npos);
}

TEST(CableSetup, ThePipeWireDropInEscapesTheQuotes) {
    const std::string conf = pipewireCableConf();
    EXPECT_NE(conf.find("pulse.cmd = ["), std::string::npos);
    EXPECT_NE(conf.find(R"({ cmd = "load-module" args = "module-null-sink sink_name=tavimor_cable_input )"
                        R"(sink_properties='device.description=\"CABLE Input (Tavimor Virtual Cable)\"'" flags = [ "nofail" ] })"),
              std::string::npos);
    EXPECT_NE(conf.find("module-remap-source master=tavimor_cable_input.monitor"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::audio
