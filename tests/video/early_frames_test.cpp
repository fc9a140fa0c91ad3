#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "video/early_frames.hpp"

using namespace corvantis::video;

namespace {

// One RTP packet: `ts` and `seq` in the header, `payload` after it; `extension` adds a one-word
// header extension, `csrcs` CSRC entries.
std::vector<std::uint8_t> rtp(std::uint16_t seq, std::uint32_t ts, std::initializer_list<std::uint8_t> payload,
                              int csrcs = 0, bool extension = false) {
    std::vector<std::uint8_t> p = {std::uint8_t(0x80 | (extension ? 0x10 : 0) | csrcs), 96, std::uint8_t(seq >> 8),
                                   std::uint8_t(seq)};
    for (int s = 24; s >= 0; s -= 8) p.push_back(std::uint8_t(ts >> s));
    for (int i = 0; i < 4; ++i) p.push_back(0x11);  // SSRC
    for (int i = 0; i < 4 * csrcs; ++i) p.push_back(0x22);
    if (extension) {
        for (std::uint8_t b : {0xBE, 0xDE, 0x00, 0x01, 0x10, 0xAA, 0x00, 0x00}) p.push_back(b);
    }
    p.insert(p.end(), payload);
    return p;
}

std::uint16_t seqOf(const std::vector<std::uint8_t>& p) { return std::uint16_t(p[2] << 8 | p[3]); }

}  // namespace

TEST(EarlyFrames, NALTypesOfEachPacketisation) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        std::vector<int> nals;
        bool key;
    };
    const Case cases[] = {
        {"single SPS", rtp(1, 0, {0x67, 0x42}), {7}, true},
        {"single PPS", rtp(1, 0, {0x68, 0xCE}), {8}, false},
        {"single IDR slice", rtp(1, 0, {0x65, 0x88}), {5}, true},
        {"single non-IDR slice", rtp(1, 0, {0x41, 0x9A}), {1}, false},
        {"STAP-A with SPS and PPS", rtp(1, 0, {0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xCE}), {7, 8}, true},
        {"STAP-A with a size beyond the packet", rtp(1, 0, {0x78, 0x00, 0x09, 0x67, 0x42}), {}, false},
        {"FU-A start of an IDR slice", rtp(1, 0, {0x7C, 0x85, 0xDE}), {5}, true},
        {"FU-A middle of an IDR slice", rtp(1, 0, {0x7C, 0x05, 0xDE}), {}, false},
        {"FU-A start of a non-IDR slice", rtp(1, 0, {0x7C, 0x81, 0xDE}), {1}, false},
        {"SPS after two CSRCs", rtp(1, 0, {0x67, 0x42}, 2), {7}, true},
        {"SPS after a header extension", rtp(1, 0, {0x67, 0x42}, 0, true), {7}, true},
        {"header only", rtp(1, 0, {}), {}, false},
        {"shorter than a header", {0x80, 96, 0, 1, 0, 0}, {}, false},
        {"extension longer than the packet", rtp(1, 0, {}, 0, true), {}, false},
    };
    for (const auto& c : cases) {
        auto p = c.packet;
        if (std::string_view(c.name) == "extension longer than the packet") p.resize(14);
        EXPECT_EQ(startedNALs(p), c.nals) << c.name;
        EXPECT_EQ(carriesKeyFrame(p), c.key) << c.name;
    }
}

// The viewer is handed the latest key frame and what came after it, in order; older frames and
// frames before the first key frame are of no use to it.
TEST(EarlyFrames, KeepsTheLatestKeyFrameAndWhatFollows) {
    earlyFrames e;
    e.hold(rtp(1, 100, {0x41, 0x9A}));  // a P-frame before any key frame
    EXPECT_FALSE(e.decodable());
    e.hold(rtp(2, 200, {0x67, 0x42}));  // key frame: SPS, PPS, two IDR fragments
    e.hold(rtp(3, 200, {0x68, 0xCE}));
    e.hold(rtp(4, 200, {0x7C, 0x85, 0x01}));
    e.hold(rtp(5, 200, {0x7C, 0x45, 0x02}));
    e.hold(rtp(6, 300, {0x41, 0x9A}));
    ASSERT_TRUE(e.decodable());
    e.hold(rtp(7, 400, {0x67, 0x42}));  // a newer key frame
    e.hold(rtp(8, 400, {0x68, 0xCE}));
    e.hold(rtp(9, 400, {0x7C, 0x85, 0x03}));
    e.hold(rtp(10, 500, {0x7C, 0x81, 0x04}));
    e.hold(rtp(11, 500, {0x7C, 0x41, 0x05}));
    ASSERT_TRUE(e.decodable());
    std::vector<std::uint16_t> seqs;
    for (const auto& p : e.take()) seqs.push_back(seqOf(p));
    EXPECT_EQ(seqs, (std::vector<std::uint16_t>{7, 8, 9, 10, 11}));
    EXPECT_FALSE(e.decodable()) << "taking empties it";
    EXPECT_EQ(e.size(), 0u);
}

// A key frame whose IDR slice comes after other packets of the same frame keeps the whole frame.
TEST(EarlyFrames, AKeyFrameIsKeptFromItsFirstPacket) {
    earlyFrames e;
    e.hold(rtp(1, 100, {0x41, 0x9A}));
    e.hold(rtp(2, 200, {0x06, 0x05}));  // SEI, then the IDR slice of the same frame
    e.hold(rtp(3, 200, {0x65, 0x88}));
    ASSERT_TRUE(e.decodable());
    std::vector<std::uint16_t> seqs;
    for (const auto& p : e.take()) seqs.push_back(seqOf(p));
    EXPECT_EQ(seqs, (std::vector<std::uint16_t>{2, 3}));
}

// Holding is bounded: past the limit the held run is dropped, and what is held becomes decodable
// again only with the next key frame.
TEST(EarlyFrames, TooLongAWaitDropsAllUntilTheNextKeyFrame) {
    earlyFrames e(4);
    e.hold(rtp(1, 100, {0x65, 0x88}));
    for (std::uint16_t i = 2; i <= 5; ++i) e.hold(rtp(i, 100u * i, {0x41, 0x9A}));
    EXPECT_FALSE(e.decodable());
    EXPECT_LE(e.size(), 4u);
    e.hold(rtp(6, 600, {0x65, 0x88}));
    e.hold(rtp(7, 700, {0x41, 0x9A}));
    ASSERT_TRUE(e.decodable());
    std::vector<std::uint16_t> seqs;
    for (const auto& p : e.take()) seqs.push_back(seqOf(p));
    EXPECT_EQ(seqs, (std::vector<std::uint16_t>{6, 7}));
}
