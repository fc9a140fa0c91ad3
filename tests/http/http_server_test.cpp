// The HTTPS loop over real TLS on 127.0.0.1, with the host's certificate and a router the tests
// fill. Limits are shortened where a test is about a time-out.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <array>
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

// Streaming routes: the handler reads the body and writes its answer itself, beyond the buffered
// routes' limits; a deadline moved to "now" ends a read that waits; a short answer is cut.
class HttpStreamTest : public HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        RouteOptions stream;
        stream.stream = true;
        stream.bodyLimit = 64 << 20;
        // Reads the whole body in odd pieces and answers its length and a checksum.
        ASSERT_TRUE(router.handle("POST", "/sum", [](const HttpRequest& req, HttpResponse& res) {
                              std::uint64_t total = 0, sum = 0;
                              std::array<char, 3001> buf{};
                              for (;;) {
                                  auto n = req.stream->read(buf);
                                  if (!n) {
                                      res = errorResponse(400, n.error().text());
                                      return;
                                  }
                                  if (*n == 0) break;
                                  for (std::size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
                                  total += *n;
                              }
                              res.body = std::to_string(total) + ":" + std::to_string(sum);
                          }, stream).ok());
        // Refuses without reading the body.
        ASSERT_TRUE(router.handle("POST", "/refuse", [](const HttpRequest&, HttpResponse& res) {
                              res = errorResponse(409, "busy");
                          }, stream).ok());
        // Streams `?n` bytes of a pattern; "short" stops half-way.
        ASSERT_TRUE(router.handle("GET", "/out", [](const HttpRequest& req, HttpResponse&) {
                              const std::uint64_t n = 5 << 20;
                              HttpResponse head;
                              head.headers.set("Content-Type", "application/octet-stream");
                              ASSERT_TRUE(req.stream->writeHead(head, n).ok());
                              const std::uint64_t stop = req.query == "short" ? n / 2 : n;
                              std::string piece(65536, '\0');
                              for (std::uint64_t sent = 0; sent < stop; sent += piece.size()) {
                                  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((sent + i) % 251);
                                  ASSERT_TRUE(req.stream->write(piece).ok());
                              }
                          }, stream).ok());
        // Waits in a read until the test moves the deadline to now.
        ASSERT_TRUE(router.handle("POST", "/wait", [this](const HttpRequest& req, HttpResponse& res) {
                              req.stream->setDeadline(std::chrono::steady_clock::now() + 60s);
                              {
                                  std::lock_guard lk(mu);
                                  waiting = req.stream;
                              }
                              reading.open();
                              std::array<char, 100> buf{};
                              for (;;) {
                                  auto n = req.stream->read(buf);
                                  if (!n || *n == 0) {
                                      readFailed = !n.ok();
                                      break;
                                  }
                              }
                              res.body = "unreachable";
                          }, stream).ok());
    }

    std::mutex mu;
    BodyStream* waiting = nullptr;
    Gate reading;
    std::atomic<bool> readFailed{false};
};

TEST_F(HttpStreamTest, BodiesAndAnswersStreamBeyondTheBufferedLimit) {
    start();
    std::string body(9 << 20, '\0');
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 7 % 253);
        sum = sum * 31 + static_cast<unsigned char>(body[i]);
    }
    auto c = client();
    auto r = c->request("POST", "/sum", body);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(body.size()) + ":" + std::to_string(sum));
    EXPECT_FALSE(r->keepAlive);

    auto d = client();
    auto out = d->request("GET", "/out");
    ASSERT_TRUE(out.ok()) << out.error().text();
    ASSERT_EQ(out->body.size(), std::size_t{5} << 20);
    EXPECT_EQ(out->contentType, "application/octet-stream");
    bool pattern = true;
    for (std::size_t i = 0; i < out->body.size() && pattern; ++i) pattern = out->body[i] == static_cast<char>(i % 251);
    EXPECT_TRUE(pattern);
}

TEST_F(HttpStreamTest, AnUnreadBodyOrACutAnswerEndTheConnection) {
    start();
    auto c = client();
    auto r = c->request("POST", "/refuse", std::string(1 << 20, 'x'));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 409);
    EXPECT_TRUE(c->waitClosed(3s));

    // A declared length over the route's cap is refused from the header.
    auto big = client();
    ASSERT_TRUE(big->send("POST /sum HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string((64 << 20) + 1) +
                          "\r\n\r\n").ok());
    auto refused = big->read();
    ASSERT_TRUE(refused.ok()) << refused.error().text();
    EXPECT_EQ(refused->status, 400);

    // Half an answer: the client sees a broken message, never a complete short one.
    auto d = client();
    auto cut = d->request("GET", "/out?short");
    EXPECT_FALSE(cut.ok());
}

TEST_F(HttpStreamTest, MovingTheDeadlineToNowEndsAWaitingRead) {
    start();
    auto c = client();
    ASSERT_TRUE(c->send("POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nabc").ok());
    ASSERT_TRUE(reading.waitFor(5s));
    std::this_thread::sleep_for(100ms);  // the handler is in its read
    const auto t0 = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(mu);
        waiting->setDeadline(std::chrono::steady_clock::now());
    }
    EXPECT_TRUE(c->waitClosed(3s));
    // The handler's read returns with the failure on its own thread, a moment after the close.
    for (int i = 0; i < 300 && !readFailed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(readFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}
