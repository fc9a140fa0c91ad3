#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "video/quality.hpp"
#include "support/log_capture.hpp"

using namespace corvantis;
using namespace corvantis::video;

namespace {

struct Want {
    int width, height, fps, kbps, level;
};

void expectConfig(const capture::Config& c, Want w) {
    EXPECT_EQ(c.Width, w.width);
    EXPECT_EQ(c.Height, w.height);
    EXPECT_EQ(c.FPS, w.fps);
    EXPECT_EQ(c.BitrateKbps, w.kbps);
    EXPECT_EQ(c.H264Level, w.level);
}

capture::Config cfg(Want w) {
    capture::Config c;
    c.Width = w.width;
    c.Height = w.height;
    c.FPS = w.fps;
    c.BitrateKbps = w.kbps;
    c.H264Level = w.level;
    return c;
}

}  // namespace

TEST(Profile, FixedPresetsAsTheTableGives) {
    struct Case {
        const char* preset;
        Want want;
    };
    const Case cases[] = {
        {"wifi", {1280, 720, 30, 2500, 31}},
        {"balanced", {1920, 1080, 30, 5000, 40}},
        {"wired", {1920, 1080, 60, 10000, 42}},
        {"quality", {3840, 2160, 60, 14000, 52}},
    };
    int displayAsked = 0;
    profileFacts facts{"/opt/ff/ffmpeg", "libx264", "wired", [&] {
                           ++displayAsked;
                           return displayFacts{};
                       }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        auto r = profile(c.preset, facts);
        ASSERT_TRUE(r.ok());
        expectConfig(*r, c.want);
        EXPECT_EQ(r->FFmpeg, "/opt/ff/ffmpeg");
        EXPECT_EQ(r->Encoder, "libx264");
        EXPECT_EQ(r->Display, "") << "the display selection is left empty";
        EXPECT_FALSE(r->nativeSize);
        EXPECT_TRUE(isKnownPreset(c.preset));
        EXPECT_FALSE(isAutoPreset(c.preset));
    }
    EXPECT_EQ(displayAsked, 0) << "fixed presets need no display facts";
}

TEST(Profile, UnknownNamesAreRefused) {
    profileFacts facts{"ffmpeg", "auto", "wired", nullptr};
    for (const char* name : {"", "ultra", "Wifi", "auto ", " wired", "AUTO", "auto-wired", "wifi\n"}) {
        auto r = profile(name, facts);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_TRUE(r.error().is(errInvalidPreset()));
        EXPECT_EQ(r.error().text(), "无效的画质选项");
        EXPECT_FALSE(isKnownPreset(name));
    }
}

// "auto" asks with the viewer hint "unknown", "auto-wifi" with "wifi"; both read the display facts
// and log what they chose.
TEST(Profile, AutoPresetsUseTheDisplayAndTheViewerHint) {
    profileFacts facts{"ffmpeg", "auto", "wired", [] {
                           return displayFacts{3840, 2160, "intel", {"Intel UHD 770", "Virtual Display"}};
                       }};
    test::LogCapture logs;
    auto a = profile("auto", facts);
    auto w = profile("auto-wifi", facts);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(w.ok());
    expectConfig(*a, {3840, 2160, 60, 16000, 52});
    expectConfig(*w, {1920, 1080, 60, 8000, 42});
    EXPECT_EQ(a->FFmpeg, "ffmpeg");
    EXPECT_EQ(a->Encoder, "auto");
    EXPECT_TRUE(isAutoPreset("auto"));
    EXPECT_TRUE(isAutoPreset("auto-wifi"));

    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_NE(logs.lines()[0].find(R"([auto-quality] host=wired viewer=unknown display=3840x2160 gpu=\"intel\" )"
                                 R"(adapters=\"Intel UHD 770,Virtual Display\" -> 3840x2160@60fps 16000kbps L52)"),
              std::string::npos)
        << logs.lines()[0];
    EXPECT_NE(logs.lines()[1].find("viewer=wifi display=3840x2160"), std::string::npos) << logs.lines()[1];
    EXPECT_NE(logs.lines()[1].find("-> 1920x1080@60fps 8000kbps L42"), std::string::npos) << logs.lines()[1];
}

TEST(Profile, AutoWithoutDisplayFactsTreatsTheSizeAsUnknown) {
    profileFacts facts{"ffmpeg", "auto", "unknown", nullptr};
    auto r = profile("auto", facts);
    ASSERT_TRUE(r.ok());
    expectConfig(*r, {1920, 1080, 60, 10000, 42});
}

