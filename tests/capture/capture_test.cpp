// Capture of a real X screen (Xvfb) with the real FFmpeg.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "capture/capture.hpp"
#include "capture/damage_x11.hpp"
#include "capture/process.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"

// Xlib last: it defines Status, None and friends as macros.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#undef Status

namespace corvantis::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kGenericFailure =
    "无法采集画面：请确认被控电脑已解锁并保持亮屏，可在设置「全网诊断日志」查看详细采集报错。";

// ---- RTP and H.264 parsing -----------------------------------------------------------------------

struct Packet {
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    bool marker = false;
    int pt = 0;
    std::size_t size = 0;
    int version = 0;
    std::vector<int> nals;  // NAL unit types that start in this packet
    bool fuA = false, stapA = false, single = false;
    std::vector<std::uint8_t> payload;  // the H.264 payload as sent
    Clock::time_point at;
};

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

Packet parse(std::span<const std::uint8_t> d) {
    Packet p;
    p.at = Clock::now();
    p.size = d.size();
    p.version = d[0] >> 6;
    p.marker = (d[1] & 0x80) != 0;
    p.pt = d[1] & 0x7F;
    p.seq = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
    p.ts = be32(&d[4]);
    p.ssrc = be32(&d[8]);
    std::size_t off = 12 + 4 * std::size_t(d[0] & 0x0F);
    if ((d[0] & 0x10) != 0 && off + 4 <= d.size()) off += 4 + 4 * std::size_t(d[off + 2] << 8 | d[off + 3]);
    if (off >= d.size()) return p;
    auto payload = d.subspan(off);
    p.payload.assign(payload.begin(), payload.end());
    const int type = payload[0] & 0x1F;
    if (type >= 1 && type <= 23) {
        p.single = true;
        p.nals.push_back(type);
    } else if (type == 24) {  // STAP-A: 16-bit size, NAL unit, repeated
        p.stapA = true;
        std::size_t i = 1;
        while (i + 2 < payload.size()) {
            std::size_t n = std::size_t(payload[i]) << 8 | payload[i + 1];
            if (n == 0 || i + 2 + n > payload.size()) break;
            p.nals.push_back(payload[i + 2] & 0x1F);
            i += 2 + n;
        }
    } else if (type == 28 && payload.size() >= 2) {  // FU-A: the start bit opens a NAL unit
        p.fuA = true;
        if ((payload[1] & 0x80) != 0) p.nals.push_back(payload[1] & 0x1F);
    }
    return p;
}

// ---- helpers ---------------------------------------------------------------------------------------

struct ProcInfo {
    pid_t pid;
    char state;
};

// FFmpeg processes whose parent is this test process (zombies included: a leftover is a fault).
std::vector<ProcInfo> ffmpegChildren() {
    std::vector<ProcInfo> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        char state = stat[close + 2];
        pid_t ppid = std::atoi(stat.c_str() + close + 4);
        if (comm == "ffmpeg" && ppid == ::getpid()) out.push_back({std::stoi(name), state});
    }
    return out;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Runs Start on its own thread and records every packet.
class CaptureRun {
public:
    explicit CaptureRun(Config cfg, std::function<Status(const Packet&, std::size_t index)> hook = {})
        : hook_(std::move(hook)) {
        ctx_ = Context::withCancel(Context::background());
        thread_ = std::thread([this, cfg] {
            Status st = Start(ctx_, cfg, [this](std::span<std::uint8_t> d) -> Status {
                Packet p = parse(d);
                std::size_t index;
                {
                    std::lock_guard lk(mu_);
                    packets_.push_back(p);
                    index = packets_.size() - 1;
                }
                cv_.notify_all();
                return hook_ ? hook_(p, index) : Status{};
            });
            std::lock_guard lk(mu_);
            result_ = st;
            returned_ = true;
            cv_.notify_all();
        });
    }
    ~CaptureRun() {
        ctx_->cancel();
        if (thread_.joinable()) thread_.join();
    }

    // Waits until `pred(packets)` holds or Start returned; false on time-out or return.
    bool waitFor(const std::function<bool(const std::vector<Packet>&)>& pred, std::chrono::seconds limit) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return returned_ || pred(packets_); }) && !returned_;
    }
    // Waits for Start to return by itself.
    Status finished(std::chrono::seconds limit) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, limit, [&] { return returned_; })) return Error("Start did not return in time");
        return *result_;
    }
    Status cancelAndJoin() {
        ctx_->cancel();
        thread_.join();
        std::lock_guard lk(mu_);
        return *result_;
    }
    bool returned() {
        std::lock_guard lk(mu_);
        return returned_;
    }
    std::vector<Packet> packets() {
        std::lock_guard lk(mu_);
        return packets_;
    }
    Ctx ctx() const { return ctx_; }

private:
    std::function<Status(const Packet&, std::size_t)> hook_;
    Ctx ctx_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Packet> packets_;
    std::optional<Status> result_;
    bool returned_ = false;
    std::thread thread_;
};

// Start ends with the cancellation's error when its context is cancelled.
void expectCanceled(const Status& st) {
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(errCanceled())) << st.error().text();
}

// Sequence numbers lost within each run (SSRC), counting 16-bit wrap.
std::map<std::uint32_t, std::size_t> gapsPerRun(const std::vector<Packet>& ps) {
    std::map<std::uint32_t, std::size_t> gaps;
    std::map<std::uint32_t, std::uint16_t> last;
    for (const auto& p : ps) {
        auto it = last.find(p.ssrc);
        if (it != last.end()) {
            gaps[p.ssrc] += static_cast<std::uint16_t>(p.seq - it->second - 1);
        } else {
            gaps[p.ssrc] += 0;  // every run gets an entry
        }
        last[p.ssrc] = p.seq;
    }
    return gaps;
}

class XvfbCapture : public ::testing::Test {
protected:
    void startX(const std::string& screen) {
        test::XvfbOptions o;
        o.screen = screen;
        auto x = test::XvfbServer::Start(o);
        ASSERT_TRUE(x.ok()) << x.error().text();
        x_ = std::move(*x);
        setDisplay(x_->display());
    }
    void setDisplay(const std::string& d) { ::setenv("DISPLAY", d.c_str(), 1); }
    void SetUp() override {
        if (const char* d = std::getenv("DISPLAY")) saved_ = d;
        savedDamage_ = damageCaptureEnabled().load();
    }
    void TearDown() override {
        damageCaptureEnabled().store(savedDamage_);
        if (saved_) ::setenv("DISPLAY", saved_->c_str(), 1);
        else ::unsetenv("DISPLAY");
        EXPECT_TRUE(ffmpegChildren().empty()) << "an FFmpeg child outlived the capture";
    }
    std::unique_ptr<test::Process> flasher(int fps, int tile) {
        test::SpawnOptions so;
        so.argv = {CORVANTIS_FLASHER, "--display", x_->display(), "--fps", std::to_string(fps), "--tile",
                   std::to_string(tile)};
        auto p = test::Process::Spawn(so);
        EXPECT_TRUE(p.ok()) << p.error().text();
        if (!p) return nullptr;
        auto ready = (*p)->waitForLine("flasher ready", 20s);
        EXPECT_TRUE(ready.ok()) << (ready.ok() ? "" : ready.error().text());
        return std::move(*p);
    }
    std::string fakeFFmpeg(const std::string& body) {
        auto path = tmp_ / "ffmpeg";
        EXPECT_TRUE(test::writeFile(path, "#!/bin/sh\n" + body + "\n"));
        ::chmod(path.c_str(), 0755);
        return path.string();
    }

