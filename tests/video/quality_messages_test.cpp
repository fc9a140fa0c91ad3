#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "video/quality.hpp"
#include "support/log_capture.hpp"

using namespace corvantis;
using namespace corvantis::video;
using namespace std::chrono_literals;

namespace {

// A report as the page's statistics loop sends it, every member present.
const char* kFullReport = R"({"type":"telemetry","proto":"UDP","res":"1920×1080","fps":59,"rxPkts":123456,
"lost":-2,"rtx":17,"decoded":7000,"kf":3,"dropped":12,"freezes":1,"rttMs":4,"mbps":9.84,"nack":20,"pli":1,
"dec":"FFmpeg","rs":4,"paused":false,"hidden":false,"playErr":"","link":"wired","jbMs":21,"decMs":3})";

const auto t0 = qualityClock::time_point{} + 1000h;

}  // namespace

TEST(Telemetry, ParsesEveryMember) {
    auto r = parseTelemetry(kFullReport);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const auto& t = *r;
    EXPECT_EQ(t.proto, "UDP");
    EXPECT_EQ(t.res, "1920×1080");
    EXPECT_EQ(t.fps, 59);
    EXPECT_EQ(t.rxPkts, 123456u);
    EXPECT_EQ(t.lost, -2);
    EXPECT_EQ(t.rtx, 17u);
    EXPECT_EQ(t.decoded, 7000u);
    EXPECT_EQ(t.kf, 3u);
    EXPECT_EQ(t.dropped, 12u);
    EXPECT_EQ(t.freezes, 1u);
    EXPECT_EQ(t.rttMs, 4);
    EXPECT_DOUBLE_EQ(t.mbps, 9.84);
    EXPECT_EQ(t.nack, 20u);
    EXPECT_EQ(t.pli, 1u);
    EXPECT_EQ(t.dec, "FFmpeg");
    EXPECT_EQ(t.rs, 4);
    EXPECT_FALSE(t.paused);
    EXPECT_FALSE(t.hidden);
    EXPECT_EQ(t.playErr, "");
    EXPECT_EQ(t.link, "wired");
    EXPECT_EQ(t.jbMs, 21);
    EXPECT_EQ(t.decMs, 3);
}

TEST(Telemetry, DecodingRules) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"type":"telemetry"})", true},
        {R"({"type":"telemetry","fps":null})", true},
        {R"({"type":"telemetry","unknown":[1,2]})", true},
        {R"({"type":"telemetry","rttMs":-1,"decMs":-1,"jbMs":-1})", true},
        {R"({"type":"telemetry","mbps":12})", true},
        {R"({"type":"telemetry","res":"等待画面"})", true},
        {R"({"type":"telemetry","fps":"60"})", false},
        {R"({"type":"telemetry","fps":29.97})", false},
        {R"({"type":"telemetry","dropped":-1})", false},
        {R"({"type":"telemetry","freezes":1.5})", false},
        {R"({"type":"telemetry","rttMs":9223372036854775808})", false},
        {R"({"type":"telemetry","paused":1})", false},
        {R"({"type":"telemetry","link":5})", false},
        {R"({"type":"telemetry","mbps":"9.8"})", false},
        {R"([1,2])", false},
        {R"("telemetry")", false},
        {R"({"type":"telemetry")", false},
        {"", false},
        {R"({"type":"telemetry"} trailing)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parseTelemetry(c.text).ok(), c.ok) << c.text;
}

TEST(Telemetry, LogLine) {
    auto r = parseTelemetry(kFullReport);
    ASSERT_TRUE(r.ok());
    r->playErr = "NotAllowedError: play() failed";
    r->dec = "ExternalDecoder (\"VA\")";
    EXPECT_EQ(telemetryLogLine(*r),
              "[viewer-rx] link=wired proto=UDP res=1920×1080 fps=59 rxPkts=123456 lost=-2 rtx=17 dec=7000 kf=3 "
              "drop=12 freeze=1 rtt=4ms jb=21ms decMs=3ms mbps=9.8 nack=20 pli=1 impl=\"ExternalDecoder (\\\"VA\\\")\" "
              "rs=4 paused=false hidden=false err=\"NotAllowedError: play() failed\"");
}

// The handler takes only its own type, stores what the controller needs and logs the report.
TEST(HandleTelemetry, StoresAcceptedReports) {
    viewerStats v;
    test::LogCapture logs;
    EXPECT_FALSE(handleTelemetry("quality-set", kFullReport, v, t0));
    EXPECT_FALSE(v.reported.load());
    EXPECT_TRUE(logs.lines().empty());

    EXPECT_TRUE(handleTelemetry("telemetry", kFullReport, v, t0));
    EXPECT_TRUE(v.reported.load());
    EXPECT_EQ(v.freezes.load(), 1u);
    EXPECT_EQ(v.dropped.load(), 12u);
    EXPECT_EQ(v.rttMs.load(), 4);
    EXPECT_EQ(v.decMs.load(), 3);
    EXPECT_EQ(v.link(), "wired");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("[viewer-rx] link=wired proto=UDP"), std::string::npos) << logs.lines()[0];
}

TEST(HandleTelemetry, LinkTextMustHaveOneToSixteenBytes) {
    struct Case {
        std::string link;
        std::string want;
    };
    const Case cases[] = {
        {"wifi", "wifi"},
        {"abcdefghijklmnop", "abcdefghijklmnop"},
        {"abcdefghijklmnopq", "before"},
        {"", "before"},
    };
    for (const auto& c : cases) {
        viewerStats v;
        v.setLink("before");
        nlohmann::json j = {{"type", "telemetry"}, {"link", c.link}};
        EXPECT_TRUE(handleTelemetry("telemetry", j.dump(), v, t0));
        EXPECT_EQ(v.link(), c.want) << c.link;
    }
}

