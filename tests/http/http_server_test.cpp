// The HTTPS loop over real TLS on 127.0.0.1, with the host's certificate and a router the tests
// fill. Limits are shortened where a test is about a time-out.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "http/http_server.hpp"
#include "http/test_client.hpp"
#include "pairing/tls.hpp"

using namespace corvantis;
using namespace corvantis::http;
using namespace std::chrono_literals;
using servertest::TestClient;
namespace asio = boost::asio;

namespace {

std::string errorText(const std::string& body) { return nlohmann::json::parse(body).at("error").get<std::string>(); }

// A one-shot gate a handler can wait on.
class Gate {
public:
    void open() {
        {
            std::lock_guard lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool waitFor(std::chrono::milliseconds d) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, d, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.handle("GET", "/hello", [](const HttpRequest& req, HttpResponse& res) {
                              res.headers.set("Content-Type", "text/plain");
                              res.body = "hello " + req.method;
                          }).ok());
        ASSERT_TRUE(router.handle("POST", "/echo", [](const HttpRequest& req, HttpResponse& res) {
                              res.body = std::to_string(req.body.size()) + ":" + req.query;
                          }).ok());
        ASSERT_TRUE(router.handle("POST", "/big", [](const HttpRequest& req, HttpResponse& res) {
                              res.body = std::to_string(req.body.size());
                          }, RouteOptions{1 << 20}).ok());
        ASSERT_TRUE(router.handle("POST", "/empty", [](const HttpRequest&, HttpResponse& res) {
                              res.status = 204;
                          }).ok());
        ASSERT_TRUE(router.handle("GET", "/throw", [](const HttpRequest&, HttpResponse&) {
                              throw std::runtime_error("boom");
                          }).ok());
    }

    void start(HttpLimits limits = {}) {
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        port = acceptor.local_endpoint().port();
        auto made = pairing::New(net::Endpoint{{127, 0, 0, 1}, port});
        ASSERT_TRUE(made.ok()) << made.error().text();
        auto tls = pairing::makeServerContext(made->identity);
        ASSERT_TRUE(tls.ok()) << tls.error().text();
        server = std::make_unique<HttpServer>(io, std::move(acceptor), *tls, router, root, limits);
        server->start();
        runner = std::thread([this] {
            io.run();
            ended.set_value();
        });
    }

    std::unique_ptr<TestClient> client() {
        auto c = TestClient::connect(port);
        EXPECT_TRUE(c.ok()) << c.error().text();
        return c.ok() ? std::move(*c) : nullptr;
    }

    // Stops the server and reports whether its loop ended within `bound`.
    bool stopWithin(std::chrono::milliseconds bound) {
        server->shutdown();
        return ended.get_future().wait_for(bound) == std::future_status::ready;
    }

    void TearDown() override {
        if (runner.joinable()) {
            server->shutdown();
            runner.join();
        }
    }

    Ctx root = Context::background();
    Router router;
    asio::io_context io;
    std::unique_ptr<HttpServer> server;
    std::thread runner;
    std::promise<void> ended;
    std::uint16_t port = 0;
};

}  // namespace

TEST_F(HttpServerTest, RoutesOverTls) {
    start();
    auto c = client();
    ASSERT_TRUE(c);
    struct Case {
        std::string method, target;
        int status;
        std::string body;  // empty: a JSON error body
        std::string allow;
    };
    const Case cases[] = {
        {"GET", "/hello", 200, "hello GET", ""},
        {"POST", "/echo?x=1&y=2", 200, "0:x=1&y=2", ""},
        {"GET", "/nothing", 404, "", ""},
        {"GET", "/echo", 405, "", "POST"},
        {"DELETE", "/hello", 405, "", "GET, HEAD"},
        {"GET", "/throw", 500, "", ""},
    };
    // All on one kept-alive connection.
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.method + " " + cs.target);
        auto r = c->request(cs.method, cs.target);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->status, cs.status);
        EXPECT_TRUE(r->keepAlive);
        if (!cs.body.empty()) {
            EXPECT_EQ(r->body, cs.body);
        } else {
            EXPECT_EQ(r->contentType, "application/json; charset=utf-8");
            EXPECT_EQ(r->cacheControl, "no-store");
            EXPECT_FALSE(errorText(r->body).empty());
            EXPECT_EQ(r->allow, cs.allow);
        }
    }
}

TEST_F(HttpServerTest, HeadAnswersLikeGetWithoutBody) {
    start();
    auto c = client();
    ASSERT_TRUE(c);
    auto get = c->request("GET", "/hello");
    ASSERT_TRUE(get.ok()) << get.error().text();
    auto head = c->request("HEAD", "/hello");
    ASSERT_TRUE(head.ok()) << head.error().text();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->contentType, "text/plain");
    ASSERT_TRUE(head->contentLength.has_value());
    EXPECT_EQ(*head->contentLength, std::string("hello HEAD").size());
    EXPECT_TRUE(head->body.empty());
    // No stray body bytes were sent: the connection still frames the next answer correctly.
    auto again = c->request("GET", "/hello");
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->body, "hello GET");
}

