#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "video/video_rewriter.hpp"

using namespace corvantis::video;
using namespace std::chrono_literals;
using Clock = rtpRewriter::Clock;

namespace {

struct Header {
    std::uint16_t seq;
    std::uint32_t ts;
    std::uint32_t ssrc;
};

std::vector<std::uint8_t> packet(Header h, bool marker = false) {
    std::vector<std::uint8_t> p = {0x80, std::uint8_t((marker ? 0x80 : 0) | 96)};
    p.push_back(std::uint8_t(h.seq >> 8));
    p.push_back(std::uint8_t(h.seq));
    for (int s = 24; s >= 0; s -= 8) p.push_back(std::uint8_t(h.ts >> s));
    for (int s = 24; s >= 0; s -= 8) p.push_back(std::uint8_t(h.ssrc >> s));
    for (std::uint8_t b : {0x7c, 0x85, 0xde, 0xad}) p.push_back(b);  // FU-A start of an IDR slice
    return p;
}

Header read(const std::vector<std::uint8_t>& p) {
    return {std::uint16_t((p[2] << 8) | p[3]),
            (std::uint32_t(p[4]) << 24) | (std::uint32_t(p[5]) << 16) | (std::uint32_t(p[6]) << 8) | p[7],
            (std::uint32_t(p[8]) << 24) | (std::uint32_t(p[9]) << 16) | (std::uint32_t(p[10]) << 8) | p[11]};
}

// Feeds packets through a rewriter and returns what came out.
class RewriterFixture : public ::testing::Test {
protected:
    Header send(Header in, Clock::time_point at) {
        auto p = packet(in);
        rw.rewrite(p, at);
        return read(p);
    }
    rtpRewriter rw;
    Clock::time_point t0 = Clock::time_point{} + 1000h;
};

}  // namespace

TEST_F(RewriterFixture, FirstRunPassesUnchanged) {
    for (int i = 0; i < 5; ++i) {
        auto out = send({std::uint16_t(4000 + i), std::uint32_t(123456 + 3000 * i), 0xA1A1A1A1}, t0 + i * 33ms);
        EXPECT_EQ(out.seq, 4000 + i);
        EXPECT_EQ(out.ts, std::uint32_t(123456 + 3000 * i));
        EXPECT_EQ(out.ssrc, 0xA1A1A1A1u) << "the track writer replaces the SSRC, not the rewriter";
    }
    EXPECT_TRUE(rw.started);
    EXPECT_EQ(rw.restarts, 0);
}