// At most one report a second is used; an oversize one is ignored and does not take the slot; an
// accepted one that does not decode still does.
TEST(HandleTelemetry, AtMostOneReportPerSecond) {
    viewerStats v;
    auto report = [](int freezes) {
        return nlohmann::json{{"type", "telemetry"}, {"freezes", freezes}}.dump();
    };
    std::vector<int> stored;
    for (int i = 0; i < 8; ++i) {  // every 500 ms
        handleTelemetry("telemetry", report(i), v, t0 + i * 500ms);
        stored.push_back(int(v.freezes.load()));
    }
    EXPECT_EQ(stored, (std::vector<int>{0, 0, 2, 2, 4, 4, 6, 6}));

    viewerStats w;
    std::string big = report(5);
    big.insert(big.size() - 1, std::string(kMaxTelemetryBytes, ' '));
    EXPECT_TRUE(handleTelemetry("telemetry", big, w, t0));
    EXPECT_FALSE(w.reported.load()) << "oversize";
    EXPECT_TRUE(handleTelemetry("telemetry", "{not json", w, t0 + 100ms));
    EXPECT_FALSE(w.reported.load());
    EXPECT_TRUE(handleTelemetry("telemetry", report(7), w, t0 + 900ms));
    EXPECT_FALSE(w.reported.load()) << "the undecodable report took the slot at 100 ms";
    EXPECT_TRUE(handleTelemetry("telemetry", report(7), w, t0 + 1100ms));
    EXPECT_EQ(w.freezes.load(), 7u);
}

TEST(HandleTelemetry, ConcurrentReportsCannotBothPass) {
    for (int round = 0; round < 50; ++round) {
        viewerStats v;
        std::atomic<int> admitted{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                if (v.admit(t0)) ++admitted;
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(admitted.load(), 1);
    }
}

TEST(QualitySwitch, RequestCancelsTheRunningCaptureOutsideTheLock) {
    qualitySwitch sw;
    int cancels = 0;
    // The cancel operation may call back into the switch (as a context's cancellation might):
    // it must run without the lock held.
    EXPECT_FALSE(sw.arm([&] {
        ++cancels;
        (void)sw.disarm();
    }).has_value());
    sw.request("wifi");
    EXPECT_EQ(cancels, 1);
}

TEST(QualitySwitch, CaptureLoopTakesPendingRequests) {
    qualitySwitch sw;
    int cancels = 0;
    // A request before the run starts is taken by arm, and the run's cancel is not stored.
    sw.request("balanced");
    auto taken = sw.arm([&] { ++cancels; });
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, "balanced");
    sw.request("wired");
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(sw.arm([&] { ++cancels; }), std::optional<std::string>("wired"));

    // A request while capture runs cancels it; disarm then hands the request over.
    EXPECT_FALSE(sw.arm([&] { ++cancels; }).has_value());
    sw.request("quality");
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(sw.disarm(), std::optional<std::string>("quality"));
    EXPECT_FALSE(sw.disarm().has_value());

    // After disarm, a request cancels nothing; the latest request wins.
    sw.request("wifi");
    sw.request("auto");
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(sw.arm([] {}), std::optional<std::string>("auto"));
}

TEST(HandleQuality, IgnoresWhatItCannotUse) {
    struct Case {
        std::string text;
        bool requested;
    };
    const Case cases[] = {
        {R"({"type":"quality-set","preset":"wifi"})", true},
        {R"({"type":"quality-set","preset":"auto-wifi"})", true},
        {R"({"type":"quality-set","preset":"ultra"})", false},
        {R"({"type":"quality-set","preset":""})", false},
        {R"({"type":"quality-set"})", false},
        {R"({"type":"quality-set","preset":5})", false},
        {R"({"type":"quality-set","preset":"wifi")", false},
        {R"(["quality-set","wifi"])", false},
        {R"({"type":"quality-set","preset":"wifi","pad":")" + std::string(470, 'x') + "\"}", false},
    };
    for (const auto& c : cases) {
        qualitySwitch sw;
        int cancels = 0;
        (void)sw.arm([&] { ++cancels; });
        EXPECT_TRUE(handleQuality("quality-set", c.text, sw)) << c.text;
        EXPECT_EQ(cancels, c.requested ? 1 : 0) << c.text;
        EXPECT_EQ(sw.disarm().has_value(), c.requested) << c.text;
    }
    qualitySwitch sw;
    EXPECT_FALSE(handleQuality("telemetry", R"({"type":"quality-set","preset":"wifi"})", sw));
    EXPECT_FALSE(sw.disarm().has_value());
}

TEST(StreamNotice, MembersInWireOrder) {
    capture::Config cur;
    cur.Width = 1920;
    cur.Height = 1080;
    cur.FPS = 30;
    cur.BitrateKbps = 6000;
    auto n = makeStreamNotice(14000, "auto", true, 1, 2, "主控端解码耗时较高 30ms", cur, "wired");
    EXPECT_EQ(streamNoticeJSON(n),
              R"({"type":"stream","preset":"auto","autoMode":true,"width":1920,"height":1080,"fps":30,"kbps":6000,)"
              R"("maxKbps":14000,"bitrateLevel":1,"perfLevel":2,"hostLink":"wired","reason":"主控端解码耗时较高 30ms"})");

    capture::Config zero;
    zero.BitrateKbps = 2500;
    auto bare = makeStreamNotice(2500, "", false, 0, 0, "", zero, "unknown");
    EXPECT_EQ(streamNoticeJSON(bare),
              R"({"type":"stream","autoMode":false,"kbps":2500,"maxKbps":2500,"bitrateLevel":0,"perfLevel":0,)"
              R"("hostLink":"unknown"})");
}