    std::unique_ptr<test::XvfbServer> x_;
    std::optional<std::string> saved_;
    bool savedDamage_ = true;
    test::TempDir tmp_{"capture"};
};

// ---- tests -----------------------------------------------------------------------------------------

TEST_F(XvfbCapture, ScreenBecomesH264RTP) {
    startX("1280x720x24");
    auto fl = flasher(10, 64);  // content that changes, so frames span several packets
    Config cfg;
    cfg.Width = 1280;
    cfg.Height = 720;
    cfg.FPS = 30;
    cfg.BitrateKbps = 6000;
    CaptureRun run(cfg);
    // Four seconds of stream: more than one group of pictures (90 frames at 30 fps).
    ASSERT_TRUE(run.waitFor(
        [](const std::vector<Packet>& ps) { return !ps.empty() && ps.back().at - ps.front().at >= 4s; }, 60s))
        << "no stream from Xvfb";
    Status st = run.cancelAndJoin();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(errCanceled())) << st.error().text();

    auto ps = run.packets();
    ASSERT_GT(ps.size(), 30u);
    std::size_t markers = 0, fuA = 0, stapA = 0, single = 0;
    for (const auto& p : ps) {
        EXPECT_EQ(p.version, 2);
        EXPECT_EQ(p.pt, 96);
        EXPECT_LE(p.size, 1150u);
        EXPECT_EQ(p.ssrc, ps.front().ssrc);
        markers += p.marker;
        fuA += p.fuA;
        stapA += p.stapA;
        single += p.single;
    }
    EXPECT_GT(markers, 60u);
    EXPECT_GT(fuA, 0u) << "large frames are split into FU-A";
    EXPECT_GT(stapA + single, 0u);
    EXPECT_EQ(gapsPerRun(ps)[ps.front().ssrc], 0u);

    // NAL units per frame (a frame ends with the marker bit).
    std::vector<std::vector<int>> frames(1);
    for (const auto& p : ps) {
        frames.back().insert(frames.back().end(), p.nals.begin(), p.nals.end());
        if (p.marker) frames.emplace_back();
    }
    frames.pop_back();  // the last one may be cut off
    auto pos = [](const std::vector<int>& f, int t) { return std::find(f.begin(), f.end(), t) - f.begin(); };
    // The first frame decodes on its own: SPS, then PPS, then IDR slices.
    const auto& first = frames.front();
    const long n = static_cast<long>(first.size());
    ASSERT_LT(pos(first, 7), n) << "no SPS";
    ASSERT_LT(pos(first, 8), n) << "no PPS";
    ASSERT_LT(pos(first, 5), n) << "no IDR";
    EXPECT_LT(pos(first, 7), pos(first, 8));
    EXPECT_LT(pos(first, 8), pos(first, 5));
    // Every key frame brings its parameter sets along; the others are plain slices.
    int keyFrames = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        if (pos(f, 5) == static_cast<long>(f.size())) {
            EXPECT_LT(pos(f, 1), static_cast<long>(f.size())) << "frame " << i << " has no slice";
            continue;
        }
        ++keyFrames;
        EXPECT_LT(pos(f, 7), pos(f, 5)) << "key frame " << i << " without SPS";
        EXPECT_LT(pos(f, 8), pos(f, 5)) << "key frame " << i << " without PPS";
    }
    EXPECT_GE(keyFrames, 2) << "four seconds hold more than one GOP of 90 frames";

    // One timestamp per frame, 90 kHz: the stream's clock advances as wall time does.
    std::uint32_t frameTS = ps.front().ts;
    bool inFrame = true;
    for (const auto& p : ps) {
        if (inFrame) {
            EXPECT_EQ(p.ts, frameTS) << "packets of one frame share a timestamp";
        }
        if (!inFrame) {
            EXPECT_GT(static_cast<std::int32_t>(p.ts - frameTS), 0) << "timestamps advance per frame";
            frameTS = p.ts;
            inFrame = true;
        }
        if (p.marker) inFrame = false;
    }
    const double media = static_cast<double>(ps.back().ts - ps.front().ts) / 90000.0;
    const double wall = std::chrono::duration<double>(ps.back().at - ps.front().at).count();
    EXPECT_NEAR(media / wall, 1.0, 0.2) << "media " << media << " s over wall " << wall << " s";
}

TEST_F(XvfbCapture, KilledFFmpegIsRestartedWithinTheSameCall) {
    startX("1280x720x24");
    Config cfg;
    cfg.Width = 1280;
    cfg.Height = 720;
    CaptureRun run(cfg);
    ASSERT_TRUE(run.waitFor([](const std::vector<Packet>& ps) { return ps.size() >= 30; }, 60s));
    auto children = ffmpegChildren();
    ASSERT_EQ(children.size(), 1u);
    const pid_t first = children.front().pid;
    const std::uint32_t firstSSRC = run.packets().front().ssrc;
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    ASSERT_TRUE(run.waitFor(
        [&](const std::vector<Packet>& ps) {
            return std::count_if(ps.begin(), ps.end(), [&](const Packet& p) { return p.ssrc != firstSSRC; }) >= 30;
        },
        60s))
        << "no packets after the restart";
    EXPECT_FALSE(run.returned());
    children = ffmpegChildren();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_NE(children.front().pid, first);

    Status st = run.cancelAndJoin();
    EXPECT_TRUE(st.error().is(errCanceled())) << st.error().text();
    auto ps = run.packets();
    // Packets of the first run come first, then only the second run's, each run without gaps.
    auto firstOther = std::find_if(ps.begin(), ps.end(), [&](const Packet& p) { return p.ssrc != firstSSRC; });
    EXPECT_TRUE(std::all_of(firstOther, ps.end(), [&](const Packet& p) { return p.ssrc == firstOther->ssrc; }));
    for (auto [ssrc, gaps] : gapsPerRun(ps)) EXPECT_EQ(gaps, 0u) << ssrc;
}