TEST_F(HttpServerTest, NoContentAnswerHasNoBody) {
    start();
    auto c = client();
    ASSERT_TRUE(c);
    auto r = c->request("POST", "/empty", "{}");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 204);
    EXPECT_TRUE(r->body.empty());
    auto next = c->request("GET", "/hello");
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next->body, "hello GET");
}

TEST_F(HttpServerTest, BodyLimitIsPerRoute) {
    start();
    struct Case {
        std::string target;
        std::size_t size;
        bool chunked;
        int status;
    };
    const Case cases[] = {
        {"/echo", 131072, false, 200},
        {"/echo", 131073, false, 400},
        {"/echo", 131072, true, 200},
        {"/echo", 131073, true, 400},
        {"/big", 1 << 20, false, 200},
        {"/big", (1 << 20) + 1, false, 400},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.target + " " + std::to_string(cs.size) + (cs.chunked ? " chunked" : ""));
        auto c = client();
        ASSERT_TRUE(c);
        const std::string body(cs.size, 'a');
        std::string req = "POST " + cs.target + " HTTP/1.1\r\nHost: t\r\n";
        if (cs.chunked) {
            req += "Transfer-Encoding: chunked\r\n\r\n";
            for (std::size_t off = 0; off < body.size(); off += 8192) {
                auto n = std::min<std::size_t>(8192, body.size() - off);
                char hex[16];
                std::snprintf(hex, sizeof hex, "%zx\r\n", n);
                req += hex + body.substr(off, n) + "\r\n";
            }
            req += "0\r\n\r\n";
        } else {
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        ASSERT_TRUE(c->send(req).ok());
        auto r = c->read();
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->status, cs.status);
        if (cs.status == 200) {
            EXPECT_EQ(r->body.substr(0, r->body.find(':')), std::to_string(cs.size));
            EXPECT_TRUE(r->keepAlive);
        } else {
            EXPECT_EQ(errorText(r->body), "请求内容无效");
            EXPECT_FALSE(r->keepAlive);
            EXPECT_TRUE(c->waitClosed(5s));
        }
    }
}

TEST_F(HttpServerTest, HeaderLimit) {
    start();
    for (auto [fill, refused] : {std::pair{7000, false}, std::pair{9000, true}}) {
        SCOPED_TRACE(fill);
        auto c = client();
        ASSERT_TRUE(c);
        auto r = c->request("GET", "/hello", {}, "X-Fill: " + std::string(static_cast<std::size_t>(fill), 'f') + "\r\n");
        ASSERT_TRUE(r.ok()) << r.error().text();
        if (refused) {
            EXPECT_EQ(r->status, 431);
            EXPECT_FALSE(errorText(r->body).empty());
            EXPECT_TRUE(c->waitClosed(5s));
        } else {
            EXPECT_EQ(r->status, 200);
        }
    }
}

TEST_F(HttpServerTest, MalformedRequestIsRefused) {
    start();
    auto c = client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /hello HTTP/1.1\r\nBad Header Line\r\n\r\n").ok());
    auto r = c->read();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c->waitClosed(5s));
}

TEST_F(HttpServerTest, ExpectContinue) {
    start();
    auto c = client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n").ok());
    auto interim = c->read();
    ASSERT_TRUE(interim.ok()) << interim.error().text();
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c->send("abcde").ok());
    auto r = c->read();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "5:");
}

TEST_F(HttpServerTest, ClientAskingForCloseIsClosed) {
    start();
    auto c = client();
    ASSERT_TRUE(c);
    auto r = c->request("GET", "/hello", {}, "Connection: close\r\n");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->keepAlive);
    EXPECT_TRUE(c->waitClosed(5s));
}

TEST_F(HttpServerTest, Tls12ClientCannotConnect) {
    start();
    auto old = TestClient::connect(port, {TLS1_2_VERSION, TLS1_2_VERSION});
    EXPECT_FALSE(old.ok());
    auto current = TestClient::connect(port, {TLS1_3_VERSION, TLS1_3_VERSION});
    EXPECT_TRUE(current.ok()) << current.error().text();
}

TEST_F(HttpServerTest, HeaderTimeoutClosesSlowClient) {
    HttpLimits limits;
    limits.headerTimeout = 300ms;
    start(limits);
    auto c = client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /hello HTTP/1.1\r\nHost: t\r\n").ok());  // never finishes the header
    EXPECT_TRUE(c->waitClosed(5s));
}

