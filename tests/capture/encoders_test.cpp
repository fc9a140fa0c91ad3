#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "capture/capture.hpp"
#include "capture/display.hpp"
#include "support/files.hpp"

namespace corvantis::capture {
namespace {

using namespace std::chrono_literals;

// A stand-in FFmpeg: a shell script that counts its runs in a file next to it.
class FakeFFmpeg : public ::testing::Test {
protected:
    std::string script(const std::string& name, const std::string& body) {
        auto path = dir / name;
        EXPECT_TRUE(test::writeFile(path, "#!/bin/sh\necho run >> \"" + (dir / (name + ".runs")).string() +
                                              "\"\n" + body + "\n"));
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    int runs(const std::string& name) {
        std::ifstream in(dir / (name + ".runs"));
        int n = 0;
        std::string line;
        while (std::getline(in, line)) ++n;
        return n;
    }
    test::TempDir dir{"fake-ffmpeg"};
};

TEST_F(FakeFFmpeg, ListsOnceAndThenAnswersFromTheCache) {
    const std::string fixture = std::string(CORVANTIS_CAPTURE_TESTDATA) + "/ffmpeg-encoders.txt";
    auto bin = script("ffmpeg", "[ \"$1 $2\" = \"-hide_banner -encoders\" ] || exit 9\ncat '" + fixture + "'");
    auto first = listEncodersCached(Context::background(), bin);
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_TRUE(first->contains("libx264"));
    EXPECT_EQ(first->size(), 122u);
    auto second = listEncodersCached(Context::background(), bin);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(runs("ffmpeg"), 1);
}

TEST_F(FakeFFmpeg, CacheIsKeyedByPath) {
    auto a = script("ff-a", "echo ' V..... libx264 x'");
    auto b = script("ff-b", "echo ' V..... h264_nvenc x'");
    EXPECT_EQ(*listEncodersCached(Context::background(), a), std::set<std::string>{"libx264"});
    EXPECT_EQ(*listEncodersCached(Context::background(), b), std::set<std::string>{"h264_nvenc"});
    EXPECT_EQ(*listEncodersCached(Context::background(), a), std::set<std::string>{"libx264"});
    EXPECT_EQ(runs("ff-a"), 1);
    EXPECT_EQ(runs("ff-b"), 1);
}

TEST_F(FakeFFmpeg, FailureIsNotCachedAndTheNextCallTriesAgain) {
    // Fails on its first run, lists on the second.
    const auto marker = (dir / "second").string();
    auto bin = script("ff-flaky", "if [ -e '" + marker + "' ]; then echo ' V..... libx264 x'; exit 0; fi\n"
                                  "touch '" + marker + "'; echo 'Segmentation fault' >&2; exit 139");
    auto first = listEncodersCached(Context::background(), bin);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().text(), "list FFmpeg encoders using \"" + bin + "\": exit status 139\nSegmentation fault");
    auto second = listEncodersCached(Context::background(), bin);
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_TRUE(second->contains("libx264"));
    EXPECT_EQ(runs("ff-flaky"), 2);
}

TEST_F(FakeFFmpeg, MissingProgram) {
    auto r = listEncodersCached(Context::background(), (dir / "absent-ffmpeg").string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "list FFmpeg encoders using \"" + (dir / "absent-ffmpeg").string() +
                                    "\": fork/exec " + (dir / "absent-ffmpeg").string() + ": No such file or directory");
}

TEST_F(FakeFFmpeg, CancelledListingIsKilledAndNotCached) {
    auto bin = script("ff-hang", "sleep 30");
    Ctx ctx = Context::withTimeout(Context::background(), 300ms);
    auto r = listEncodersCached(ctx, bin);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(errDeadlineExceeded())) << r.error().text();
    EXPECT_EQ(r.error().text(), "list FFmpeg encoders using \"" + bin + "\": context deadline exceeded");
    EXPECT_EQ(runs("ff-hang"), 1);
}

// A trial frame decides whether an encoder works; the answer is kept per path and encoder.
TEST_F(FakeFFmpeg, EncoderTrialRunsOncePerPathAndEncoder) {
    auto bin = script("ff-trial", "for a; do [ \"$a\" = h264_vaapi ] && { echo 'No VA display found' >&2; exit 1; }; done\nexit 0");
    EXPECT_FALSE(encoderWorksCached(Context::background(), bin, "h264_vaapi"));
    EXPECT_TRUE(encoderWorksCached(Context::background(), bin, "h264_nvenc"));
    EXPECT_FALSE(encoderWorksCached(Context::background(), bin, "h264_vaapi"));
    EXPECT_TRUE(encoderWorksCached(Context::background(), bin, "h264_nvenc"));
    EXPECT_EQ(runs("ff-trial"), 2);
}

// The class "auto" chooses by: a card counts only when its encoder encodes. Each case is its own
// FFmpeg (the caches are per path): it lists VA-API, NVENC and libx264, and the trial of an encoder
// succeeds only when the case says it works.
TEST_F(FakeFFmpeg, GpuClassFollowsTheEncoderThatWorks) {
    const struct {
        const char* name;
        const char* vendor;
        GpuNodes nodes;
        const char* works;  // the encoder whose trial succeeds ("" none)
        const char* want;
        int runs;  // listing plus trials
    } cases[] = {
        {"intel-vaapi-fails", "intel", {true, false}, "", "software", 2},
        {"intel-vaapi-works", "intel", {true, false}, "h264_vaapi", "intel", 2},
        {"amd-vaapi-works", "amd", {true, false}, "h264_vaapi", "amd", 2},
        {"nvidia-nvenc-fails", "nvidia", {true, true}, "", "software", 3},
        {"nvidia-nvenc-works", "nvidia", {true, true}, "h264_nvenc", "nvidia", 2},
        {"nvidia-no-node", "nvidia", {false, false}, "h264_nvenc", "software", 1},
        {"vaapi-on-unnamed-card", "software", {true, false}, "h264_vaapi", "", 2},
    };
    for (const auto& c : cases) {
        auto bin = script(c.name, std::string("[ \"$2\" = -encoders ] && { printf ' V..... h264_nvenc x\\n V..... "
                                                 "h264_vaapi x\\n V..... libx264 x\\n'; exit 0; }\n"
                                                 "for a; do [ \"$a\" = '") +
                                         c.works + "' ] && exit 0; done\nexit 1");
        EXPECT_EQ(encoderGpuClass(Context::background(), bin, c.vendor, c.nodes), c.want) << c.name;
        EXPECT_EQ(runs(c.name), c.runs) << c.name;
    }
}

TEST(RealFFmpeg, EncoderTrialTellsAWorkingEncoderFromABrokenOne) {
    EXPECT_TRUE(encoderWorksCached(Context::background(), "ffmpeg", "libx264"));
    // Listed by name only: an encoder FFmpeg does not have fails its trial like a card without driver.
    EXPECT_FALSE(encoderWorksCached(Context::background(), "ffmpeg", "h264_not_here"));
}

TEST(RealFFmpeg, ListsH264Encoders) {
    auto r = listEncodersCached(Context::background(), "ffmpeg");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->contains("libx264"));
    EXPECT_FALSE(r->contains("aac"));  // an audio encoder
    EXPECT_FALSE(r->contains("="));
}

}  // namespace
}  // namespace corvantis::capture