TEST_F(XvfbCapture, CallbackErrorEndsTheRunAndCaptureResumesAfterAPause) {
    startX("640x480x24");
    Config cfg;
    cfg.Width = 640;
    cfg.Height = 480;
    cfg.Encoder = "libx264";
    std::atomic<bool> failed{false};
    CaptureRun run(cfg, [&](const Packet&, std::size_t index) -> Status {
        if (index == 19 && !failed.exchange(true)) return Error("video track closed");
        return {};
    });
    ASSERT_TRUE(run.waitFor([](const std::vector<Packet>& ps) { return ps.size() >= 40; }, 60s));
    EXPECT_FALSE(run.returned());
    auto ps = run.packets();
    ASSERT_NE(ps[19].ssrc, ps[20].ssrc) << "the failing packet ends its run";
    EXPECT_GE(ps[20].at - ps[19].at, 300ms);
    expectCanceled(run.cancelAndJoin());
}

TEST_F(XvfbCapture, CancellingEndsFFmpeg) {
    startX("640x480x24");
    Config cfg;
    cfg.Width = 640;
    cfg.Height = 480;
    cfg.Encoder = "libx264";
    CaptureRun run(cfg);
    ASSERT_TRUE(run.waitFor([](const std::vector<Packet>& ps) { return ps.size() >= 5; }, 60s));
    auto children = ffmpegChildren();
    ASSERT_EQ(children.size(), 1u);
    Status st = run.cancelAndJoin();
    EXPECT_TRUE(st.error().is(errCanceled()));
    EXPECT_TRUE(processGone(children.front().pid)) << "FFmpeg " << children.front().pid << " is still there";
}

TEST_F(XvfbCapture, UnknownDisplayCannotStart) {
    std::string name = ":31977";
    ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X31977"));
    setDisplay(name);
    Config cfg;
    Status st = Start(Context::background(), cfg, [](std::span<std::uint8_t>) { return Status{}; });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "start desktop capture: cannot open X display \":31977\"");
    EXPECT_EQ(DescribeCaptureFailure(st.error()), kGenericFailure);
    DesktopDiag d = DesktopDiagnostics();
    EXPECT_EQ(d.DesktopErr, "cannot open X display \":31977\"");
    EXPECT_EQ(d.Monitors, 0);
}

TEST_F(XvfbCapture, EncoderThatCannotRunEndsWithTheFailureText) {
    startX("640x480x24");
    Config cfg;
    cfg.Encoder = "h264_qsv";  // listed by Debian's FFmpeg, but there is no Intel GPU here
    Status st = Start(Context::background(), cfg, [](std::span<std::uint8_t>) { return Status{}; });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().rfind("start desktop capture: FFmpeg (h264_qsv): exit status ", 0), 0u)
        << st.error().text();
    EXPECT_NE(st.error().text().find('\n'), std::string::npos) << "FFmpeg's own words follow the status";
    EXPECT_EQ(DescribeCaptureFailure(st.error()), kGenericFailure);
}

TEST_F(XvfbCapture, MonitorThatIsNotThere) {
    startX("640x480x24");
    Config cfg;
    cfg.Display = "1";
    Status st = Start(Context::background(), cfg, [](std::span<std::uint8_t>) { return Status{}; });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "start desktop capture: display 1 is not attached (the X screen " + x_->display() +
                                     " has 1 monitors)");
}

TEST_F(XvfbCapture, RefusalsBeforeAnyFFmpegRun) {
    startX("640x480x24");
    auto noop = [](std::span<std::uint8_t>) { return Status{}; };
    const std::string noH264 = fakeFFmpeg("echo ' V..... mpeg4 MPEG-4 part 2'\necho ' A..... aac AAC'");
    struct Case {
        const char* name;
        Config cfg;
        bool callback;
        std::string want;
    };
    Config amf;
    amf.Encoder = "h264_amf";
    Config bogus;
    bogus.Encoder = "h264_bogus";
    Config badFPS;
    badFPS.FPS = 500;
    Config noEncoder;
    noEncoder.FFmpeg = noH264;
    Config missing;
    missing.FFmpeg = (tmp_ / "nothing-here").string();
    const Case cases[] = {
        {"no callback", Config{}, false, "capture requires a packet callback"},
        {"bad config", badFPS, true, "capture FPS must be between 1 and 240"},
        {"windows-only encoder", amf, true, "unsupported linux capture encoder \"h264_amf\""},
        {"unknown encoder", bogus, true, "unsupported linux capture encoder \"h264_bogus\""},
        {"FFmpeg without H.264", noEncoder, true, "FFmpeg has no usable H.264 encoder for linux (requested auto)"},
        {"FFmpeg missing", missing, true,
         "list FFmpeg encoders using \"" + missing.FFmpeg + "\": fork/exec " + missing.FFmpeg +
             ": No such file or directory"},
    };
    for (const auto& tc : cases) {
        Status st = Start(Context::background(), tc.cfg, tc.callback ? PacketCallback(noop) : PacketCallback());
        ASSERT_FALSE(st.ok()) << tc.name;
        EXPECT_EQ(st.error().text(), tc.want) << tc.name;
    }
    Ctx done = Context::withCancel(Context::background());
    done->cancel();
    Status st = Start(done, Config{}, noop);
    EXPECT_TRUE(st.error().is(errCanceled()));
}

TEST_F(XvfbCapture, SilentFFmpegFailsAfterEightSeconds) {
    startX("640x480x24");
    Config cfg;
    cfg.Encoder = "libx264";
    cfg.FFmpeg = fakeFFmpeg(
        "if [ \"$2\" = -encoders ]; then echo ' V..... libx264 x'; exit 0; fi\n"
        "echo 'waiting for nothing' >&2\nexec sleep 60");
    Status st = Start(Context::background(), cfg, [](std::span<std::uint8_t>) { return Status{}; });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(),
              "start desktop capture: FFmpeg (libx264): no RTP packets within 8s: read RTP: i/o timeout\n"
              "waiting for nothing");
}

TEST_F(XvfbCapture, DiagnosticsOfAnXScreen) {
    startX("1366x768x24");
    DisplayInfo info = PrimaryDisplayInfo("ffmpeg");
    EXPECT_EQ(info.width, 1366);
    EXPECT_EQ(info.height, 768);
    EXPECT_EQ(info.vendor, vendorOfAdapters(displayAdapters()));

    DesktopDiag d = DesktopDiagnostics();
    EXPECT_EQ(d.DesktopName, x_->display());
    EXPECT_EQ(d.Monitors, 1);
    EXPECT_FALSE(d.Locked);
    EXPECT_EQ(Format(d).rfind("1366x768 monitors=1 desktop=" + x_->display(), 0), 0u) << Format(d);

    // The screen saver hides the desktop: the record says so, the viewer is told, waking ends it.
    Display* dpy = XOpenDisplay(x_->display().c_str());
    ASSERT_NE(dpy, nullptr);
    XForceScreenSaver(dpy, ScreenSaverActive);
    XSync(dpy, False);
    d = DesktopDiagnostics();
    EXPECT_TRUE(d.Locked);
    EXPECT_TRUE(d.ScreenSaver);
    EXPECT_NE(Format(d).find("locked=true screensaver=true"), std::string::npos);
    EXPECT_EQ(DescribeCaptureFailure(Error("start desktop capture: FFmpeg (libx264): exit status 1")),
              "无法采集画面：被控电脑当前处于屏保状态。请在被控电脑移动鼠标或解锁后重试。");
    WakeDisplay();
    XScreenSaverInfo* ss = XScreenSaverAllocInfo();
    ASSERT_NE(XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), ss), 0);
    EXPECT_NE(ss->state, ScreenSaverOn);
    XFree(ss);
    XCloseDisplay(dpy);
    EXPECT_FALSE(DesktopDiagnostics().Locked);
}

