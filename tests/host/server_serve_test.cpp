// serve end to end on 127.0.0.1: the run's invite, its pinned client, stopping, draining, and a
// new run's new port and token.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "host/server.hpp"
#include "http/test_client.hpp"
#include "pairing/pinned_client.hpp"
#include "rtc/peer_connection.hpp"

using namespace corvantis;
using namespace corvantis::host;
using namespace corvantis::http;
using namespace std::chrono_literals;
using servertest::TestClient;
namespace asio = boost::asio;

namespace {

const net::Ipv4 kLoopback{127, 0, 0, 1};

Options loopbackOptions(std::uint16_t port = 0) {
    Options o;
    o.Listen = net::Endpoint{kLoopback, port};
    o.Encoder = "auto";
    return o;
}

// A route that answers 204 to the run's invite token and 401 to anything else, the way the
// session routes admit by the invite.
ServeHooks probeHooks() {
    ServeHooks hooks;
    hooks.routes = [](Router& router, const std::shared_ptr<Host>& host) {
        std::weak_ptr<Host> weak = host;
        return addRoute(router, "GET", "/probe", [weak](const HttpRequest& req, const net::Ipv4&, HttpResponse& res) {
            auto h = weak.lock();
            if (h && inviteAdmits(*h, req)) {
                res.status = 204;
            } else {
                res = errorResponse(401, "配对授权已失效，请重新请求连接或复制配对链接");
            }
        });
    };
    return hooks;
}

// One serve call on its own thread.
class ServeRun {
public:
    explicit ServeRun(Options options = loopbackOptions(), ServeHooks hooks = probeHooks(),
                      std::function<void(const std::shared_ptr<Host>&)> onReadyExtra = {}) {
        thread_ = std::thread([this, options, hooks, onReadyExtra] {
            auto status = serve(
                ctx, nullptr, nullptr,
                [&](const std::shared_ptr<Host>& h, const pairing::Invite& invite) {
                    if (onReadyExtra) onReadyExtra(h);
                    readyCalls++;
                    ready_.set_value({h, invite});
                },
                options, hooks);
            if (readyCalls == 0) ready_.set_value({nullptr, {}});
            result_.set_value(status);
        });
    }
    ~ServeRun() {
        ctx->cancel();
        thread_.join();
    }

    // The host record and invite once ready; false when serve ended without getting ready.
    bool waitReady() {
        auto f = ready_.get_future();
        if (f.wait_for(10s) != std::future_status::ready) return false;
        std::tie(host, invite) = f.get();
        return host != nullptr;
    }
    std::optional<Status> waitResult(std::chrono::milliseconds d) {
        if (resultFuture_.wait_for(d) != std::future_status::ready) return std::nullopt;
        return resultFuture_.get();
    }

    Ctx ctx = Context::withCancel(Context::background());
    std::shared_ptr<Host> host;
    pairing::Invite invite;
    std::atomic<int> readyCalls{0};

private:
    std::promise<std::pair<std::shared_ptr<Host>, pairing::Invite>> ready_;
    std::promise<Status> result_;
    std::shared_future<Status> resultFuture_ = result_.get_future().share();
    std::thread thread_;
};

Result<pairing::HttpResponse> probe(const pairing::Invite& invite, std::optional<std::string> authorization) {
    pairing::PinnedClient client(invite, 5s);
    pairing::HttpRequest req;
    req.method = "GET";
    req.target = "/probe";
    if (authorization) req.header("Authorization", *authorization);
    return client.Do(Context::withTimeout(Context::background(), 10s), req);
}

bool udpPortTaken(std::uint16_t port) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::v4());
    boost::system::error_code ec;
    s.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    return ec == asio::error::address_in_use;
}

}  // namespace

