#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "video/video_send_path.hpp"
#include "support/log_capture.hpp"

using namespace corvantis;
using namespace corvantis::video;
using namespace std::chrono_literals;
using Clock = pacerClock::Clock;

namespace {

class fakeClock final : public pacerClock {
public:
    Clock::time_point now() override { return t; }
    Status sleep(const Ctx& ctx, Clock::duration d) override {
        if (ctx->done()) return *ctx->err();
        t += d;
        return {};
    }
    Clock::time_point t = Clock::time_point{} + 1000h;
};

std::vector<std::uint8_t> rtp(std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc, bool marker,
                              std::size_t size = 1100) {
    std::vector<std::uint8_t> p(size, 0xAB);
    p[0] = 0x80;
    p[1] = std::uint8_t((marker ? 0x80 : 0) | 96);
    p[2] = std::uint8_t(seq >> 8);
    p[3] = std::uint8_t(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = std::uint8_t(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = std::uint8_t(ssrc >> (24 - 8 * i));
    return p;
}

std::uint16_t seqOf(const std::vector<std::uint8_t>& p) { return std::uint16_t((p[2] << 8) | p[3]); }

capture::Config presetConfig(int w, int h, int fps, int kbps, int level) {
    capture::Config c;
    c.FFmpeg = "ffmpeg";
    c.Encoder = "libx264";
    c.Width = w;
    c.Height = h;
    c.FPS = fps;
    c.BitrateKbps = kbps;
    c.H264Level = level;
    return c;
}

// A send path on a fake clock whose track and control channel are recorders. A "capture" is a
// stream of 1100-byte packets, one every 1/300 s with a marker on every tenth: 300 packets and
// 2640 kbit/s per second, a full window for the controller at 10 Mbit/s.
class SendPathFixture : public ::testing::Test {
protected:
    SendPathFixture() { makePath("wired"); }

    void makePath(std::string link) {
        videoSendHooks hooks;
        hooks.write = [this](std::span<const std::uint8_t> p) -> Status {
            if (writeError) return *writeError;
            written.emplace_back(p.begin(), p.end());
            return {};
        };
        hooks.notify = [this](const streamNotice& n) { notices.push_back(n); };
        path = std::make_unique<videoSendPath>(videoSendSettings{std::move(link)}, std::move(hooks), rtcp, viewer,
                                               clock);
    }

    // Sends `n` packets of the current capture run; stops at the first error and returns it.
    Status capture(int n, std::uint32_t ssrc) {
        for (int i = 0; i < n; ++i) {
            clock.t += 3333us;
            auto p = rtp(inSeq++, inTS, ssrc, ++inCount % 10 == 0);
            if (inCount % 10 == 0) inTS += 3000;
            if (auto st = path->onPacket(runCtx, p); !st) return st;
        }
        return {};
    }

    fakeClock clock;
    videoRTCPStats rtcp;
    viewerStats viewer;
    std::unique_ptr<videoSendPath> path;
    Ctx runCtx = Context::withCancel(Context::background());

    std::vector<std::vector<std::uint8_t>> written;
    std::vector<streamNotice> notices;
    std::optional<Error> writeError;

    std::uint16_t inSeq = 40000;
    std::uint32_t inTS = 777;
    int inCount = 0;
};

}  // namespace

TEST_F(SendPathFixture, StartLogsAndSendsTheFirstNotice) {
    test::LogCapture logs;
    path->start("10.77.0.12", "wired", presetConfig(1920, 1080, 60, 10000, 42));
    auto lines = logs.matching("远控已连接");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("远控已连接，来源 10.77.0.12，本机网络 wired，画质档位 wired（1920×1080 60 fps），码率 10000/10000 kbps"),
              std::string::npos)
        << lines[0];
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(streamNoticeJSON(notices[0]),
              R"({"type":"stream","preset":"wired","autoMode":false,"width":1920,"height":1080,"fps":60,"kbps":10000,)"
              R"("maxKbps":10000,"bitrateLevel":0,"perfLevel":0,"hostLink":"wired"})");
    EXPECT_FALSE(path->autoMode());
    EXPECT_EQ(path->controller().warmupEnd, clock.t + 5s);
}

TEST_F(SendPathFixture, AutoPresetTurnsAutoModeOn) {
    path->start("10.77.0.12", "auto", presetConfig(3840, 2160, 60, 14000, 52));
    EXPECT_TRUE(path->autoMode());
    EXPECT_TRUE(notices.at(0).autoMode);
}

// Packets of successive capture runs reach the track as one stream.
TEST_F(SendPathFixture, PacketsContinueAcrossCaptureRuns) {
    path->start("10.77.0.12", "wired", presetConfig(1920, 1080, 60, 10000, 42));
    ASSERT_TRUE(capture(50, 0x1111).ok());
    clock.t += 700ms;  // FFmpeg restarting
    inSeq = 9;
    inTS = 4'000'000'000u;
    ASSERT_TRUE(capture(50, 0x2222).ok());
    ASSERT_EQ(written.size(), 100u);
    for (std::size_t i = 1; i < written.size(); ++i) {
        ASSERT_EQ(seqOf(written[i]), std::uint16_t(seqOf(written[i - 1]) + 1)) << i;
    }
    EXPECT_EQ(path->rewriter().restarts, 1);
    EXPECT_EQ(path->window().gaps(), 0u);
}

TEST_F(SendPathFixture, FirstWindowRepeatsTheNoticeAndEveryWindowLogs) {
    test::LogCapture logs;
    path->start("10.77.0.12", "wired", presetConfig(1920, 1080, 60, 10000, 42));
    ASSERT_TRUE(capture(1210, 0x1111).ok());  // a little over two windows
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_TRUE(notices[1].reason.empty());
    auto tx = logs.matching("[video-tx]");
    ASSERT_EQ(tx.size(), 2u);
    EXPECT_NE(tx[0].find("cap=10000 gaps=0"), std::string::npos) << tx[0];
    EXPECT_EQ(written.size(), 1210u);
}

// Loss after the warm-up raises the bit-rate level: the capture run is cancelled, the packet that
// closed the window is not sent, and the loop gets the new configuration with a notice.
TEST_F(SendPathFixture, AdaptiveChangeRestartsCapture) {
    test::LogCapture logs;
    path->start("10.77.0.12", "wired", presetConfig(1920, 1080, 60, 10000, 42));
    // Windows close at 2 and 4 s, inside the 5 s warm-up; the next closes at 6 s.
    ASSERT_TRUE(capture(1600, 0x1111).ok()) << "no change during the 5 s warm-up";
    EXPECT_FALSE(path->hasPendingChange());

    rtcp.rrCount = 1;
    rtcp.rrFrac = 77;  // 30.1 %: severe in a full window
    const auto before = written.size();
    auto st = capture(1000, 0x1111);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(errCanceled()));
    EXPECT_TRUE(runCtx->done()) << "the capture run is cancelled";
    EXPECT_EQ(written.size(), before + std::size_t(inCount - 1600 - 1)) << "the closing packet is not sent";
    ASSERT_TRUE(path->hasPendingChange());
    EXPECT_EQ(path->current().BitrateKbps, 10000) << "the loop applies the change, not the callback";