TEST_F(XvfbCapture, OddScreenIsScaledToEvenSize) {
    startX("1365x767x24");
    EXPECT_EQ(PrimaryDisplayInfo("ffmpeg").width, 1364);
    EXPECT_EQ(PrimaryDisplayInfo("ffmpeg").height, 766);
    Config cfg;
    cfg.Encoder = "libx264";
    CaptureRun run(cfg);
    ASSERT_TRUE(run.waitFor([](const std::vector<Packet>& ps) { return ps.size() >= 10; }, 60s))
        << "an odd-sized screen must still stream";
    expectCanceled(run.cancelAndJoin());
}

// The whole 1920x1080 screen changes every frame at 60 fps while the consumer is paced like the
// send path on a non-wired link (16 packets free, then 10 per millisecond). No packet may be lost
// between FFmpeg and us, with either source.
TEST_F(XvfbCapture, HeavyContentLosesNoPacket) {
    startX("1920x1080x24");
    auto fl = flasher(60, 10);
    ASSERT_NE(fl, nullptr);
    // Both sources: the damage-driven one (the default) and x11grab, its fallback.
    for (const bool damage : {true, false}) {
        SCOPED_TRACE(damage ? "damage" : "x11grab");
        damageCaptureEnabled().store(damage);
        Config cfg;
        cfg.Width = 1920;
        cfg.Height = 1080;
        cfg.FPS = 60;
        cfg.BitrateKbps = 14000;
        cfg.H264Level = 42;
        cfg.Encoder = "libx264";

        // The pacer of the send path, reduced to its waiting.
        struct {
            int burst = 0;
            Clock::time_point lastTick{};
        } pacer;
        CaptureRun run(cfg, [&pacer](const Packet& p, std::size_t) -> Status {
            auto now = Clock::now();
            if (pacer.lastTick == Clock::time_point{} || now - pacer.lastTick >= 4ms) {
                pacer.burst = 0;
                pacer.lastTick = now;
            }
            int n = ++pacer.burst;
            if (n > 16 && (n - 16) % 10 == 0) {
                auto wait = 1ms - (now - pacer.lastTick);
                if (wait > 0ms) std::this_thread::sleep_for(wait);
                pacer.lastTick = Clock::now();
            }
            if (p.marker) pacer.burst = 0;
            return {};
        });
        ASSERT_TRUE(run.waitFor(
            [](const std::vector<Packet>& ps) { return !ps.empty() && ps.back().at - ps.front().at >= 10s; }, 90s))
            << "no ten seconds of stream";
        expectCanceled(run.cancelAndJoin());
        auto ps = run.packets();
        std::size_t bytes = 0, frames = 0, inFrame = 0, largestFrame = 0;
        for (const auto& p : ps) {
            bytes += p.size;
            ++inFrame;
            if (p.marker) {
                ++frames;
                largestFrame = std::max(largestFrame, inFrame);
                inFrame = 0;
            }
        }
        const double secs = std::chrono::duration<double>(ps.back().at - ps.front().at).count();
        log::info("heavy capture packets={} frames={} fps={:.1f} kbps={:.0f} largest_frame_packets={} runs={}", ps.size(),
                  frames, double(frames) / secs, double(bytes) * 8 / secs / 1000, largestFrame, gapsPerRun(ps).size());
        EXPECT_EQ(gapsPerRun(ps).size(), 1u) << "FFmpeg was restarted during the test";
        for (auto [ssrc, gaps] : gapsPerRun(ps)) EXPECT_EQ(gaps, 0u) << "packets lost in run " << ssrc;
        // The load was real: many frames, and bursts of key-frame size (how many frames a loaded
        // machine manages in ten seconds varies; the bursts are what matter here).
        EXPECT_GE(frames, 20u);
        EXPECT_GE(largestFrame, 100u) << "no key-frame-sized burst";
        EXPECT_GT(ps.size(), frames * 3) << "full-screen changes make multi-packet frames";
    }
}


// ---- damage-driven capture -------------------------------------------------------------------------

// The H.264 stream of packets as an Annex B byte stream, the way a viewer's depacketiser rebuilds it.
std::vector<std::uint8_t> annexB(const std::vector<Packet>& ps) {
    std::vector<std::uint8_t> out;
    const std::uint8_t start[] = {0, 0, 0, 1};
    for (const auto& p : ps) {
        const auto& d = p.payload;
        if (d.empty()) continue;
        const int type = d[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            out.insert(out.end(), start, start + 4);
            out.insert(out.end(), d.begin(), d.end());
        } else if (type == 24) {
            std::size_t i = 1;
            while (i + 2 < d.size()) {
                const std::size_t n = std::size_t(d[i]) << 8 | d[i + 1];
                if (n == 0 || i + 2 + n > d.size()) break;
                out.insert(out.end(), start, start + 4);
                out.insert(out.end(), d.begin() + static_cast<long>(i + 2), d.begin() + static_cast<long>(i + 2 + n));
                i += 2 + n;
            }
        } else if (type == 28 && d.size() >= 2) {
            if ((d[1] & 0x80) != 0) {
                out.insert(out.end(), start, start + 4);
                out.push_back(static_cast<std::uint8_t>((d[0] & 0xE0) | (d[1] & 0x1F)));
            }
            out.insert(out.end(), d.begin() + 2, d.end());
        }
    }
    return out;
}

struct Rgb {
    int r, g, b;
};

// Decodes the packets with the real FFmpeg, each picture passed through `filter` first: the RGB
// bytes of all of them.
std::string decodeRgb(const std::vector<Packet>& ps, const std::string& filter, const std::filesystem::path& dir) {
    const auto file = dir / "stream.h264";
    const auto bytes = annexB(ps);
    EXPECT_TRUE(test::writeFile(file, std::string(bytes.begin(), bytes.end())));
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "h264", "-i", file.string()};
    if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
    args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    auto out = runForOutput(Context::background(), "ffmpeg", args, 30s, std::size_t(200) << 20);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text());
    return out ? *out : std::string();
}

// The centre pixel of every picture the packets decode to.
std::vector<Rgb> decodeCentres(const std::vector<Packet>& ps, int w, int h, const std::filesystem::path& dir) {
    const auto out = decodeRgb(ps, "", dir);
    std::vector<Rgb> centres;
    const std::size_t frame = std::size_t(w) * std::size_t(h) * 3;
    for (std::size_t at = 0; at + frame <= out.size(); at += frame) {
        const std::size_t px = at + (std::size_t(h / 2) * std::size_t(w) + std::size_t(w / 2)) * 3;
        centres.push_back({static_cast<std::uint8_t>(out[px]), static_cast<std::uint8_t>(out[px + 1]),
                           static_cast<std::uint8_t>(out[px + 2])});
    }
    return centres;
}