TEST(Serve, RefusesListenAddressesOutsideTheLan) {
    for (net::Ipv4 ip : {net::Ipv4{8, 8, 8, 8}, net::Ipv4{0, 0, 0, 0}, net::Ipv4{100, 64, 0, 1},
                             net::Ipv4{224, 0, 0, 1}, net::Ipv4{255, 255, 255, 255}}) {
        Options o;
        o.Listen = net::Endpoint{ip, 0};
        bool ready = false;
        auto s = serve(Context::background(), nullptr, nullptr, [&](auto&, auto&) { ready = true; }, o);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().text(), "只能监听具体的局域网 IPv4 地址");
        EXPECT_FALSE(ready);
    }
}

TEST(Serve, ReadyInviteReachesTheServerThroughItsPin) {
    ServeRun run;
    ASSERT_TRUE(run.waitReady());
    const auto port = run.invite.address.port;
    EXPECT_NE(port, 0);
    EXPECT_EQ(run.invite.address, (net::Endpoint{kLoopback, port}));
    EXPECT_EQ(run.host->invite, run.invite);
    EXPECT_EQ(run.host->listen, run.invite.address);
    EXPECT_EQ(run.host->link, "unknown");
    EXPECT_FALSE(run.host->stopping());
    // The UDP half is bound on the same port and serves the run's WebRTC stack.
    ASSERT_NE(run.host->api, nullptr);
    EXPECT_EQ(run.host->api->address(), kLoopback);
    EXPECT_EQ(run.host->api->port(), port);
    EXPECT_TRUE(udpPortTaken(port));

    auto ok = probe(run.invite, "Bearer " + run.invite.token);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_EQ(ok->status, 204);

    auto bare = probe(run.invite, run.invite.token);  // the token alone is the bearer too
    ASSERT_TRUE(bare.ok()) << bare.error().text();
    EXPECT_EQ(bare->status, 204);

    for (auto wrong : {std::optional<std::string>{}, std::optional<std::string>{"bearer " + run.invite.token},
                       std::optional<std::string>{"Bearer nope"}}) {
        auto r = probe(run.invite, wrong);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r->header("Cache-Control"), "no-store");
    }

    pairing::PinnedClient client(run.invite, 5s);
    pairing::HttpRequest get;
    get.target = "/connect";
    auto missing = client.Do(Context::background(), get);
    ASSERT_TRUE(missing.ok()) << missing.error().text();
    EXPECT_EQ(missing->status, 405);  // /connect takes POST only

    run.ctx->cancel();
    auto result = run.waitResult(10s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok()) << result->error().text();
    EXPECT_EQ(run.readyCalls, 1);
}

TEST(Serve, OnlyTls13) {
    ServeRun run;
    ASSERT_TRUE(run.waitReady());
    EXPECT_FALSE(TestClient::connect(run.invite.address.port, {TLS1_2_VERSION, TLS1_2_VERSION}).ok());
    EXPECT_TRUE(TestClient::connect(run.invite.address.port, {TLS1_3_VERSION, 0}).ok());
}

TEST(Serve, StopsPromptlyWithAnIdleKeptAliveConnection) {
    ServeRun run;
    ASSERT_TRUE(run.waitReady());
    auto c = TestClient::connect(run.invite.address.port);
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto r = (*c)->request("GET", "/probe", {}, "Authorization: Bearer " + run.invite.token + "\r\n");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->keepAlive);

    run.ctx->cancel();
    // The graceful shutdown closes an idle connection at once; its bound is 3 s.
    auto result = run.waitResult(3500ms);
    ASSERT_TRUE(result.has_value()) << "serve did not return within the shutdown bound";
    EXPECT_TRUE(result->ok());
    EXPECT_TRUE((*c)->waitClosed(1s));
    EXPECT_TRUE(run.host->stopping());
}

