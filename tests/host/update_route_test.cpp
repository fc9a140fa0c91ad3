// GET /update and POST /update of a real host API server (TLS, pinned, no token), with a real
// updater whose distribution host is a local HTTPS server and whose installer is a stand-in.
#include "host/update_route.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pairing/pinned_client.hpp"
#include "signaling/signaling.hpp"
#include "update/distribution_test.hpp"

namespace corvantis::host {
namespace {

using namespace std::chrono_literals;

class UpdateRouteTest : public update::DistributionTest {
protected:
    void SetUp() override {
        DistributionTest::SetUp();
        started = cache / "installer-started.txt";
        ::setenv("CORVANTIS_TEST_INSTALLER_OUT", started.c_str(), 1);
        ctx = Context::withCancel(Context::background());
        std::promise<pairing::Invite> ready;
        auto readyFuture = ready.get_future();
        thread = std::thread([this, ready = std::move(ready)]() mutable {
            Options options;
            options.Listen = net::Endpoint{{127, 0, 0, 1}, 0};
            options.version = "0.6.0";
            options.updater = [this] {
                std::lock_guard lk(mu);
                return updater;
            };
            result = serve(ctx, nullptr, nullptr,
                           [&ready](const std::shared_ptr<Host>&, const pairing::Invite& inv) { ready.set_value(inv); },
                           options);
        });
        ASSERT_EQ(readyFuture.wait_for(20s), std::future_status::ready);
        invite = readyFuture.get();
        invite.token.clear();  // these routes take no token
    }
    void TearDown() override {
        ctx->cancel();
        if (thread.joinable()) thread.join();
        EXPECT_TRUE(result) << result.error().text();
        if (updater) updater->close();
        ::unsetenv("CORVANTIS_TEST_INSTALLER_OUT");
    }

    void registerUpdater() {
        update::DesktopUpdater::Options o;
        o.currentVersion = "0.6.0";
        o.client = makeClient();
        o.desktopKey = "k";
        o.hooks.quitApp = [this] { ++quits; };
        o.timing.firstCheck = std::chrono::hours(1);  // only the routes move it
        o.timing.autoInstallDelay = 1ms;
        o.timing.notifyPause = 1ms;
        o.stagingRoot = root();
        std::lock_guard lk(mu);
        updater = update::DesktopUpdater::start(Context::background(), std::move(o));
    }

    Result<pairing::HttpResponse> call(const std::string& method, std::optional<std::string> body = {},
                                       std::string contentType = "application/json") {
        pairing::PinnedClient client(invite, 5s);
        pairing::HttpRequest req;
        req.method = method;
        req.target = "/update";
        if (body) {
            req.body = *body;
            if (!contentType.empty()) req.header("Content-Type", contentType);
        }
        return client.Do(Context::withTimeout(Context::background(), 10s), req);
    }
    update::UpdateStatus statusOf(const pairing::HttpResponse& res) {
        update::UpdateStatus s;
        auto json = signaling::parseJSON(res.body);
        EXPECT_TRUE(json.ok()) << res.body;
        if (json) {
            EXPECT_TRUE(update::jsonDecode(*json, s).ok()) << res.body;
        }
        return s;
    }
    update::UpdateStatus waitForState(std::string_view state) {
        update::UpdateStatus s;
        for (int i = 0; i < 3000; ++i) {
            auto res = call("GET");
            if (res && res->status == 200) s = statusOf(*res);
            if (s.state == state) return s;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "state stayed " << s.state << " " << s.message;
        return s;
    }

    Ctx ctx;
    std::thread thread;
    Status result;
    pairing::Invite invite;
    std::mutex mu;
    std::shared_ptr<update::DesktopUpdater> updater;
    std::atomic<int> quits{0};
    std::filesystem::path started;
};

TEST_F(UpdateRouteTest, ANodeWithoutAnUpdaterSaysSo) {
    auto want = statusWithoutUpdater("0.6.0");
    EXPECT_EQ(want.message, "当前设备不支持自动更新（开发构建或非 Windows 桌面端）");
    for (const auto& method : {"GET", "POST"}) {
        auto res = call(method, std::string(method) == "POST" ? std::optional<std::string>(R"({"install":true})")
                                                              : std::nullopt);
        ASSERT_TRUE(res) << res.error().text();
        EXPECT_EQ(res->status, 200) << method;
        EXPECT_EQ(res->header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(statusOf(*res), want) << method;
    }
}

TEST_F(UpdateRouteTest, APeerTriggersACheckThenTheInstall) {
    publish("0.7.0", update::readAll(FAKE_INSTALLER_PATH));
    registerUpdater();
    auto res = call("GET");
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(statusOf(*res).state, "idle");

    // No body, or one that cannot be read, counts as install false: a check and a download, no install.
    const std::pair<std::optional<std::string>, std::string> loose[] = {
        {std::nullopt, ""}, {R"({"install":true)", "application/json"}, {R"({"install":true})", "text/plain"}};
    for (const auto& [body, type] : loose) {
        res = call("POST", body, type);
        ASSERT_TRUE(res) << res.error().text();
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_FALSE(statusOf(*res).autoInstall) << res->body;
    }
    waitForState("ready");
    EXPECT_FALSE(std::filesystem::exists(started));

    res = call("POST", R"({"install":true})");
    ASSERT_TRUE(res) << res.error().text();
    ASSERT_EQ(res->status, 200);
    auto s = statusOf(*res);
    EXPECT_EQ(s.state, "installing");
    EXPECT_TRUE(s.autoInstall);
    for (int i = 0; i < 3000 && (quits == 0 || !std::filesystem::exists(started)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(std::filesystem::exists(started));
}

TEST_F(UpdateRouteTest, ATriggerOnAClosingUpdaterIsAConflict) {
    registerUpdater();
    updater->close();
    auto res = call("POST", R"({"install":false})");
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(res->body, "{\"error\":\"雾梭正在关闭\"}\n");
}

}  // namespace
}  // namespace corvantis::host