    auto adapt = logs.matching("[adapt]");
    ASSERT_EQ(adapt.size(), 1u);
    EXPECT_NE(adapt[0].find("[adapt] 画质调整 1920×1080@60fps 10000kbps → 1920×1080@60fps 7500kbps（丢包 30.1% RTT=0ms 卡顿=false）"),
              std::string::npos)
        << adapt[0];

    const auto noticesBefore = notices.size();
    EXPECT_TRUE(path->applyPendingChange());
    EXPECT_FALSE(path->applyPendingChange());
    EXPECT_EQ(path->current().BitrateKbps, 7500);
    EXPECT_EQ(path->current().H264Level, 42);
    ASSERT_EQ(notices.size(), noticesBefore + 1);
    EXPECT_EQ(notices.back().kbps, 7500);
    EXPECT_EQ(notices.back().maxKbps, 10000);
    EXPECT_EQ(notices.back().bitrateLevel, 1);
    EXPECT_EQ(notices.back().reason, "丢包 30.1% RTT=0ms 卡顿=false");

    // The next run continues the stream.
    runCtx = Context::withCancel(Context::background());
    clock.t += 300ms;
    inSeq = 1;
    const auto lastSeq = seqOf(written.back());
    ASSERT_TRUE(capture(10, 0x3333).ok());
    EXPECT_EQ(seqOf(written[written.size() - 10]), std::uint16_t(lastSeq + 2))
        << "one number for the packet that was not sent";
}

// A level change that leaves the configuration as it is (a preset at the bit-rate floor) does not
// restart capture.
TEST_F(SendPathFixture, ChangeWithoutEffectKeepsCapturing) {
    path->start("10.77.0.12", "custom", presetConfig(1280, 720, 30, 1200, 31));
    ASSERT_TRUE(capture(1600, 0x1111).ok());
    for (int window = 0; window < 4; ++window) {  // a fresh report with high loss in every window
        rtcp.rrCount++;
        rtcp.rrFrac = 128;
        ASSERT_TRUE(capture(600, 0x1111).ok());
    }
    EXPECT_GE(path->controller().level, 1);
    EXPECT_FALSE(path->hasPendingChange());
    EXPECT_FALSE(runCtx->done());
    EXPECT_EQ(written.size(), 4000u);
}