// A new SSRC is a new capture run with its own random numbering; the viewer sees the next sequence
// number and a timestamp advanced by the pause at 90 kHz, at least 90 ticks.
TEST_F(RewriterFixture, RestartContinuesSequenceAndTimestamp) {
    struct Case {
        const char* name;
        Header last;            // last packet of the first run (first run has zero offsets)
        Header next;            // first packet of the new run
        Clock::duration pause;  // wall-clock gap between them
        std::uint16_t wantSeq;
        std::uint32_t wantTS;
    };
    const Case cases[] = {
        {"plain", {100, 90000, 1}, {51234, 777, 2}, 250ms, 101, 90000 + 250 * 90},
        {"fraction of a millisecond is cut", {100, 90000, 1}, {7, 7, 2}, 1999us, 101, 90000 + 1 * 90},
        {"shorter than 1 ms counts as 1 ms", {100, 90000, 1}, {7, 7, 2}, 200us, 101, 90000 + 90},
        {"no pause at all", {100, 90000, 1}, {7, 7, 2}, 0ms, 101, 90000 + 90},
        {"sequence wraps 65535 -> 0", {65535, 5, 1}, {300, 8, 2}, 10ms, 0, 5 + 900},
        {"timestamp wraps past 2^32", {9, 0xFFFFFF00u, 1}, {9, 0x10, 2}, 10ms, 10, 0xFFFFFF00u + 900},
        {"incoming numbers near their own wrap", {500, 1000, 1}, {65535, 0xFFFFFFFFu, 2}, 2ms, 501, 1000 + 180},
        {"long pause", {1, 1, 1}, {1, 1, 2}, 3600s, 2, std::uint32_t(1 + 3600ull * 1000 * 90)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtpRewriter fresh;
        rw = fresh;
        send(c.last, t0);
        auto out = send(c.next, t0 + c.pause);
        EXPECT_EQ(out.seq, c.wantSeq);
        EXPECT_EQ(out.ts, c.wantTS);
        EXPECT_EQ(rw.restarts, 1);
        EXPECT_EQ(rw.inSSRC, c.next.ssrc);
    }
}

// The offsets of a run apply to every later packet of that run, wrapping in 16 and 32 bits.
TEST_F(RewriterFixture, OffsetsHoldForTheWholeRunAcrossWrap) {
    send({1000, 50000, 1}, t0);
    send({65534, 0xFFFFFF00u, 2}, t0 + 40ms);  // -> seq 1001, ts 50000 + 3600
    const Header run[] = {{65535, 0xFFFFFF00u + 3000, 2}, {0, 0xFFFFFF00u + 6000, 2}, {1, 0xFFFFFF00u + 9000, 2}};
    std::uint16_t wantSeq = 1002;
    std::uint32_t wantTS = 50000 + 3600 + 3000;
    for (auto h : run) {
        auto out = send(h, t0 + 50ms);
        EXPECT_EQ(out.seq, wantSeq);
        EXPECT_EQ(out.ts, wantTS);
        ++wantSeq;
        wantTS += 3000;
    }
    EXPECT_EQ(rw.restarts, 1);
}

TEST_F(RewriterFixture, OutputSequenceWrapsWithinARun) {
    send({65534, 1, 9}, t0);
    EXPECT_EQ(send({65535, 2, 9}, t0).seq, 65535);
    EXPECT_EQ(send({0, 3, 9}, t0).seq, 0);
    EXPECT_EQ(rw.lastSeq, 0);
}

// Several restarts, including a return to an SSRC seen before: each change is a new run and the
// stream stays continuous.
TEST_F(RewriterFixture, EverySSRCChangeIsARestart) {
    const std::uint32_t ssrcs[] = {10, 20, 10, 30};
    std::uint16_t expectSeq = 0;
    std::uint32_t expectTS = 0;
    auto t = t0;
    for (std::size_t run = 0; run < std::size(ssrcs); ++run) {
        for (int i = 0; i < 3; ++i) {
            Header in{std::uint16_t(run * 20000 + 7 * run + i), std::uint32_t(run * 1'000'000'000u + 3000 * i), ssrcs[run]};
            auto out = send(in, t);
            if (run == 0 && i == 0) {
                expectSeq = out.seq;
                expectTS = out.ts;
            } else {
                EXPECT_EQ(out.seq, expectSeq) << "run " << run << " packet " << i;
                EXPECT_EQ(out.ts, expectTS) << "run " << run << " packet " << i;
            }
            expectSeq = std::uint16_t(out.seq + 1);
            expectTS = out.ts + 3000;
            t += 33ms;
        }
        t += 467ms;  // the restart pause: 500 ms after the last packet of the run
        expectTS = expectTS - 3000 + 500 * 90;
    }
    EXPECT_EQ(rw.restarts, 3);
}

TEST_F(RewriterFixture, ShortPacketsAreLeftAloneAndChangeNothing) {
    send({10, 10, 1}, t0);
    for (std::size_t n : {0u, 1u, 4u, 11u}) {
        std::vector<std::uint8_t> p(n, 0xEE);
        auto copy = p;
        rw.rewrite(p, t0 + 5s);
        EXPECT_EQ(p, copy);
    }
    EXPECT_EQ(rw.lastSeq, 10);
    EXPECT_EQ(rw.restarts, 0);
    EXPECT_EQ(send({11, 20, 1}, t0 + 5s).seq, 11);
}

TEST_F(RewriterFixture, OnlySequenceAndTimestampBytesChange) {
    send({100, 100, 1}, t0);
    auto p = packet({4242, 999, 2}, true);
    auto before = p;
    rw.rewrite(p, t0 + 20ms);
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (i >= 2 && i < 8) continue;
        EXPECT_EQ(p[i], before[i]) << "byte " << i;
    }
    EXPECT_EQ(read(p).seq, 101);
    EXPECT_EQ(read(p).ts, 100u + 20 * 90);
}