// Every row of the automatic choice, in the order the first match decides, with its boundaries.
TEST(ChooseAutoProfile, Rows) {
    struct Case {
        const char* name;
        const char* host;
        const char* hint;
        int w, h;
        const char* gpu;
        Want want;
    };
    const Case cases[] = {
        // Software encoding only.
        {"software, host on wifi", "wifi", "unknown", 1920, 1080, "software", {1280, 720, 30, 3000, 31}},
        {"software, viewer on wifi", "wired", "wifi", 3840, 2160, "software", {1280, 720, 30, 3000, 31}},
        {"software, wired", "wired", "unknown", 3840, 2160, "software", {1920, 1080, 30, 5000, 40}},
        {"software, unknown link", "unknown", "unknown", 0, 0, "software", {1920, 1080, 30, 5000, 40}},
        // Display size not available.
        {"no display, wired", "wired", "unknown", 0, 0, "nvidia", {3840, 2160, 60, 14000, 52}},
        {"no display, wired both ends", "wired", "wired", 0, 1080, "", {3840, 2160, 60, 14000, 52}},
        {"no display, wifi", "wifi", "unknown", 1920, 0, "intel", {1920, 1080, 60, 8000, 42}},
        {"no display, otherwise", "unknown", "unknown", 0, 0, "amd", {1920, 1080, 60, 10000, 42}},
        {"no display, wired host, virtual viewer", "wired", "virtual", 0, 0, "", {1920, 1080, 60, 10000, 42}},
        // Larger than 2560 x 1600.
        {"4k, wired", "wired", "unknown", 3840, 2160, "nvidia", {3840, 2160, 60, 16000, 52}},
        {"just wider, wired", "wired", "wired", 2561, 1440, "intel", {3840, 2160, 60, 16000, 52}},
        {"just taller, wired", "wired", "unknown", 2560, 1601, "amd", {3840, 2160, 60, 16000, 52}},
        {"4k, wifi", "wifi", "unknown", 3840, 2160, "nvidia", {1920, 1080, 60, 8000, 42}},
        {"ultrawide, otherwise", "virtual", "unknown", 3440, 1440, "amd", {2560, 1440, 60, 12000, 52}},
        // The display's own size, at least 1920 x 1080.
        {"1366x768 wired hardware", "wired", "unknown", 1366, 768, "intel", {1920, 1080, 60, 14000, 42}},
        {"1280x1024 wired", "wired", "wired", 1280, 1024, "amd", {1920, 1080, 60, 14000, 42}},
        {"1440p wired", "wired", "unknown", 2560, 1440, "intel", {2560, 1440, 60, 14000, 52}},
        {"2560x1600 is not larger", "wired", "unknown", 2560, 1600, "", {2560, 1600, 60, 14000, 52}},
        {"portrait wired", "wired", "unknown", 1080, 1600, "intel", {1920, 1600, 60, 14000, 52}},
        {"1440p wifi nvidia", "wifi", "unknown", 2560, 1440, "nvidia", {2560, 1440, 60, 10000, 52}},
        {"1080p wifi amd", "wifi", "unknown", 1920, 1080, "amd", {1920, 1080, 60, 10000, 42}},
        {"1440p unknown link amd", "unknown", "unknown", 2560, 1440, "amd", {2560, 1440, 60, 12000, 52}},
        // Wi-Fi, another GPU, between 1920 x 1080 and 2560 x 1600.
        {"1440p wifi intel", "wifi", "unknown", 2560, 1440, "intel", {1920, 1080, 60, 8000, 42}},
        {"1920x1200 viewer wifi", "wired", "wifi", 1920, 1200, "", {1920, 1080, 60, 8000, 42}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectConfig(chooseAutoProfile(c.host, c.hint, c.w, c.h, c.gpu), c.want);
    }
}

TEST(LoadClass, BySizeAndFrameRate) {
    struct Case {
        Want c;
        int want;
    };
    const Case cases[] = {
        {{1280, 720, 30, 0, 0}, 0},  {{1280, 721, 30, 0, 0}, 1}, {{1281, 720, 24, 0, 0}, 1},
        {{3840, 2160, 30, 0, 0}, 1}, {{1280, 720, 31, 0, 0}, 1}, {{640, 480, 60, 0, 0}, 1},
        {{1920, 1080, 60, 0, 0}, 2}, {{1281, 720, 60, 0, 0}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loadClass(cfg(c.c)), c.want) << c.c.width << "x" << c.c.height << "@" << c.c.fps;
    }
}

TEST(ApplyAdaptiveConfig, Examples) {
    struct Case {
        const char* name;
        Want preset;
        int level, perf;
        Want want;
    };
    const Want wifi{1280, 720, 30, 2500, 31}, balanced{1920, 1080, 30, 5000, 40}, wired{1920, 1080, 60, 10000, 42},
        quality{3840, 2160, 60, 14000, 52};
    const Case cases[] = {
        {"level 0 keeps the preset", wired, 0, 0, {1920, 1080, 60, 10000, 42}},
        {"wired at level 4", wired, 4, 0, {1920, 1080, 60, 2800, 42}},
        {"wifi at level 4 is raised to 1500", wifi, 4, 0, {1280, 720, 30, 1500, 31}},
        {"wifi at level 1", wifi, 1, 0, {1280, 720, 30, 1875, 31}},
        {"balanced at level 2", balanced, 2, 0, {1920, 1080, 30, 2750, 40}},
        {"quality at level 3", quality, 3, 0, {3840, 2160, 60, 5600, 52}},
        {"level above 4 counts as 4", wired, 9, 0, {1920, 1080, 60, 2800, 42}},
        {"negative level counts as 0", wired, -2, 0, {1920, 1080, 60, 10000, 42}},
        {"a preset below 1500 is its own floor", {1280, 720, 30, 1200, 31}, 4, 0, {1280, 720, 30, 1200, 31}},
        {"4k60 at perf 1", {3840, 2160, 60, 14000, 52}, 0, 1, {3840, 2160, 30, 14000, 52}},
        {"4k60 at perf 2", {3840, 2160, 60, 14000, 52}, 0, 2, {1920, 1080, 30, 6000, 40}},
        {"4k60 at perf 2, level 4", {3840, 2160, 60, 14000, 52}, 4, 2, {1920, 1080, 30, 3920, 40}},
        {"perf above the load class is cut", {3840, 2160, 60, 14000, 52}, 0, 7, {1920, 1080, 30, 6000, 40}},
        {"negative perf counts as 0", quality, 0, -1, {3840, 2160, 60, 14000, 52}},
        {"720p30 has load class 0", {1280, 720, 30, 3000, 31}, 0, 2, {1280, 720, 30, 3000, 31}},
        {"1080p30 at perf 1 steps down", balanced, 0, 1, {1280, 720, 30, 5000, 31}},
        {"1080p30 stops at its load class", balanced, 0, 2, {1280, 720, 30, 5000, 31}},
        {"1080p60 at perf 1", wired, 0, 1, {1920, 1080, 30, 10000, 40}},
        {"1080p60 at perf 2", wired, 0, 2, {1280, 720, 30, 6000, 31}},
        {"1440p60 at perf 1", {2560, 1440, 60, 12000, 52}, 0, 1, {2560, 1440, 30, 12000, 52}},
        {"1440p60 at perf 2", {2560, 1440, 60, 12000, 52}, 1, 2, {1920, 1080, 30, 6000, 40}},
        {"720p60 at perf 1", {1280, 720, 60, 4000, 31}, 0, 1, {1280, 720, 30, 4000, 31}},
        {"tall 1080 wide is level 52", {1920, 1200, 30, 5000, 0}, 0, 0, {1920, 1200, 30, 5000, 52}},
        {"720p60 is level 42", {1280, 720, 60, 4000, 0}, 0, 0, {1280, 720, 60, 4000, 42}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectConfig(applyAdaptiveConfig(c.level, c.perf, cfg(c.preset)), c.want);
    }
}

TEST(ApplyAdaptiveConfig, KeepsTheOtherFields) {
    auto p = cfg({1920, 1080, 60, 10000, 42});
    p.FFmpeg = "/usr/bin/ffmpeg";
    p.Encoder = "h264_vaapi";
    auto c = applyAdaptiveConfig(2, 0, p);
    EXPECT_EQ(c.FFmpeg, "/usr/bin/ffmpeg");
    EXPECT_EQ(c.Encoder, "h264_vaapi");
    EXPECT_EQ(c.Display, "");
    EXPECT_FALSE(c.nativeSize);
}
