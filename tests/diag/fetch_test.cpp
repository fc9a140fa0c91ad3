// FetchPeerLogs against real TLS servers on loopback: the pinned TLS client, the status
// answers and their texts, a certificate that changed and a node that is gone.
#include "diag/report.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/http_server.hpp"
#include "http/router.hpp"
#include "pairing/tls.hpp"

namespace corvantis::diag {
namespace {

using namespace std::chrono_literals;

struct Answer {
    int status = 200;
    std::string body;
    std::string location;
};

// A TLS server with a fresh host certificate whose GET /logs answers what the test sets.
class FakeHost {
public:
    FakeHost() {
        namespace asio = boost::asio;
        asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        const auto port = acceptor.local_endpoint().port();
        auto made = pairing::New(net::Endpoint{{127, 0, 0, 1}, port});
        if (!made) {
            ADD_FAILURE() << made.error().text();
            return;
        }
        invite_ = made->invite;
        auto tls = pairing::makeServerContext(made->identity);
        if (!tls) {
            ADD_FAILURE() << tls.error().text();
            return;
        }
        auto st = router_.handle("GET", "/logs", [this](const http::HttpRequest& req, http::HttpResponse& res) {
            std::lock_guard lk(mu_);
            seen_.push_back(req.target);
            authorization_ += std::string(req.headers.get("Authorization").value_or(""));
            res.status = answer_.status;
            res.body = answer_.body;
            if (!answer_.location.empty()) res.headers.set("Location", answer_.location);
        });
        EXPECT_TRUE(st);
        ctx_ = Context::withCancel(Context::background());
        server_ = std::make_unique<http::HttpServer>(io_, std::move(acceptor), *tls, router_, ctx_);
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeHost() { stop(); }
    void stop() {
        if (!server_) return;
        server_->shutdown();
        if (thread_.joinable()) thread_.join();
        server_.reset();
        ctx_->cancel();
    }
    void answer(Answer a) {
        std::lock_guard lk(mu_);
        answer_ = std::move(a);
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    std::string authorization() {
        std::lock_guard lk(mu_);
        return authorization_;
    }
    // The invite a peer is fetched with: address and pin, no token.
    [[nodiscard]] pairing::Invite peerInvite() const {
        auto inv = invite_;
        inv.token.clear();
        return inv;
    }

private:
    boost::asio::io_context io_;
    http::Router router_;
    Ctx ctx_;
    std::unique_ptr<http::HttpServer> server_;
    std::thread thread_;
    pairing::Invite invite_;
    std::mutex mu_;
    Answer answer_;
    std::vector<std::string> seen_;
    std::string authorization_;
};

TEST(FetchPeerLogsTest, AnswersAndTheirTexts) {
    FakeHost host;
    NodeReport r;
    r.device = "peer";
    r.version = "0.6.0";
    r.mode = "raw";
    r.lines = {"a", "b"};
    host.answer({200, toJson(r).dump()});
    auto got = FetchPeerLogs(Context::background(), " RAW", 0, host.peerInvite());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, r);
    ASSERT_EQ(host.seen().size(), 1u);
    EXPECT_NE(host.seen()[0].find("mode=raw"), std::string::npos) << host.seen()[0];
    EXPECT_NE(host.seen()[0].find("lines=300"), std::string::npos) << host.seen()[0];
    EXPECT_EQ(host.authorization(), "") << "no authorisation is sent";

    struct Case { Answer answer; std::string error; };
    const std::vector<Case> cases = {
        {{404, "{\"error\":\"404 page not found\"}"}, std::string(kOldPeerText)},
        {{500, "  " + std::string(600, 'x') + "  "}, "拉取日志失败 (HTTP 500): " + std::string(510, 'x')},
        {{503, "{\"error\":\"stopping\"}\n"}, "拉取日志失败 (HTTP 503): {\"error\":\"stopping\"}"},
        {{302, "", "/logs?mode=raw"}, "拉取日志失败 (HTTP 302): "},
        {{200, "not json"}, "解析日志响应失败：invalid JSON"},
        {{200, std::string(kMaxReportBody + 1, ' ')}, std::string(kReportTooLargeText)},
    };
    for (const auto& c : cases) {
        host.answer(c.answer);
        auto failed = FetchPeerLogs(Context::background(), "summary", 10, host.peerInvite());
        ASSERT_FALSE(failed) << c.answer.status;
        EXPECT_EQ(failed.error().text(), c.error) << c.answer.status;
    }
    // A body of exactly the limit is read (and here fails only as JSON).
    std::string padded = toJson(r).dump();
    padded.resize(kMaxReportBody, ' ');
    host.answer({200, padded});
    auto atLimit = FetchPeerLogs(Context::background(), "raw", 10, host.peerInvite());
    EXPECT_TRUE(atLimit) << atLimit.error().text();
}

TEST(FetchPeerLogsTest, ChangedCertificateAndStoppedNode) {
    FakeHost first;
    FakeHost second;
    // The first node's address with the second node's pin: as after a reinstall.
    auto stale = first.peerInvite();
    stale.fingerprint = second.peerInvite().fingerprint;
    auto changed = FetchPeerLogs(Context::background(), "raw", 10, stale);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), kFingerprintChangedText);
    EXPECT_TRUE(first.seen().empty()) << "nothing is asked of a node that failed the pin";

    auto gone = first.peerInvite();
    first.stop();
    auto stopped = FetchPeerLogs(Context::background(), "raw", 10, gone);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().text().starts_with("无法拉取 " + gone.address.text() + " 的日志："))
        << stopped.error().text();
}

}  // namespace
}  // namespace corvantis::diag
