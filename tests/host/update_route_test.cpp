// GET /update and POST /update of a real host API server (TLS, pinned, no token), with a real
// updater whose distribution host is a local HTTPS server and whose installer is a stand-in.
#include "host/update_route.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "host/update_peers.hpp"
#include "pairing/pinned_client.hpp"
#include "pairing/tls.hpp"
#include "pairing/tls_test_server.hpp"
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

// A peer that speaks TLS with its own pinned identity and answers every request the same way.
struct FakePeer {
    pairing::NewInvite made;
    std::unique_ptr<testing::TlsTestServer> server;

    FakePeer(int status, std::string body) {
        auto m = pairing::New(net::Endpoint{{127, 0, 0, 1}, 0});
        EXPECT_TRUE(m.ok());
        made = std::move(*m);
        auto tls = pairing::makeServerContext(made.identity);
        EXPECT_TRUE(tls.ok());
        server = std::make_unique<testing::TlsTestServer>(*tls, [status, body](const testing::TlsTestServer::Request&) {
            testing::TlsTestServer::Response res{static_cast<boost::beast::http::status>(status), 11};
            res.body() = body;
            return std::optional(res);
        });
    }
    [[nodiscard]] diag::PeerInfo info(std::string id, std::string name) const {
        return {std::move(id), std::move(name), "127.0.0.1:" + std::to_string(server->port()),
                hexEncode(made.invite.fingerprint), ""};
    }
};

TEST_F(UpdateRouteTest, PeersAreAskedAtOnceAndEachFailureIsItsOwnRow) {
    publish("0.7.0", update::readAll(FAKE_INSTALLER_PATH));
    registerUpdater();
    FakePeer old(404, "404 page not found");
    FakePeer failing(500, R"({"error":"磁盘已满"})");
    FakePeer garbled(200, "{\"state\":");
    FakePeer plain(502, "  bad gateway \n");
    FakePeer stranger(200, "{}");
    // A closed port: a peer that has left.
    FakePeer gone(200, "{}");
    auto goneInfo = gone.info("g", "E 已离开");
    // The right address with another certificate: a peer that reinstalled.
    auto renewed = stranger.info("r", "F 已重装");
    renewed.fingerprint = hexEncode(old.made.invite.fingerprint);

    const std::vector<diag::PeerInfo> peers = {
        {"a", "A 本机服务", invite.address.text(), hexEncode(invite.fingerprint), ""},
        old.info("b", "B 旧版本"),
        failing.info("c", "C 出错"),
        garbled.info("d", "D 乱码"),
        plain.info("d2", "D 乱码"),
        goneInfo,
        renewed,
        {"x", "G 无指纹", "127.0.0.1:1", "", ""},
    };
    gone.server.reset();

    auto rows = syncPeerUpdates(Context::background(), {}, "POST", false, peers);
    ASSERT_EQ(rows.size(), peers.size());
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    ASSERT_EQ(rows[3].name, rows[4].name);
    EXPECT_LT(rows[3].address, rows[4].address) << "same name: ordered by address";

    auto row = [&](std::string_view id) {
        return *std::find_if(rows.begin(), rows.end(), [id](const PeerUpdateResult& r) { return r.id == id; });
    };
    ASSERT_TRUE(row("a").status) << row("a").error;
    EXPECT_EQ(row("a").status->state, "checking") << "the trigger reached the updater";
    EXPECT_TRUE(row("a").error.empty());
    EXPECT_EQ(row("b").error, kPeerTooOldText);
    EXPECT_FALSE(row("b").status);
    EXPECT_EQ(row("c").error, "磁盘已满");
    EXPECT_TRUE(row("d").error.starts_with("解析更新状态失败：")) << row("d").error;
    EXPECT_EQ(row("d2").error, "同步更新请求失败 (HTTP 502): bad gateway");
    EXPECT_TRUE(row("g").error.starts_with("无法连接该设备：")) << row("g").error;
    EXPECT_EQ(row("r").error, kPeerRestartingText);
    EXPECT_EQ(row("x").error, "invalid peer TLS fingerprint");

    // Only the targets are asked; GET only reads.
    rows = syncPeerUpdates(Context::background(), {"a", "nobody"}, "GET", true, peers);
    ASSERT_EQ(rows.size(), 1U);
    ASSERT_TRUE(rows[0].status);
    EXPECT_FALSE(rows[0].status->autoInstall);
    EXPECT_EQ(signaling::dumpJSON(jsonEncode(PeerUpdateResult{"b", "B", "10.77.0.2:1", std::nullopt, "x"})),
              R"({"id":"b","name":"B","address":"10.77.0.2:1","error":"x"})");
}

}  // namespace
}  // namespace corvantis::host