TEST_F(HttpServerTest, IdleTimeoutClosesKeptAliveConnection) {
    HttpLimits limits;
    limits.idleTimeout = 300ms;
    start(limits);
    auto c = client();
    ASSERT_TRUE(c);
    auto r = c->request("GET", "/hello");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->keepAlive);
    EXPECT_TRUE(c->waitClosed(5s));
}

TEST_F(HttpServerTest, WholeRequestTimeoutClosesSlowBody) {
    HttpLimits limits;
    limits.requestTimeout = 400ms;
    start(limits);
    auto c = client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc").ok());
    EXPECT_TRUE(c->waitClosed(5s));
}

TEST_F(HttpServerTest, WriteTimeoutClosesClientThatDoesNotRead) {
    // Far more than the socket buffers of both ends hold, so the write has to wait for the reader.
    ASSERT_TRUE(router.handle("GET", "/huge", [](const HttpRequest&, HttpResponse& res) {
                          res.body.assign(48u << 20, 'h');
                      }).ok());
    HttpLimits limits;
    limits.writeTimeout = 300ms;
    start(limits);
    auto c = client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /huge HTTP/1.1\r\nHost: t\r\n\r\n").ok());
    std::this_thread::sleep_for(1500ms);  // not reading
    // Had the server kept writing, the whole answer would arrive and the kept-alive connection
    // would stay open; the write time-out closed it instead.
    EXPECT_TRUE(c->waitClosed(5s));
}

TEST_F(HttpServerTest, ClientLeavingEndsTheRequestContext) {
    Gate entered;
    std::promise<bool> sawEnd;
    ASSERT_TRUE(router.handle("POST", "/wait", [&](const HttpRequest& req, HttpResponse& res) {
                          entered.open();
                          sawEnd.set_value(req.ctx->waitFor(10s));
                          res.status = 204;
                      }).ok());
    start();
    {
        auto c = client();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send("POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n").ok());
        ASSERT_TRUE(entered.waitFor(5s));
    }  // the client goes away while the handler runs
    auto f = sawEnd.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
    start();
    auto c = client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"
                        "POST /echo?n=2 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz"
                        "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n")
                    .ok());
    auto a = c->read();
    auto b = c->read();
    auto d = c->read();
    ASSERT_TRUE(a.ok() && b.ok() && d.ok());
    EXPECT_EQ(a->body, "hello GET");
    EXPECT_EQ(b->body, "3:n=2");
    EXPECT_EQ(d->status, 404);
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAtOnce) {
    HttpLimits limits;
    limits.shutdownGrace = 30s;  // an idle connection must not wait for the grace period
    start(limits);
    auto c = client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->request("GET", "/hello").ok());
    EXPECT_TRUE(stopWithin(10s));
    EXPECT_TRUE(c->waitClosed(1s));
    runner.join();
}

TEST_F(HttpServerTest, ShutdownLetsActiveRequestAnswerWithoutKeepAlive) {
    Gate entered, release;
    std::atomic<bool> ctxEnded{false};
    ASSERT_TRUE(router.handle("GET", "/slow", [&](const HttpRequest& req, HttpResponse& res) {
                          entered.open();
                          release.waitFor(10s);
                          ctxEnded = req.ctx->done();
                          res.body = "finished";
                      }).ok());
    start();
    auto c = client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n").ok());
    ASSERT_TRUE(entered.waitFor(5s));
    server->shutdown();
    // New connections are refused once shutdown has begun.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(TestClient::connect(port, {}, "127.0.0.1", 1s).ok());
    release.open();
    auto r = c->read();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "finished");
    EXPECT_FALSE(r->keepAlive);
    EXPECT_TRUE(ctxEnded);  // the stop ended the request's context
    EXPECT_TRUE(c->waitClosed(5s));
    runner.join();
}

TEST_F(HttpServerTest, ShutdownClosesConnectionsStillActiveAfterGrace) {
    Gate entered, release;
    ASSERT_TRUE(router.handle("GET", "/stuck", [&](const HttpRequest&, HttpResponse& res) {
                          entered.open();
                          release.waitFor(20s);  // ignores its context
                          res.body = "late";
                      }).ok());
    HttpLimits limits;
    limits.shutdownGrace = 300ms;
    start(limits);
    auto c = client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /stuck HTTP/1.1\r\nHost: t\r\n\r\n").ok());
    ASSERT_TRUE(entered.waitFor(5s));
    server->shutdown();
    // The connection is closed once the grace period has passed, though the handler still runs.
    EXPECT_TRUE(c->waitClosed(5s));
    auto f = ended.get_future();
    EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);  // the loop waits for the handler
    release.open();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    runner.join();
}
