#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "host/desktop.hpp"
#include "support/detached_threads.hpp"

using namespace corvantis;
using namespace corvantis::host;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A fake sharing environment whose server blocks until stopped and lets the test drive readiness
// and sessions.
struct FakeEnv {
    std::mutex mu;
    std::condition_variable cv;
    int serves = 0;
    ServeRequest last;
    bool haveRequest = false;
    std::optional<Error> serveError;
    std::optional<Error> ffmpegError;
    std::optional<Error> inputError;
    bool noAddress = false;
    bool ffmpegBlocks = false;
    // Fetching FFmpeg when findFFmpeg fails; empty: nothing is fetched.
    std::function<Result<fs::path>(const Ctx&, const update::RuntimeProgressFn&)> install;

    DesktopEnv env() {
        DesktopEnv e;
        e.preferred = [this](const Ctx&) -> std::pair<netinfo::Interface, bool> {
            if (noAddress) return {netinfo::Interface{}, false};
            return {netinfo::Interface{"eth0", {10, 77, 0, 11}, netinfo::kWired, true}, true};
        };
        e.findFFmpeg = [this](const Ctx& ctx) -> Result<fs::path> {
            if (ffmpegBlocks) {
                ctx->wait();  // a download that only a stop ends
                return Error("download cancelled");
            }
            if (ffmpegError) return *ffmpegError;
            return fs::path("/usr/bin/ffmpeg");
        };
        if (install) e.installFFmpeg = install;
        e.openInput = [this]() -> Result<std::shared_ptr<input::Device>> {
            if (inputError) return *inputError;
            return std::shared_ptr<input::Device>();
        };
        e.serve = [this](const Ctx& ctx, ServeRequest req) -> corvantis::Status {
            {
                std::lock_guard lk(mu);
                ++serves;
                last = req;
                haveRequest = true;
            }
            cv.notify_all();
            if (serveError) return *serveError;
            ctx->wait();
            return {};
        };
        return e;
    }

    ServeRequest waitRequest() {
        std::unique_lock lk(mu);
        cv.wait_for(lk, 5s, [this] { return haveRequest; });
        return last;
    }
};

DesktopStatus waitState(Desktop& d, std::string_view state) {
    for (int i = 0; i < 500; ++i) {
        auto s = d.Status();
        if (s.state == state) return s;
        std::this_thread::sleep_for(10ms);
    }
    return d.Status();
}

pairing::Invite someInvite() {
    pairing::Invite inv;
    inv.address = {{10, 77, 0, 11}, 40123};
    inv.token = std::string(43, 'A');
    return inv;
}

}  // namespace

TEST(Desktop, LifecycleThroughSessionsAndStop) {
    FakeEnv fake;
    auto d = Desktop::NewDesktop(Context::background(), fake.env(), "office-pc");
    EXPECT_EQ(d->Status().state, "idle");
    std::mutex seenMu;
    std::vector<std::string> seen;  // the listener sees every state in order
    d->setListener([&](const DesktopStatus& st) {
        std::lock_guard lk(seenMu);
        if (seen.empty() || seen.back() != st.state) seen.push_back(st.state);
    });

    auto s = d->Start();
    EXPECT_TRUE(s.state == "starting" || s.state == "idle") << s.state;
    d->Start();  // a second Start during the run changes nothing
    auto req = fake.waitRequest();
    EXPECT_EQ(req.listen, (net::Endpoint{{10, 77, 0, 11}, 0}));
    EXPECT_EQ(req.deviceName, "office-pc");
    EXPECT_EQ(req.ffmpeg, "/usr/bin/ffmpeg");
    EXPECT_EQ(req.encoder, "auto");

    req.onReady(someInvite());
    s = d->Status();
    EXPECT_EQ(s.state, "waiting");
    EXPECT_EQ(s.invite, someInvite().String());
    EXPECT_EQ(s.address, "10.77.0.11:40123");

    req.onSession(true, "");
    EXPECT_EQ(d->Status().state, "connected");
    req.onSession(false, "屏幕采集失败");
    s = d->Status();
    EXPECT_EQ(s.state, "waiting");
    EXPECT_EQ(s.error, "屏幕采集失败");
    EXPECT_EQ(s.invite, someInvite().String());  // the invite stays while the run lives
    req.onSession(true, "");
    EXPECT_EQ(d->Status().error, "");  // the next session clears the last problem

    s = d->Stop();
    EXPECT_EQ(s.state, "stopping");
    s = waitState(*d, "idle");
    EXPECT_EQ(s.state, "idle");
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.invite, "");
    EXPECT_EQ(fake.serves, 1);
    {
        std::lock_guard lk(seenMu);
        EXPECT_EQ(seen, (std::vector<std::string>{"starting", "waiting", "connected", "waiting", "connected",
                                                  "stopping", "idle"}));
    }

    // Callbacks of a finished run change nothing.
    req.onSession(true, "");
    EXPECT_EQ(d->Status().state, "idle");
    d->Close();
}