// The mean colour of the square at (x, y) with side `side` in every picture the packets decode to.
std::vector<Rgb> decodeSquareMeans(const std::vector<Packet>& ps, int x, int y, int side,
                                   const std::filesystem::path& dir) {
    const auto out = decodeRgb(ps, fmt::format("crop={0}:{0}:{1}:{2}", side, x, y), dir);
    std::vector<Rgb> means;
    const std::size_t frame = std::size_t(side) * std::size_t(side) * 3;
    for (std::size_t at = 0; at + frame <= out.size(); at += frame) {
        long sum[3] = {0, 0, 0};
        for (std::size_t i = 0; i < frame; ++i) sum[i % 3] += static_cast<std::uint8_t>(out[at + i]);
        const long n = long(side) * side;
        means.push_back({int(sum[0] / n), int(sum[1] / n), int(sum[2] / n)});
    }
    return means;
}

bool near(const Rgb& a, const Rgb& b) {
    return std::abs(a.r - b.r) <= 24 && std::abs(a.g - b.g) <= 24 && std::abs(a.b - b.b) <= 24;
}

// Frames as the viewer receives them: the time the last packet (marker) arrived and the packets.
struct Frame {
    Clock::time_point at;
    std::vector<Packet> packets;
    [[nodiscard]] bool key() const {
        bool sps = false, idr = false;
        for (const auto& p : packets) {
            for (int n : p.nals) {
                sps |= n == 7;
                idr |= n == 5;
            }
        }
        return sps && idr;
    }
};

std::vector<Frame> framesOf(const std::vector<Packet>& ps) {
    std::vector<Frame> out(1);
    for (const auto& p : ps) {
        out.back().packets.push_back(p);
        if (p.marker) {
            out.back().at = p.at;
            out.emplace_back();
        }
    }
    out.pop_back();  // unfinished
    return out;
}

// Paints the whole X screen in one colour from its own connection.
class Painter {
public:
    // The pointer goes to the bottom-right corner, away from the pixels the tests read: the
    // capture draws it into the picture.
    explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (dpy_ == nullptr) return;
        const int s = DefaultScreen(dpy_);
        XWarpPointer(dpy_, 0, RootWindow(dpy_, s), 0, 0, 0, 0, DisplayWidth(dpy_, s) - 1, DisplayHeight(dpy_, s) - 1);
        XSync(dpy_, False);
    }
    ~Painter() {
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;
    [[nodiscard]] bool ok() const { return dpy_ != nullptr; }
    void pointer(int x, int y) {
        XWarpPointer(dpy_, 0, RootWindow(dpy_, DefaultScreen(dpy_)), 0, 0, 0, 0, x, y);
        XSync(dpy_, False);
    }
    void fill(Rgb c) {
        const int s = DefaultScreen(dpy_);
        GC gc = DefaultGC(dpy_, s);
        XSetForeground(dpy_, gc, static_cast<unsigned long>(c.r << 16 | c.g << 8 | c.b));
        XFillRectangle(dpy_, RootWindow(dpy_, s), gc, 0, 0, static_cast<unsigned>(DisplayWidth(dpy_, s)),
                       static_cast<unsigned>(DisplayHeight(dpy_, s)));
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
};

// Busy full-screen pictures with a marker patch in the top-left corner, the way the glass-to-glass
// bench changes the screen: six pictures of random 16-pixel tiles kept in the server, each change a
// copy of one of them and a fill of the patch.
class PicturePainter {
public:
    PicturePainter(const std::string& display, int w, int h) : dpy_(XOpenDisplay(display.c_str())), w_(w), h_(h) {
        if (dpy_ == nullptr) return;
        const int s = DefaultScreen(dpy_);
        root_ = RootWindow(dpy_, s);
        XWarpPointer(dpy_, 0, root_, 0, 0, 0, 0, w - 1, h - 1);  // away from the marker
        gc_ = XCreateGC(dpy_, root_, 0, nullptr);
        std::mt19937 rng(7);
        std::uniform_int_distribution<unsigned long> rgb(0, 0xFFFFFF);
        std::uniform_int_distribution<std::size_t> pick(0, 47);
        for (int i = 0; i < 6; ++i) {
            const Pixmap pm = XCreatePixmap(dpy_, root_, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                            static_cast<unsigned>(DefaultDepth(dpy_, s)));
            std::vector<std::vector<XRectangle>> byColour(48);
            for (int y = 0; y < h; y += 16) {
                for (int x = 0; x < w; x += 16) {
                    byColour[pick(rng)].push_back({static_cast<short>(x), static_cast<short>(y), 16, 16});
                }
            }
            for (auto& rects : byColour) {
                XSetForeground(dpy_, gc_, rgb(rng));
                XFillRectangles(dpy_, pm, gc_, rects.data(), static_cast<int>(rects.size()));
            }
            pictures_.push_back(pm);
        }
        XSync(dpy_, False);
    }
    ~PicturePainter() {
        if (dpy_ == nullptr) return;
        for (const Pixmap pm : pictures_) XFreePixmap(dpy_, pm);
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
    }
    PicturePainter(const PicturePainter&) = delete;
    PicturePainter& operator=(const PicturePainter&) = delete;
    [[nodiscard]] bool ok() const { return dpy_ != nullptr; }
    // A tenth of the height in whole macroblocks, as in the bench.
    [[nodiscard]] int marker() const { return std::max(32, (h_ / 10 + 15) / 16 * 16); }
    void show(int k, Rgb patch) {
        XCopyArea(dpy_, pictures_[static_cast<std::size_t>(k) % pictures_.size()], root_, gc_, 0, 0,
                  static_cast<unsigned>(w_), static_cast<unsigned>(h_), 0, 0);
        XSetForeground(dpy_, gc_, static_cast<unsigned long>(patch.r << 16 | patch.g << 8 | patch.b));
        XFillRectangle(dpy_, root_, gc_, 0, 0, static_cast<unsigned>(marker()), static_cast<unsigned>(marker()));
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
    int w_, h_;
    Window root_ = 0;
    GC gc_ = nullptr;
    std::vector<Pixmap> pictures_;
};

class DamageCapture : public XvfbCapture {
protected:
    void SetUp() override {
        XvfbCapture::SetUp();
        damageCaptureEnabled().store(true);
    }
    void TearDown() override {
        damageCaptureEnabled().store(false);
        XvfbCapture::TearDown();
    }
    static Config config(int fps, int width = 640, int height = 480, int kbps = 2000) {
        Config c;
        c.Width = width;
        c.Height = height;
        c.FPS = fps;
        c.BitrateKbps = kbps;
        c.Encoder = "libx264";
        return c;
    }
    static bool spans(const std::vector<Packet>& ps, Clock::duration d) {
        return !ps.empty() && ps.back().at - ps.front().at >= d;
    }
    // The first packet from `from` on that ends a frame; end() when none has come yet.
    static std::vector<Packet>::const_iterator frameEndAfter(const std::vector<Packet>& ps, std::size_t from) {
        return std::find_if(ps.begin() + static_cast<long>(from), ps.end(), [](const Packet& p) { return p.marker; });
    }
};

// Nothing changes: after the first picture only the slow repeat goes out (x11grab would send 30 a
// second), and a viewer that joins in the middle still gets a key frame it can start from.
TEST_F(DamageCapture, IdleScreenSendsOnlyTheRepeatAndALateViewerGetsAPicture) {
    startX("640x480x24");
    Painter paint(x_->display());
    ASSERT_TRUE(paint.ok());
    const Rgb colour{200, 40, 40};
    paint.fill(colour);
    CaptureRun run(config(30));
    ASSERT_TRUE(run.waitFor([](const std::vector<Packet>& ps) { return spans(ps, 10s); }, 90s)) << "no stream";
    expectCanceled(run.cancelAndJoin());

    const auto frames = framesOf(run.packets());
    ASSERT_FALSE(frames.empty());
    const auto t0 = frames.front().at;
    ASSERT_TRUE(frames.front().key()) << "the stream starts with a key frame";
    // From 1.5 s to 9.5 s: eight seconds of an idle screen, one repeat a second.
    const auto idle = std::count_if(frames.begin(), frames.end(),
                                    [&](const Frame& f) { return f.at >= t0 + 1500ms && f.at < t0 + 9500ms; });
    EXPECT_GE(idle, 6) << "the repeat keeps coming while nothing changes";
    EXPECT_LE(idle, 10) << "an idle screen is not encoded at the frame rate";

    // A viewer joining 4.2 s in: the next key frame is at most one key interval (3 s) plus one repeat
    // away, and decoding from it shows the screen.
    const auto join = t0 + 4200ms;
    auto key = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.at >= join && f.key(); });
    ASSERT_NE(key, frames.end()) << "no key frame after the viewer joined";
    EXPECT_LE(key->at - join, 4200ms);
    std::vector<Packet> late;
    for (auto it = key; it != frames.end(); ++it) late.insert(late.end(), it->packets.begin(), it->packets.end());
    const auto pictures = decodeCentres(late, 640, 480, tmp_.path());
    ASSERT_FALSE(pictures.empty()) << "the late viewer decodes nothing";
    EXPECT_TRUE(near(pictures.front(), colour))
        << pictures.front().r << "," << pictures.front().g << "," << pictures.front().b;
}

