#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "update/distribution_test.hpp"
#include "update/updater.hpp"

namespace corvantis::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "desktop-key-for-the-test";

class Updater : public DistributionTest {
protected:
    void SetUp() override {
        DistributionTest::SetUp();
        fake = readAll(FAKE_INSTALLER_PATH);
        ASSERT_FALSE(fake.empty());
        started = cache / "installer-started.txt";
        ::setenv("CORVANTIS_TEST_INSTALLER_OUT", started.c_str(), 1);
    }
    void TearDown() override {
        if (updater) updater->close();
        ::unsetenv("CORVANTIS_TEST_INSTALLER_OUT");
    }

    void startUpdater(bool withClient = true, std::chrono::milliseconds firstCheck = 1ms) {
        DesktopUpdater::Options o;
        o.currentVersion = "0.6.0";
        if (withClient) o.client = makeClient();
        o.desktopKey = std::string(kKey);
        o.hooks.notifyUpdating = [this](const std::string& version) {
            std::lock_guard lk(mu);
            notified.push_back(version);
        };
        o.hooks.quitApp = [this] { ++quits; };
        o.timing.firstCheck = firstCheck;
        o.timing.userInstallDelay = 1ms;
        o.timing.autoInstallDelay = 1ms;
        o.timing.notifyPause = 1ms;
        o.stagingRoot = root();
        updater = DesktopUpdater::start(Context::background(), std::move(o));
    }

    // Polls the status until `want` holds (or 30 s pass: then the test fails with the last status).
    UpdateStatus waitFor(const std::function<bool(const UpdateStatus&)>& want) {
        UpdateStatus s;
        for (int i = 0; i < 3000; ++i) {
            s = updater->status();
            if (want(s)) return s;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "status stayed " << signaling::dumpJSON(jsonEncode(s));
        return s;
    }
    UpdateStatus waitForState(std::string_view state) {
        return waitFor([state](const UpdateStatus& s) { return s.state == state; });
    }
    // The installer is started and the app asked to quit (it writes its report a moment later).
    void waitForInstaller() {
        for (int i = 0; i < 3000 && (!fs::exists(started) || quits == 0); ++i) std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> stageDirs() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root(), ec)) out.push_back(e.path().string());
        return out;
    }

    std::string fake;
    fs::path started;
    std::shared_ptr<DesktopUpdater> updater;
    std::mutex mu;
    std::vector<std::string> notified;
    std::atomic<int> quits{0};
};

TEST(UpdateStatusJson, WritesMembersInOrderAndLeavesEmptyOnesOut) {
    UpdateStatus s{"ready", "0.6.0", "0.7.0", "说明", "", 10, 20, true, false};
    EXPECT_EQ(signaling::dumpJSON(jsonEncode(s)),
              R"({"state":"ready","currentVersion":"0.6.0","version":"0.7.0","notes":"说明","receivedBytes":10,)"
              R"("totalBytes":20,"canReveal":true})");
    UpdateStatus back;
    ASSERT_TRUE(jsonDecode(jsonEncode(s), back).ok());
    EXPECT_EQ(back, s);
    UpdateStatus bare{"idle", "0.6.0"};
    EXPECT_EQ(signaling::dumpJSON(jsonEncode(bare)),
              R"({"state":"idle","currentVersion":"0.6.0","receivedBytes":0,"totalBytes":0})");
    EXPECT_FALSE(jsonDecode(signaling::Json::parse(R"({"state":"idle","extra":1})"), back).ok());
}

TEST_F(Updater, ANewerReleaseIsCheckedDownloadedAndReadyWithoutAClick) {
    publish("0.7.0", fake);
    server->put(kManifestPath, {200, {}, signer.envelope(manifestText(
                                             "0.7.0", server->origin() + "/tavimor/downloads/Tavimor-0.7.0.run",
                                             sha256Hex(fake), static_cast<std::int64_t>(fake.size()),
                                             R"(,"notes":" 更快的画面 ")"))});
    startUpdater();
    auto s = waitForState("ready");
    EXPECT_EQ(s.version, "0.7.0");
    EXPECT_EQ(s.notes, "更快的画面");
    EXPECT_EQ(s.receivedBytes, static_cast<std::int64_t>(fake.size()));
    EXPECT_EQ(s.totalBytes, static_cast<std::int64_t>(fake.size()));
    EXPECT_TRUE(s.canReveal);
    EXPECT_FALSE(s.autoInstall);
    EXPECT_EQ(stageDirs().size(), 1U);
    EXPECT_FALSE(fs::exists(started)) << "nothing is installed without being asked";

    // The user installs: the viewer is told, the installer starts silently in its stage, the app quits.
    auto r = updater->action("install", kKey);
    ASSERT_TRUE(r.error.ok());
    EXPECT_EQ(r.status.state, "installing");
    waitForInstaller();
    auto lines = readAll(started);
    std::string want = stageDirs().at(0) + "\n";
    for (const auto& a : kInstallerArgs) want += a + "\n";
    EXPECT_EQ(lines, want);
    EXPECT_EQ(quits, 1);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(notified, std::vector<std::string>{"0.7.0"});
    }
    updater->close();
    EXPECT_EQ(stageDirs().size(), 1U) << "the stage the installer runs from is not deleted";
}

TEST_F(Updater, AStalledDownloadEndsAvailableAndARetryFinishesIt) {
    auto path = publish("0.7.0", fake);
    server->put(path, {200, {}, fake, true, 100, true});
    startUpdater();
    auto s = waitFor([](const UpdateStatus& st) { return st.state == "available" && !st.message.empty(); });
    EXPECT_EQ(s.message, "下载长时间没有收到数据，请检查网络后重试。");
    EXPECT_TRUE(stageDirs().empty());

    publish("0.7.0", fake);
    auto r = updater->action("install", kKey);
    ASSERT_TRUE(r.error.ok());
    EXPECT_EQ(r.status.state, "connecting");
    EXPECT_TRUE(r.status.message.empty());
    waitForState("ready");
}