TEST(Desktop, FailedRunsLeaveIdleWithTheirText) {
    struct Case {
        const char* what;
        std::function<void(FakeEnv&)> setup;
        const char* text;
    };
    const Case cases[] = {
        {"no address", [](FakeEnv& f) { f.noAddress = true; },
         "没有找到局域网 IPv4 地址。请连接 Wi-Fi 或网线后重试。"},
        {"no ffmpeg", [](FakeEnv& f) { f.ffmpegError = Error("not found"); },
         "无法准备 FFmpeg。请检查 GitHub 网络连接并重试，也可以先在本机安装 FFmpeg。"},
        {"no ffmpeg and the fetch fails",
         [](FakeEnv& f) {
             f.ffmpegError = Error("not found");
             f.install = [](const Ctx&, const update::RuntimeProgressFn&) -> Result<fs::path> {
                 return Error("verify FFmpeg archive: size or SHA-256 verification failed");
             };
         },
         "无法准备 FFmpeg。请检查 GitHub 网络连接并重试，也可以先在本机安装 FFmpeg。"},
        {"no input", [](FakeEnv& f) { f.inputError = Error("cannot open display"); },
         "无法初始化键鼠控制。请在已登录的桌面中启动应用，并检查系统权限。"},
        {"server fails", [](FakeEnv& f) { f.serveError = Error("无法监听 TCP：address in use"); },
         "无法开启局域网被控端。请检查网络连接和专用网络防火墙，再重试。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeEnv fake;
        c.setup(fake);
        auto d = Desktop::NewDesktop(Context::background(), fake.env(), "pc");
        d->Start();
        DesktopStatus s;
        for (int i = 0; i < 500 && (s = d->Status()).error.empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(s.state, "idle");
        EXPECT_EQ(s.error, c.text);
        // Stop without a run clears the error; a failed run leaves the object ready to start again.
        EXPECT_EQ(d->Stop().error, "");
        d->Close();
    }
}

TEST(Desktop, StopDuringFFmpegPreparationEndsWithoutError) {
    for (bool fetching : {false, true}) {
        SCOPED_TRACE(fetching ? "while fetching" : "while searching");
        FakeEnv fake;
        if (fetching) {
            fake.ffmpegError = Error("not found");
            fake.install = [](const Ctx& ctx, const update::RuntimeProgressFn& progress) -> Result<fs::path> {
                progress("downloading", 0, 100);
                ctx->wait();  // a download that only a stop ends
                return *ctx->err();
            };
        } else {
            fake.ffmpegBlocks = true;
        }
        auto d = Desktop::NewDesktop(Context::background(), fake.env(), "pc");
        d->Start();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(d->Stop().state, "stopping");
        auto s = waitState(*d, "idle");
        EXPECT_EQ(s.state, "idle");
        EXPECT_EQ(s.error, "");
        EXPECT_FALSE(s.runtimeProgress.has_value());
        d->Close();
    }
}

// Without FFmpeg of its own the run fetches one: its progress shows in the status while sharing
// starts, and the server runs with the fetched program.
TEST(Desktop, FetchedFFmpegReportsProgressInTheStatusAndIsWhatTheServerRuns) {
    FakeEnv fake;
    fake.ffmpegError = Error("ffmpeg not found beside the program or on the search path");
    std::mutex gateMu;
    std::condition_variable gateCv;
    int allowed = 0;  // how many reports the fetch may go past
    auto pass = [&](int step) {
        std::unique_lock lk(gateMu);
        gateCv.wait_for(lk, 5s, [&] { return allowed >= step; });
    };
    fake.install = [&](const Ctx&, const update::RuntimeProgressFn& progress) -> Result<fs::path> {
        progress("downloading", 1572864, 3145728);
        pass(1);
        progress("extracting", 3145728, 3145728);
        pass(2);
        return fs::path("/data/Tavimor/runtime/ffmpeg-5.1/ffmpeg");
    };
    auto next = [&] {
        {
            std::lock_guard lk(gateMu);
            ++allowed;
        }
        gateCv.notify_all();
    };
    auto waitProgress = [](Desktop& d, std::string_view phase) {
        DesktopStatus s;
        for (int i = 0; i < 500; ++i) {
            s = d.Status();
            if (s.runtimeProgress && s.runtimeProgress->phase == phase) break;
            std::this_thread::sleep_for(10ms);
        }
        return s;
    };
    auto d = Desktop::NewDesktop(Context::background(), fake.env(), "pc");
    d->Start();

    auto s = waitProgress(*d, "downloading");
    EXPECT_EQ(s.state, "starting");
    EXPECT_EQ(s.runtimeProgress, (RuntimeProgress{"downloading", 1572864, 3145728}));
    EXPECT_EQ(s.detail, "首次运行正在下载 FFmpeg 精简视频组件（约 39 MiB），完成后自动开启远控。");
    EXPECT_EQ(s.json(),
              R"({"available":true,"state":"starting",)"
              R"("detail":"首次运行正在下载 FFmpeg 精简视频组件（约 39 MiB），完成后自动开启远控。",)"
              R"("runtimeProgress":{"phase":"downloading","received":1572864,"total":3145728},"name":"pc","devices":[]})");
    next();
    s = waitProgress(*d, "extracting");
    EXPECT_EQ(s.runtimeProgress, (RuntimeProgress{"extracting", 3145728, 3145728}));
    EXPECT_EQ(s.detail, "下载完成，正在校验并解压 FFmpeg 视频组件…");
    next();

    auto req = fake.waitRequest();
    EXPECT_EQ(req.ffmpeg, "/data/Tavimor/runtime/ffmpeg-5.1/ffmpeg");
    req.onReady(someInvite());
    s = d->Status();
    EXPECT_EQ(s.state, "waiting");
    EXPECT_FALSE(s.runtimeProgress.has_value());
    EXPECT_EQ(s.detail, "");
    d->Close();
}

TEST(Desktop, CloseWaitsForTheRunAndStartDoesNothingAfter) {
    FakeEnv fake;
    auto d = Desktop::NewDesktop(Context::background(), fake.env(), "pc");
    d->Start();
    fake.waitRequest();
    d->Close();
    EXPECT_EQ(d->Status().state, "idle");
    d->Start();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake.serves, 1);
    EXPECT_EQ(d->Status().state, "idle");
}

// The runs' threads are joined by the desktop: start, stop, start again and close detach none, and
// a desktop dropped without Close waits for its run.
TEST(Desktop, RunsAreJoinedNotDetached) {
    const int before = test::detachedThreads();
    FakeEnv fake;
    auto d = Desktop::NewDesktop(Context::background(), fake.env(), "pc");
    d->Start();
    fake.waitRequest();
    d->Stop();
    EXPECT_EQ(waitState(*d, "idle").state, "idle");
    {
        std::lock_guard lk(fake.mu);
        fake.haveRequest = false;
    }
    d->Start();
    fake.waitRequest();
    d.reset();
    EXPECT_EQ(fake.serves, 2);
    EXPECT_EQ(test::detachedThreads(), before);
}

TEST(Desktop, StatusJsonMembersInOrderWithEmptyOnesLeftOut) {
    DesktopStatus s;
    s.state = "waiting";
    s.name = "pc";
    s.invite = "corvantis://10.77.0.11:1?fp=aa&token=b";
    s.address = "10.77.0.11:1";
    EXPECT_EQ(s.json(),
              R"({"available":true,"state":"waiting","invite":"corvantis://10.77.0.11:1?fp=aa&token=b",)"
              R"("address":"10.77.0.11:1","name":"pc","devices":[]})");
    DesktopStatus idle;
    idle.name = "pc";
    idle.error = "x";
    EXPECT_EQ(idle.json(true), R"({"available":true,"state":"idle","error":"x","name":"pc","devices":[],"wake":true})");
}

TEST(Desktop, FindsFFmpegBesideTheProgramThenOnTheSearchPath) {
    char tmpl[] = "/tmp/corvantis-ffmpeg-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    auto makeExe = [](const fs::path& p, bool exec) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, exec ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    };
    makeExe(root / "bin" / "runtime" / "ffmpeg", true);
    makeExe(root / "path1" / "ffmpeg", false);  // not executable: skipped
    makeExe(root / "path2" / "ffmpeg", true);
    std::string path = ":" + (root / "path1").string() + ":" + (root / "path2").string();

    auto beside = findFFmpeg(root / "bin", path);
    ASSERT_TRUE(beside.ok());
    EXPECT_EQ(*beside, root / "bin" / "runtime" / "ffmpeg");
    auto onPath = findFFmpeg(root / "elsewhere", path);
    ASSERT_TRUE(onPath.ok());
    EXPECT_EQ(*onPath, root / "path2" / "ffmpeg");
    EXPECT_FALSE(findFFmpeg(root / "elsewhere", (root / "path1").string()).ok());
    fs::remove_all(root);
}

TEST(DesktopUpdates, TheUpdaterTheViewerNoticeAndThePeerQueryReachTheRun) {
    FakeEnv fake;
    auto d = Desktop::NewDesktop(Context::background(), fake.env(), "office-pc");
    d->setPeerSource([] { return std::vector<diag::PeerInfo>{{"p1", "客厅", "10.77.0.12:4000", "not-hex", ""}}; });
    EXPECT_TRUE(d->SyncPeerUpdates(Context::background(), {}, "GET", false).empty()) << "no run, no rows";
    d->NotifyUpdating("0.7.0");  // no run: nobody to tell

    auto first = update::DesktopUpdater::start(Context::background(), {.currentVersion = "0.6.0"});
    d->SetUpdater(first);
    d->Start();
    auto req = fake.waitRequest();
    ASSERT_TRUE(req.updater);
    EXPECT_EQ(req.updater(), first);
    // Registered after sharing started: the routes still get it, since they ask each time.
    auto second = update::DesktopUpdater::start(Context::background(), {.currentVersion = "0.6.0"});
    d->SetUpdater(second);
    EXPECT_EQ(req.updater(), second);

    std::vector<std::string> told;
    d->NotifyUpdating("0.7.0");  // not bound yet
    req.onNotifier([&told](const std::string& version) { told.push_back(version); });
    d->NotifyUpdating("0.7.0");
    EXPECT_EQ(told, std::vector<std::string>{"0.7.0"});

    auto rows = d->SyncPeerUpdates(Context::background(), {}, "POST", true);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].id, "p1");
    EXPECT_EQ(rows[0].error, "invalid peer TLS fingerprint");
    EXPECT_TRUE(d->SyncPeerUpdates(Context::background(), {"other"}, "GET", false).empty());

    d->Stop();
    waitState(*d, "idle");
    d->NotifyUpdating("0.7.1");
    EXPECT_EQ(told.size(), 1U) << "a stopped run is not told";
    d->Close();
}