TEST_F(SendPathFixture, ManualPresetChange) {
    test::LogCapture logs;
    profileFacts facts{"/usr/bin/ffmpeg", "auto", "wired", nullptr};
    path->start("10.77.0.12", "wired", presetConfig(1920, 1080, 60, 10000, 42));
    ASSERT_TRUE(capture(300, 0x1111).ok());

    auto st = path->switchPreset("ultra", facts, true);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(errInvalidPreset()));
    EXPECT_EQ(path->preset(), "wired");
    EXPECT_EQ(path->window().packets(), 300u);

    clock.t += 1s;
    ASSERT_TRUE(path->switchPreset("wifi", facts, true).ok());
    EXPECT_EQ(path->preset(), "wifi");
    EXPECT_EQ(path->current().Width, 1280);
    EXPECT_EQ(path->current().BitrateKbps, 2500);
    EXPECT_EQ(path->current().FFmpeg, "/usr/bin/ffmpeg");
    EXPECT_EQ(path->controller().level, 0);
    EXPECT_EQ(path->controller().warmupEnd, clock.t + 5s) << "a fresh controller warms up again";
    EXPECT_EQ(path->window().packets(), 0u);
    EXPECT_EQ(path->window().start(), clock.t);
    auto q = logs.matching("[quality]");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_NE(q[0].find("[quality] 实时切换画质 preset=wifi -> 1280×720@30fps 2500kbps"), std::string::npos) << q[0];
    EXPECT_EQ(notices.back().reason, "手动切换画质");
    EXPECT_EQ(notices.back().preset, "wifi");
    EXPECT_EQ(notices.back().maxKbps, 2500);

    // Without a window restart (a request taken before capture started) the counters stay.
    ASSERT_TRUE(capture(10, 0x2222).ok());
    ASSERT_TRUE(path->switchPreset("auto", facts, false).ok());
    EXPECT_TRUE(path->autoMode());
    EXPECT_EQ(path->window().packets(), 10u);
}

TEST_F(SendPathFixture, ManualChangeDropsAPendingAdaptiveChange) {
    path->start("10.77.0.12", "wired", presetConfig(1920, 1080, 60, 10000, 42));
    ASSERT_TRUE(capture(1600, 0x1111).ok());
    rtcp.rrCount = 1;
    rtcp.rrFrac = 100;
    ASSERT_FALSE(capture(1000, 0x1111).ok());
    ASSERT_TRUE(path->hasPendingChange());
    ASSERT_TRUE(path->switchPreset("balanced", profileFacts{"ffmpeg", "auto", "wired", nullptr}, true).ok());
    EXPECT_FALSE(path->applyPendingChange());
    EXPECT_EQ(path->current().BitrateKbps, 5000);
}

TEST(PlayoutDelay, ZeroDelayOnlyWhenNegotiated) {
    EXPECT_EQ(playoutDelayFor(0), std::nullopt);
    for (int id : {1, 5, 14, 15, 255}) {
        auto d = playoutDelayFor(id);
        ASSERT_TRUE(d.has_value()) << id;
        EXPECT_EQ(d->first, 0);
        EXPECT_EQ(d->second, 0);
    }
}

TEST_F(SendPathFixture, WriteFailureEndsTheRun) {
    path->start("10.77.0.12", "wired", presetConfig(1920, 1080, 60, 10000, 42));
    writeError = Error("track closed");
    auto st = capture(1, 0x1111);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(*writeError));
}

// A key frame on Wi-Fi: after 16 packets the pacer pauses, and a cancelled run stops it there.
TEST_F(SendPathFixture, PacingStopsWithTheCaptureRun) {
    makePath("wifi");
    path->start("10.77.0.12", "wifi", presetConfig(1280, 720, 30, 2500, 31));
    for (int i = 1; i <= 25; ++i) {
        auto p = rtp(std::uint16_t(i), 0, 1, false);
        ASSERT_TRUE(path->onPacket(runCtx, p).ok());
    }
    runCtx->cancel();
    auto p = rtp(26, 0, 1, false);
    auto st = path->onPacket(runCtx, p);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(errCanceled()));
    EXPECT_EQ(written.size(), 25u);
}