TEST(Serve, StopEndsRequestsThatWaitOnTheirContext) {
    std::atomic<bool> sawStop{false};
    ServeHooks hooks;
    hooks.routes = [&](Router& router, const std::shared_ptr<Host>&) {
        return addRoute(router, "POST", "/wait", [&](const HttpRequest& req, const net::Ipv4&, HttpResponse& res) {
            sawStop = req.ctx->waitFor(30s);
            res = errorResponse(503, "被控端正在停止，请重新开启后连接");
        });
    };
    ServeRun run(loopbackOptions(), hooks);
    ASSERT_TRUE(run.waitReady());
    auto c = TestClient::connect(run.invite.address.port);
    ASSERT_TRUE(c.ok()) << c.error().text();
    ASSERT_TRUE((*c)->send("POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n").ok());
    std::this_thread::sleep_for(200ms);
    run.ctx->cancel();
    auto r = (*c)->read();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 503);
    EXPECT_FALSE(r->keepAlive);
    EXPECT_TRUE(sawStop);
    auto result = run.waitResult(10s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok());
}

TEST(Serve, WaitsForTheActiveSessionToEnd) {
    std::atomic<bool> sessionEnded{false};
    std::thread session;
    ServeRun run(loopbackOptions(), probeHooks(), [&](const std::shared_ptr<Host>& host) {
        // A session admitted during the run: it ends (teardown) some time after the server's
        // context does.
        host->sessions.add();
        session = std::thread([host, &sessionEnded] {
            host->ctx->wait();
            std::this_thread::sleep_for(500ms);
            sessionEnded = true;
            host->sessions.done();
        });
    });
    ASSERT_TRUE(run.waitReady());
    run.ctx->cancel();
    auto result = run.waitResult(10s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(sessionEnded) << "serve returned before the session had ended";
    session.join();
}

TEST(Serve, NewRunHasNewPortAndToken) {
    pairing::Invite first;
    {
        ServeRun run;
        ASSERT_TRUE(run.waitReady());
        first = run.invite;
        auto r = probe(first, "Bearer " + first.token);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->status, 204);
        run.ctx->cancel();
        ASSERT_TRUE(run.waitResult(10s).has_value());
    }
    ServeRun second;
    ASSERT_TRUE(second.waitReady());
    EXPECT_NE(second.invite.address.port, first.address.port);
    EXPECT_NE(second.invite.token, first.token);
    EXPECT_NE(second.invite.fingerprint, first.fingerprint);

    // The old token presented to the new run is refused.
    auto oldToken = probe(second.invite, "Bearer " + first.token);
    ASSERT_TRUE(oldToken.ok()) << oldToken.error().text();
    EXPECT_EQ(oldToken->status, 401);
    // The old link leads nowhere.
    EXPECT_FALSE(probe(first, "Bearer " + first.token).ok());
    // The new one works.
    auto fresh = probe(second.invite, "Bearer " + second.invite.token);
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    EXPECT_EQ(fresh->status, 204);
}

TEST(Serve, RetriesOnATakenUdpPort) {
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> held;
    std::vector<std::uint16_t> tried;
    ServeHooks hooks = probeHooks();
    hooks.tcpBound = [&](std::uint16_t port) {
        tried.push_back(port);
        if (tried.size() == 1) {
            held.push_back(std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::v4()));
            held.back()->bind({asio::ip::make_address_v4("127.0.0.1"), port});
        }
    };
    ServeRun run(loopbackOptions(), hooks);
    ASSERT_TRUE(run.waitReady());
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_EQ(run.invite.address.port, tried[1]);
    auto r = probe(run.invite, "Bearer " + run.invite.token);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 204);
}

TEST(Serve, FixedPortWithUdpTakenFailsWithoutGettingReady) {
    asio::io_context io;
    asio::ip::udp::socket holder(io, asio::ip::udp::v4());
    holder.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto port = holder.local_endpoint().port();
    ServeRun run(loopbackOptions(port));
    EXPECT_FALSE(run.waitReady());
    auto result = run.waitResult(10s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().text().rfind("无法在同一端口监听 UDP：", 0), 0u) << result->error().text();
}