// A change goes out at once rather than with the next repeat, and what is decoded is the change.
// Under changes faster than the frame rate, frames come at most at the frame rate.
TEST_F(DamageCapture, AChangeIsSentAtOnceAndBurstsAreCappedAtTheFrameRate) {
    startX("640x480x24");
    Painter paint(x_->display());
    ASSERT_TRUE(paint.ok());
    paint.fill({0, 0, 0});
    CaptureRun run(config(10));
    ASSERT_TRUE(run.waitFor([](const std::vector<Packet>& ps) { return spans(ps, 1500ms); }, 60s)) << "no stream";

    const Rgb colours[] = {{230, 230, 30}, {30, 200, 230}, {240, 240, 240}, {20, 160, 40}, {180, 60, 200}};
    std::vector<Clock::duration> delays;
    for (const auto& c : colours) {
        // Right after a frame, so that the next repeat is most of a second away.
        const std::size_t before = run.packets().size();
        ASSERT_TRUE(run.waitFor(
            [&](const std::vector<Packet>& ps) {
                return ps.size() > before && std::any_of(ps.begin() + static_cast<long>(before), ps.end(),
                                                         [](const Packet& p) { return p.marker; });
            },
            10s));
        std::this_thread::sleep_for(150ms);
        const std::size_t mark = run.packets().size();
        const auto painted = Clock::now();
        paint.fill(c);
        ASSERT_TRUE(run.waitFor([&](const std::vector<Packet>& ps) { return frameEndAfter(ps, mark) != ps.end(); }, 10s));
        const auto ps = run.packets();
        delays.push_back(frameEndAfter(ps, mark)->at - painted);
    }
    // The bound only tells a change-driven frame from the repeat (850 ms after the paint); the time
    // itself is the bench's to measure on an unloaded machine.
    std::sort(delays.begin(), delays.end());
    for (auto d : delays) EXPECT_LT(d, 600ms) << "a change waited for the repeat";
    std::cout << "paint to last packet sent, median "
              << std::chrono::duration_cast<std::chrono::microseconds>(delays[delays.size() / 2]).count() / 1000.0
              << " ms\n";

    // One second of changes every 5 ms at a 10 fps configuration.
    const std::size_t burstStart = run.packets().size();
    const auto until = Clock::now() + 1s;
    int i = 0;
    while (Clock::now() < until) {
        paint.fill({(i * 37) % 256, (i * 91) % 256, 128});
        ++i;
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);
    paint.fill(colours[0]);
    std::this_thread::sleep_for(700ms);
    expectCanceled(run.cancelAndJoin());
    const auto all = run.packets();
    const std::vector<Packet> burst(all.begin() + static_cast<long>(burstStart), all.end());
    const auto burstFrames = framesOf(burst);
    const auto inBurst = std::count_if(burstFrames.begin(), burstFrames.end(),
                                       [&](const Frame& f) { return f.at < until + 50ms; });
    EXPECT_LE(inBurst, 12) << "at most the frame rate while the screen keeps changing";
    EXPECT_GE(inBurst, 3) << "a screen that keeps changing keeps being sent";

    // The whole stream decodes, and its last picture is the last change.
    const auto pictures = decodeCentres(all, 640, 480, tmp_.path());
    ASSERT_FALSE(pictures.empty());
    EXPECT_TRUE(near(pictures.back(), colours[0]))
        << pictures.back().r << "," << pictures.back().g << "," << pictures.back().b;
}