namespace corvantis::host {
namespace {

// The virtual microphone in the status and its set-up: the cable is asked at most every few
// seconds, a set-up runs once at a time (a second request gets the busy text at once) and the
// next status asks the cable again.
TEST(DesktopMic, StatusAsksTheCableRarelyAndASetUpRunsOnceAtATime) {
    FakeEnv fake;
    auto env = fake.env();
    std::atomic<int> probes{0};
    std::atomic<bool> installed{false};
    env.micStatus = [&] {
        ++probes;
        return installed ? std::pair<std::string, std::string>{"Tavimor Virtual Cable", ""}
                         : std::pair<std::string, std::string>{};
    };
    Ctx release = Context::withCancel(Context::background());
    std::atomic<int> installs{0};
    env.installMic = [&](const Ctx&) -> corvantis::Status {
        ++installs;
        release->wait();
        installed = true;
        return {};
    };
    auto d = Desktop::NewDesktop(Context::background(), env, "host");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(d->Status().micDevice, "");
    EXPECT_EQ(probes.load(), 1);

    std::pair<DesktopStatus, corvantis::Status> first;
    std::thread installing([&] { first = d->InstallVirtualMic(Context::background()); });
    while (installs == 0) std::this_thread::sleep_for(5ms);
    auto busy = d->InstallVirtualMic(Context::background());
    ASSERT_FALSE(busy.second);
    EXPECT_EQ(busy.second.error().text(), kMicInstallingText);
    release->cancel();
    installing.join();
    EXPECT_TRUE(first.second);
    EXPECT_EQ(first.first.micDevice, "Tavimor Virtual Cable");
    EXPECT_EQ(installs.load(), 1);
    EXPECT_EQ(d->Status().micDevice, "Tavimor Virtual Cable");
    EXPECT_EQ(probes.load(), 2);

    // A failed set-up carries its text; a host without the facility says so.
    env.installMic = [](const Ctx&) -> corvantis::Status { return Error("无法创建虚拟麦克风：no"); };
    auto failing = Desktop::NewDesktop(Context::background(), env, "host");
    EXPECT_EQ(failing->InstallVirtualMic(Context::background()).second.error().text(), "无法创建虚拟麦克风：no");
    env.installMic = nullptr;
    auto without = Desktop::NewDesktop(Context::background(), env, "host");
    EXPECT_FALSE(without->InstallVirtualMic(Context::background()).second);
    d->Close();
    failing->Close();
    without->Close();
}

}  // namespace
}  // namespace corvantis::host