TEST_F(Updater, AFailedCheckAndAWrongDigestEndWithTheirMessages) {
    server->put(kManifestPath, {500, {}, "down"});
    startUpdater();
    auto s = waitForState("error");
    EXPECT_EQ(s.message, "暂时无法检查更新：update server returned HTTP 500");

    publish("0.7.0", fake, sha256Hex("other"));
    ASSERT_TRUE(updater->action("check", kKey).error.ok());
    s = waitFor([](const UpdateStatus& st) { return st.state == "available" && !st.message.empty(); });
    EXPECT_EQ(s.message, "更新下载失败：update executable SHA-256 does not match the signed manifest");
    EXPECT_TRUE(stageDirs().empty());
}

TEST_F(Updater, AutoInstallChecksAndInstallsOrClearsItselfWhenCurrent) {
    publish("0.6.0", fake);
    startUpdater();
    waitForState("current");

    // Nothing newer: the flag does not stay.
    auto r = updater->action("auto-install", kKey);
    ASSERT_TRUE(r.error.ok());
    EXPECT_EQ(r.status.state, "checking");
    EXPECT_TRUE(r.status.autoInstall);
    auto s = waitForState("current");
    EXPECT_FALSE(s.autoInstall);

    // Something newer: downloaded and installed without another action.
    publish("0.7.0", fake);
    ASSERT_TRUE(updater->action("auto-install", kKey).error.ok());
    waitForInstaller();
    EXPECT_TRUE(fs::exists(started));
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(updater->status().state, "installing");
}

TEST_F(Updater, PageOperationsAreCheckedAndOnlyDoWhatTheStateAllows) {
    // The manifest never answers: the check stays in "checking".
    server->put(kManifestPath, {200, {}, "{", true, 0, true});
    startUpdater();
    waitForState("checking");
    auto r = updater->action("install", kKey);
    ASSERT_TRUE(r.error.ok());
    EXPECT_EQ(r.status.state, "checking");

    r = updater->action("status", "wrong key");
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.error().text(), "请在当前雾梭窗口检查更新");
    EXPECT_EQ(r.status, UpdateStatus{});
    r = updater->action("status", "");
    EXPECT_EQ(r.error.error().text(), "请在当前雾梭窗口检查更新");
    r = updater->action("format-disk", kKey);
    EXPECT_EQ(r.error.error().text(), "更新操作无效");
    EXPECT_EQ(r.status, UpdateStatus{});
    r = updater->action("reveal", kKey);
    EXPECT_EQ(r.error.error().text(), "尚未下载安装包");
    EXPECT_EQ(r.status.state, "checking");
    r = updater->action("open-downloads", kKey);
    EXPECT_EQ(r.error.error().text(), "无法打开下载页面：no download page");

    updater->close();
    r = updater->action("status", kKey);
    EXPECT_EQ(r.error.error().text(), "雾梭正在关闭");
    EXPECT_EQ(updater->TriggerRemoteUpdate(true).error.error().text(), "雾梭正在关闭");
}

TEST_F(Updater, AnInstallerThatFailsToStartLeavesReadyWithAHint) {
    publish("0.7.0", fake);
    startUpdater();
    waitForState("ready");
    auto dir = stageDirs().at(0);
    ASSERT_TRUE(test::writeFile(fs::path(dir) / "Tavimor-0.7.0.run", fake + "tampered"));
    ASSERT_TRUE(updater->action("install", kKey).error.ok());
    auto s = waitFor([](const UpdateStatus& st) { return st.state == "ready" && !st.message.empty(); });
    EXPECT_EQ(s.message, "update executable length does not match the signed manifest。你也可以打开安装包目录手动双击安装。");
    EXPECT_TRUE(s.canReveal);
    EXPECT_FALSE(fs::exists(started));
    EXPECT_EQ(quits, 0);

    // Closing deletes a stage whose installer never ran.
    updater->close();
    EXPECT_TRUE(stageDirs().empty());
}

TEST_F(Updater, RemoteTriggersFollowTheState) {
    publish("0.7.0", fake);
    startUpdater(true, std::chrono::hours(1));
    auto r = updater->TriggerRemoteUpdate(false);
    ASSERT_TRUE(r.error.ok());
    EXPECT_EQ(r.status.state, "checking");
    EXPECT_FALSE(r.status.autoInstall);
    waitForState("ready");
    EXPECT_FALSE(fs::exists(started)) << "install false only downloads";

    r = updater->TriggerRemoteUpdate(true);
    EXPECT_EQ(r.status.state, "installing");
    EXPECT_TRUE(r.status.autoInstall);
    waitForInstaller();
    EXPECT_TRUE(fs::exists(started));
}

TEST_F(Updater, WithoutAClientItStaysUnconfigured) {
    startUpdater(false);
    auto r = updater->TriggerRemoteUpdate(true);
    ASSERT_TRUE(r.error.ok());
    EXPECT_EQ(r.status, (UpdateStatus{"unconfigured", "0.6.0"}));
    r = updater->action("auto-install", kKey);
    EXPECT_EQ(r.status, (UpdateStatus{"unconfigured", "0.6.0"}));
    r = updater->action("check", kKey);
    EXPECT_EQ(r.status.state, "unconfigured");
    EXPECT_EQ(server->hits(kManifestPath), 0);
}

}  // namespace
}  // namespace corvantis::update