// Full-screen changes at random moments, each on screen for 1.3 to 3 frame times: whatever the phase
// of a change against the grabs, every one comes out of the encoder as a picture of its own, in
// order, at both frame rates of the presets.
TEST_F(DamageCapture, RapidChangesAtRandomPhasesAreNeverLost) {
    const Rgb palette[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {255, 0, 255}, {0, 255, 255}};
    constexpr int kPalette = 6;
    constexpr int kChanges = 60;
    startX("640x480x24");
    Painter paint(x_->display());
    ASSERT_TRUE(paint.ok());
    for (const int fps : {30, 60}) {
        SCOPED_TRACE(fps);
        paint.fill({0, 0, 0});
        CaptureRun run(config(fps));
        ASSERT_TRUE(run.waitFor([](const std::vector<Packet>& ps) { return spans(ps, 1500ms); }, 60s)) << "no stream";
        const unsigned seed = std::random_device{}();
        std::mt19937 rng(seed);
        const auto frameUs = 1'000'000 / fps;
        std::uniform_int_distribution<int> gapUs(13 * frameUs / 10, 3 * frameUs);
        for (int k = 0; k < kChanges; ++k) {
            paint.fill(palette[k % kPalette]);
            std::this_thread::sleep_for(std::chrono::microseconds(gapUs(rng)));
        }
        std::this_thread::sleep_for(600ms);
        expectCanceled(run.cancelAndJoin());

        // The colours the decoded pictures show, each run of equal pictures once; black (the screen
        // before the changes) is left out.
        std::vector<int> shown;
        for (const auto& c : decodeCentres(run.packets(), 640, 480, tmp_.path())) {
            int index = -1;
            for (int i = 0; i < kPalette; ++i) {
                if (near(c, palette[i])) index = i;
            }
            if (index < 0 && near(c, {0, 0, 0})) continue;
            if (shown.empty() || shown.back() != index) shown.push_back(index);
        }
        std::vector<int> painted;
        for (int k = 0; k < kChanges; ++k) painted.push_back(k % kPalette);
        EXPECT_EQ(shown, painted) << "seed " << seed << ": a change was lost, merged or shown half-drawn";
    }
}

// Busy full-screen pictures, each with its marker patch in the next colour, at the two presets'
// sizes, frame rates and bit rates, each change followed by a pause as a person's would be: every
// marker is decoded in the colour it was painted. A change after a pause gets the bits it needs (an
// encoder that budgets by frame count gives it one frame time's share), since no later frame comes
// to sharpen a coarse one.
TEST_F(DamageCapture, BusyChangesAfterPausesShowTheirColour) {
    const Rgb palette[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {255, 0, 255}, {0, 255, 255}};
    constexpr int kPalette = 6;
    constexpr int kChanges = 18;
    const struct {
        const char* screen;
        int w, h, fps, kbps;
    } cases[] = {{"1280x720x24", 1280, 720, 30, 2500}, {"1920x1080x24", 1920, 1080, 60, 10000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen);
        startX(c.screen);
        PicturePainter paint(x_->display(), c.w, c.h);
        ASSERT_TRUE(paint.ok());
        CaptureRun run(config(c.fps, c.w, c.h, c.kbps));
        ASSERT_TRUE(run.waitFor([](const std::vector<Packet>& ps) { return spans(ps, 1500ms); }, 60s)) << "no stream";
        const unsigned seed = std::random_device{}();
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> pauseMs(250, 450);
        for (int k = 0; k < kChanges; ++k) {
            paint.show(k, palette[k % kPalette]);
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(rng)));
        }
        std::this_thread::sleep_for(600ms);
        expectCanceled(run.cancelAndJoin());

        // The inner half of the patch, matched as the bench's sampler does (nearest colour within a
        // distance of 80), each run of equal pictures once.
        const int m = paint.marker();
        const auto means = decodeSquareMeans(run.packets(), m / 4, m / 4, m / 2, tmp_.path());
        std::vector<int> shown;
        for (const auto& mean : means) {
            int index = -1;
            int best = 80 * 80;
            for (int i = 0; i < kPalette; ++i) {
                const auto& p = palette[i];
                const int d = (mean.r - p.r) * (mean.r - p.r) + (mean.g - p.g) * (mean.g - p.g) +
                              (mean.b - p.b) * (mean.b - p.b);
                if (d < best) {
                    best = d;
                    index = i;
                }
            }
            if (index >= 0 && (shown.empty() || shown.back() != index)) shown.push_back(index);
        }
        std::vector<int> painted;
        for (int k = 0; k < kChanges; ++k) painted.push_back(k % kPalette);
        EXPECT_EQ(shown, painted) << "seed " << seed << ": a change never showed its colour";
    }
}

// After a change, frames keep coming at the frame rate only for as long as x264's rate buffer
// needs to fill up again: a solid colour costs it next to nothing and is followed by a frame or two,
// a busy picture empties much of the buffer and is followed until it is refilled (which also
// sharpens the picture). Before, every change was followed for the buffer's whole refill time.
TEST_F(DamageCapture, FramesAfterAChangeLastAsLongAsTheRateBufferNeedsToRefill) {
    startX("1280x720x24");
    PicturePainter busy(x_->display(), 1280, 720);
    ASSERT_TRUE(busy.ok());
    Painter solid(x_->display());
    ASSERT_TRUE(solid.ok());
    CaptureRun run(config(30, 1280, 720, 2500));  // a 1500 kbit buffer: 18 frames of 83 kbit, 600 ms
    ASSERT_TRUE(run.waitFor([](const std::vector<Packet>& ps) { return spans(ps, 1500ms); }, 60s)) << "no stream";

    const Rgb colours[] = {{230, 30, 30}, {30, 230, 30}, {30, 30, 230}, {230, 230, 30}, {230, 30, 230}, {30, 230, 230}};
    std::vector<std::pair<Clock::time_point, bool>> changes;  // when, and whether a busy picture
    for (int k = 0; k < 6; ++k) {
        // Past the frames of the last change and into the quiet before the next repeat (a second
        // after the last frame).
        std::this_thread::sleep_for(1200ms);
        const std::size_t before = run.packets().size();
        ASSERT_TRUE(run.waitFor([&](const std::vector<Packet>& ps) { return frameEndAfter(ps, before) != ps.end(); }, 10s));
        std::this_thread::sleep_for(100ms);
        const bool picture = k % 2 == 0;
        changes.emplace_back(Clock::now(), picture);
        if (picture) {
            busy.show(k, colours[k]);
        } else {
            solid.fill(colours[k]);
        }
    }
    std::this_thread::sleep_for(800ms);
    expectCanceled(run.cancelAndJoin());

    const auto frames = framesOf(run.packets());
    for (const auto& [at, picture] : changes) {
        SCOPED_TRACE(picture ? "busy picture" : "solid colour");
        // Within 650 ms: the refill time and a little, and before any repeat.
        const auto n = std::count_if(frames.begin(), frames.end(),
                                     [&, at = at](const Frame& f) { return f.at > at && f.at <= at + 650ms; });
        if (picture) {
            EXPECT_GE(n, 8) << "a busy picture is followed until the buffer is refilled";
        } else {
            EXPECT_GE(n, 2) << "the change and at least one frame after it";
            EXPECT_LE(n, 4) << "a cheap change needs no refill";
        }
    }
}

