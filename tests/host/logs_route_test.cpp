// GET /logs of a real host API server (TLS, pinned, no token): the node report's facts, the query
// limits, and no secret of the run in the answer.
#include "host/logs_route.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <unistd.h>

#include "base/log.hpp"
#include "diag/logs.hpp"
#include "diag/report.hpp"
#include "pairing/pinned_client.hpp"

namespace corvantis::host {
namespace {

using namespace std::chrono_literals;

class LogsRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        diag::InstallLogRing();
        diag::SetLogFile({});
        ctx = Context::withCancel(Context::background());
        std::promise<pairing::Invite> ready;
        auto readyFuture = ready.get_future();
        thread = std::thread([this, ready = std::move(ready)]() mutable {
            Options options;
            options.Listen = net::Endpoint{{127, 0, 0, 1}, 0};
            options.deviceName = "书房 PC";
            options.display = [] { return std::string("1280x720 monitors=1 desktop=:5"); };
            options.peers = [] {
                return std::vector<diag::PeerInfo>{{"a1", "客厅", "10.77.0.12:4000", std::string(64, 'a'), ""},
                                                   {"b2", "卧室", "10.77.0.13:4001", "", "02:00:00:00:00:02"}};
            };
            result = serve(ctx, nullptr, nullptr,
                           [&ready](const std::shared_ptr<Host>&, const pairing::Invite& inv) { ready.set_value(inv); },
                           options);
        });
        ASSERT_EQ(readyFuture.wait_for(20s), std::future_status::ready);
        invite = readyFuture.get();
    }
    void TearDown() override {
        ctx->cancel();
        if (thread.joinable()) thread.join();
        EXPECT_TRUE(result) << result.error().text();
    }

    Result<pairing::HttpResponse> get(const std::string& target) {
        auto tokenless = invite;
        tokenless.token.clear();
        pairing::PinnedClient client(tokenless, 5s);
        pairing::HttpRequest req;
        req.target = target;
        return client.Do(Context::withTimeout(Context::background(), 10s), req);
    }

    Ctx ctx;
    std::thread thread;
    Status result;
    pairing::Invite invite;
};

TEST_F(LogsRouteTest, TheNodeReportWithoutAnySecret) {
    log::info("[viewer] pasted {} for the session", invite.String());
    log::info("[host] Authorization: Bearer {}", invite.token);
    auto tokenless = invite;
    tokenless.token.clear();
    auto report = diag::FetchPeerLogs(Context::background(), "raw", 50, tokenless);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->device, "书房 PC");
    EXPECT_EQ(report->address, invite.address.text());
    EXPECT_EQ(report->state, "waiting");
    EXPECT_TRUE(report->activePeer.empty());
    EXPECT_FALSE(report->link.empty());
    EXPECT_EQ(report->display, "1280x720 monitors=1 desktop=:5");
    ASSERT_EQ(report->peers.size(), 2u);
    EXPECT_EQ(report->peers[1].mac, "02:00:00:00:00:02");
    EXPECT_EQ(report->mode, "raw");
    EXPECT_EQ(report->pid, ::getpid());
    EXPECT_FALSE(report->local);
    ASSERT_FALSE(report->lines.empty());

    auto raw = get("/logs?mode=raw&lines=50");
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(raw->status, 200);
    EXPECT_EQ(raw->body.find(invite.token), std::string::npos) << "the token reached the report";
    EXPECT_NE(raw->body.find("corvantis://[REDACTED]"), std::string::npos);
    EXPECT_NE(raw->body.find("Bearer [REDACTED]"), std::string::npos);
}

TEST_F(LogsRouteTest, LineLimitsOfTheQuery) {
    for (int i = 0; i < 2100; ++i) log::info("[diag-test] filler {}", i);
    struct Case { std::string query; std::size_t want; };
    for (const auto& c : std::vector<Case>{{"mode=raw&lines=abc", 300}, {"mode=raw&lines=0", 300},
                                           {"mode=raw&lines=5000", 2000}, {"mode=raw&lines=7&lines=9", 7},
                                           {"mode=summary&lines=30", 30}}) {
        auto res = get("/logs?" + c.query);
        ASSERT_TRUE(res) << res.error().text();
        ASSERT_EQ(res->status, 200) << res->body;
        auto report = diag::parseNodeReport(res->body);
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_EQ(report->lines.size(), c.want) << c.query;
        EXPECT_GE(report->totalLines, 2100) << c.query;
    }
    auto bare = get("/logs");
    ASSERT_TRUE(bare) << bare.error().text();
    auto report = diag::parseNodeReport(bare->body);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mode, "summary");
    EXPECT_EQ(report->lines.size(), 300u);
}

}  // namespace
}  // namespace corvantis::host