// Stamps at the 90 kHz clock from the first grab: even, at least 2 apart however close the grabs, odd
// (one above) for a frame that must be a key frame, and never back in time after a key frame.
TEST(FrameStamp, EvenIncreasingOddForKeyFrames) {
    using us = std::chrono::microseconds;
    const struct {
        std::int64_t atUs;
        bool key;
        std::uint64_t stamp;
    } steps[] = {
        {0, false, 0},           // the first grab
        {33'333, false, 2998},   // 2999.97 ticks, cut to whole ticks and made even
        {33'340, false, 3000},
        {33'341, true, 3003},    // the same tick again moves on; a key frame takes the odd one above
        {33'342, false, 3004},   // after it, never at or below it
        {1'000'000, true, 90001},
        {1'000'011, false, 90002},
        {500'000, false, 90004},  // a clock that steps back does not take the stamps with it
    };
    frameStamp stamps;
    for (const auto& st : steps) EXPECT_EQ(stamps.next(us(st.atUs), st.key), st.stamp) << st.atUs;
}

// A request for a key frame out of turn (the session raises one when the viewer reports a lost
// picture) is answered by the next grab, which comes within a frame time even on an idle screen: that
// frame is a key frame (IDR with its parameter sets), and no other frame is one until the periodic
// key frame is due.
TEST_F(DamageCapture, AKeyFrameRequestMakesTheNextFrameAKeyFrame) {
    startX("640x480x24");
    Painter paint(x_->display());
    ASSERT_TRUE(paint.ok());
    paint.fill({40, 40, 40});
    auto keys = std::make_shared<keyFrameRequests>();
    Config cfg = config(30);
    cfg.keyFrames = keys;
    CaptureRun run(cfg);
    ASSERT_TRUE(run.waitFor([](const std::vector<Packet>& ps) { return spans(ps, 1000ms); }, 60s)) << "no stream";
    const auto t0 = run.packets().front().at;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(300ms);
        const std::size_t mark = run.packets().size();
        const auto asked = Clock::now();
        keys->request();
        ASSERT_TRUE(run.waitFor([&](const std::vector<Packet>& ps) { return frameEndAfter(ps, mark) != ps.end(); }, 5s));
        const auto all = run.packets();
        const auto after = framesOf(std::vector<Packet>(all.begin() + static_cast<long>(mark), all.end()));
        const auto key = std::find_if(after.begin(), after.end(), [](const Frame& f) { return f.key(); });
        ASSERT_NE(key, after.end()) << "request " << i << " got no key frame";
        // The bound only tells an answer from the repeat (a second) or the periodic key frame.
        EXPECT_LT(key->at - asked, 500ms) << "request " << i;
    }
    std::this_thread::sleep_for(300ms);
    expectCanceled(run.cancelAndJoin());
    const auto frames = framesOf(run.packets());
    const auto keysBeforePeriodic = std::count_if(frames.begin(), frames.end(), [&](const Frame& f) {
        return f.key() && f.at < t0 + 2900ms;
    });
    EXPECT_EQ(keysBeforePeriodic, 4) << "the first frame and one per request";
}

// The pointer is drawn into the picture, as x11grab draws it, and moving it alone sends a frame: the
// X server reports no damage for it.
TEST_F(DamageCapture, ThePointerIsDrawnAndItsMotionSendsAFrame) {
    startX("640x480x24");
    Painter paint(x_->display());
    ASSERT_TRUE(paint.ok());
    paint.fill({0, 0, 0});
    CaptureRun run(config(30));
    ASSERT_TRUE(run.waitFor([](const std::vector<Packet>& ps) { return spans(ps, 1500ms); }, 60s)) << "no stream";
    std::this_thread::sleep_for(150ms);
    const std::size_t mark = run.packets().size();
    const auto moved = Clock::now();
    paint.pointer(320, 240);
    ASSERT_TRUE(run.waitFor([&](const std::vector<Packet>& ps) { return frameEndAfter(ps, mark) != ps.end(); }, 5s));
    const auto ps = run.packets();
    const auto sent = frameEndAfter(ps, mark);
    // The bound only tells a motion-driven frame from the repeat (a second).
    EXPECT_LT(sent->at - moved, 600ms);
    std::this_thread::sleep_for(300ms);
    expectCanceled(run.cancelAndJoin());
    const auto around = decodeSquareMeans(run.packets(), 312, 232, 16, tmp_.path());
    ASSERT_FALSE(around.empty());
    const auto& last = around.back();
    EXPECT_GT(last.r + last.g + last.b, 30) << "no cursor on the black screen at the pointer";
    EXPECT_EQ(around.front().r + around.front().g + around.front().b, 0) << "the pointer was elsewhere at first";
}

// A screen that changes all over every frame: each change becomes a frame, and each frame gets the
// bits its content needs (an encoder told the wrong frame rate starves every frame to a few bytes).
TEST_F(DamageCapture, ContinuousChangesAreEncodedInFull) {
    startX("640x480x24");
    auto fl = flasher(30, 16);
    CaptureRun run(config(30));
    ASSERT_TRUE(run.waitFor([](const std::vector<Packet>& ps) { return spans(ps, 5s); }, 60s)) << "no stream";
    expectCanceled(run.cancelAndJoin());
    const auto ps = run.packets();
    const auto frames = framesOf(ps);
    std::size_t bytes = 0;
    for (const auto& p : ps) bytes += p.size;
    const double secs = std::chrono::duration<double>(ps.back().at - ps.front().at).count();
    EXPECT_GE(frames.size(), 40u) << "changes are sent as they come";
    EXPECT_GT(ps.size(), frames.size() * 3) << "random tiles make multi-packet frames";
    EXPECT_GT(double(bytes) * 8 / secs / 1000, 800.0) << "kbit/s for a screen of random tiles";
}

// A server without DAMAGE or MIT-SHM is captured by x11grab as before.
TEST_F(DamageCapture, FallsBackToX11GrabWithoutTheExtensions) {
    const std::pair<const char*, const char*> missing[] = {{"MIT-SHM", "the X server has no MIT-SHM extension"},
                                                           {"DAMAGE", "the X server has no DAMAGE extension"}};
    for (auto [extension, why] : missing) {
        test::XvfbOptions o;
        o.screen = "640x480x24";
        o.extraArgs = {"-extension", extension};
        auto x = test::XvfbServer::Start(o);
        ASSERT_TRUE(x.ok()) << x.error().text();
        x_ = std::move(*x);
        setDisplay(x_->display());
        auto g = damageGrabber::Open(grabArea{x_->display(), {0, 0, 640, 480, true}, true});
        ASSERT_FALSE(g.ok()) << extension;
        EXPECT_EQ(g.error().text(), why);
    }
    // The last server lacks DAMAGE only.
    test::LogCapture logs;
    CaptureRun run(config(30));
    // x11grab polls: a static screen still gives the full frame rate.
    ASSERT_TRUE(run.waitFor(
        [](const std::vector<Packet>& ps) {
            return std::count_if(ps.begin(), ps.end(), [](const Packet& p) { return p.marker; }) >= 30;
        },
        60s));
    expectCanceled(run.cancelAndJoin());
    bool warned = false;
    for (const auto& l : logs.lines()) warned |= l.find("damage-driven capture unavailable, using x11grab") != std::string::npos;
    EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace corvantis::capture
