#include "pairing/pinned_client.hpp"

#include <algorithm>
#include <ctime>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "pairing/tls.hpp"
#include "pairing/tls_test_server.hpp"

namespace corvantis::pairing {
namespace {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using corvantis::testing::TlsTestServer;
using namespace std::chrono_literals;

const net::Endpoint kLoopback{{127, 0, 0, 1}, 0};

// ---------------------------------------------------------------- certificates made by the test

// A self-signed P-256 certificate with the given validity, as a server identity.
ServerIdentity makeIdentity(std::time_t notBefore, std::time_t notAfter) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    ASN1_TIME_set(X509_getm_notBefore(cert), notBefore);
    ASN1_TIME_set(X509_getm_notAfter(cert), notAfter);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());

    ServerIdentity id;
    id.certificateDer.resize(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
    unsigned char* p = id.certificateDer.data();
    i2d_X509(cert, &p);
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    id.privateKeyDer.resize(static_cast<std::size_t>(i2d_PKCS8_PRIV_KEY_INFO(info, nullptr)));
    p = id.privateKeyDer.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
}

std::array<std::uint8_t, 32> digestOf(const Bytes& der) {
    std::array<std::uint8_t, 32> d{};
    SHA256(der.data(), der.size(), d.data());
    return d;
}

NewInvite freshInvite() {
    auto made = New(kLoopback);
    EXPECT_TRUE(made.ok());
    return std::move(*made);
}

std::shared_ptr<ssl::context> serverContext(const ServerIdentity& id) {
    auto ctx = makeServerContext(id);
    EXPECT_TRUE(ctx.ok()) << (ctx.ok() ? "" : ctx.error().text());
    return *ctx;
}

Invite pinnedTo(const Invite& base, std::uint16_t port) {
    Invite inv = base;
    inv.address.port = port;
    return inv;
}

TlsTestServer::Response reply(http::status status, std::string body) {
    TlsTestServer::Response res{status, 11};
    res.body() = std::move(body);
    return res;
}

// ---------------------------------------------------------------- requests that get through

TEST(PinnedClient, RequestAndResponseRoundTrip) {
    auto made = freshInvite();
    std::promise<TlsTestServer::Request> seen;
    TlsTestServer server(serverContext(made.identity), [&](const TlsTestServer::Request& req) {
        seen.set_value(req);
        auto res = reply(http::status::created, "echo:" + req.body());
        res.set("X-Reply", "yes");
        res.set(http::field::content_type, "application/json; charset=utf-8");
        return res;
    });

    PinnedClient client(pinnedTo(made.invite, server.port()), 4s);
    HttpRequest req;
    req.method = "POST";
    req.target = "/connect?x=1";
    req.header("Content-Type", "application/json").header("Authorization", "Bearer " + made.invite.token);
    req.body = R"({"preset":"balanced"})";
    auto res = client.Do(Context::background(), req);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, std::string("echo:") + R"({"preset":"balanced"})");
    EXPECT_EQ(res->header("x-reply"), "yes");
    EXPECT_EQ(res->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(res->header("X-Missing").has_value());

    auto got = seen.get_future().get();
    EXPECT_EQ(got.method_string(), "POST");
    EXPECT_EQ(got.target(), "/connect?x=1");
    EXPECT_EQ(got[http::field::host], "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(got[http::field::connection], "close");
    EXPECT_EQ(got[http::field::authorization], "Bearer " + made.invite.token);
    EXPECT_EQ(got.body(), R"({"preset":"balanced"})");
}

TEST(PinnedClient, EveryRequestUsesItsOwnConnection) {
    auto made = freshInvite();
    TlsTestServer server(serverContext(made.identity), [](const auto&) { return reply(http::status::ok, "x"); });
    PinnedClient client(pinnedTo(made.invite, server.port()), 4s);
    for (int i = 0; i < 3; ++i) {
        auto res = client.Do(Context::background(), HttpRequest{});
        ASSERT_TRUE(res.ok()) << res.error().text();
    }
    EXPECT_EQ(server.accepted(), 3);
    EXPECT_EQ(server.requests(), 3);
}

TEST(PinnedClient, BodyLimitRefusesLargerAnswers) {
    auto made = freshInvite();
    TlsTestServer server(serverContext(made.identity),
                         [](const auto&) { return reply(http::status::ok, std::string(100, 'a')); });
    PinnedClient client(pinnedTo(made.invite, server.port()), 4s);
    client.setBodyLimit(100);
    ASSERT_TRUE(client.Do(Context::background(), HttpRequest{}).ok());
    client.setBodyLimit(99);
    auto res = client.Do(Context::background(), HttpRequest{});
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().text().find("read response"), std::string::npos) << res.error().text();
}

TEST(PinnedClient, RefusesRequestsThatCouldSplitTheHeader) {
    auto made = freshInvite();
    PinnedClient client(pinnedTo(made.invite, 1), 4s);
    std::vector<HttpRequest> bad(4);
    bad[0].method = "GET /x";
    bad[1].target = "/a b";
    bad[2].target = "http://elsewhere/";
    bad[3].header("X-A", "1\r\nX-B: 2");
    for (const auto& req : bad) {
        auto res = client.Do(Context::background(), req);
        ASSERT_FALSE(res.ok());
        EXPECT_NE(res.error().text().find("invalid request"), std::string::npos) << res.error().text();
    }
}

// ---------------------------------------------------------------- streamed bodies

class Streaming : public ::testing::Test {
protected:
    void SetUp() override {
        made_ = freshInvite();
        server_ = std::make_unique<TlsTestServer>(serverContext(made_.identity), [](const auto& req) {
            if (req.target() == "/moved") {
                auto res = reply(http::status::found, "");
                res.set(http::field::location, "/echo");
                return res;
            }
            auto res = reply(http::status::ok, req.body());  // echo
            res.set("X-Length", std::to_string(req.body().size()));
            return res;
        });
        client_ = std::make_unique<PinnedClient>(pinnedTo(made_.invite, server_->port()), 4s);
    }

    // A source handing out `data` in pieces of at most `piece` bytes.
    static BodySource sourceOf(const std::string& data, std::size_t piece, std::uint64_t declared) {
        auto offset = std::make_shared<std::size_t>(0);
        return BodySource{declared, [&data, piece, offset](std::span<char> buf) -> Result<std::size_t> {
                              std::size_t n = std::min({piece, buf.size(), data.size() - *offset});
                              std::copy_n(data.data() + *offset, n, buf.data());
                              *offset += n;
                              return n;
                          }};
    }

    NewInvite made_;
    std::unique_ptr<TlsTestServer> server_;
    std::unique_ptr<PinnedClient> client_;
};

TEST_F(Streaming, LargeBodiesBothWays) {
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    BodySource source = sourceOf(data, 10000, data.size());

    HttpResponse head;
    std::string received;
    int pieces = 0;
    ResponseSink sink{[&](const HttpResponse& h) {
                          head = h;
                          return Status{};
                      },
                      [&](std::string_view piece) {
                          received.append(piece);
                          ++pieces;
                          return Status{};
                      }};
    HttpRequest req{"POST", "/echo", {{"Content-Type", "application/octet-stream"}}, ""};
    auto s = client_->Stream(Context::background(), req, &source, sink);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("X-Length"), std::to_string(data.size()));
    EXPECT_TRUE(head.body.empty());
    EXPECT_GT(pieces, 1);
    EXPECT_TRUE(received == data);
}

TEST_F(Streaming, SourceMustDeliverItsLength) {
    std::string data(1000, 'x');
    ResponseSink sink{};
    BodySource shortSource = sourceOf(data, 100, 2000);
    auto s = client_->Stream(Context::background(), HttpRequest{"POST", "/echo", {}, ""}, &shortSource, sink);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().text().find("shorter than its length"), std::string::npos) << s.error().text();

    BodySource longSource = sourceOf(data, 100, 500);
    s = client_->Stream(Context::background(), HttpRequest{"POST", "/echo", {}, ""}, &longSource, sink);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().text().find("longer than its length"), std::string::npos) << s.error().text();

    Error broken("disk gone");
    BodySource failing{10, [&](std::span<char>) -> Result<std::size_t> { return broken; }};
    s = client_->Stream(Context::background(), HttpRequest{"POST", "/echo", {}, ""}, &failing, sink);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(broken));
}

TEST_F(Streaming, SinkErrorsEndTheRequestAndRedirectsAreAnswers) {
    Error full("no space");
    ResponseSink refuse{[&](const HttpResponse&) { return Status(full); }, nullptr};
    auto s = client_->Stream(Context::background(), HttpRequest{"POST", "/echo", {}, "abc"}, nullptr, refuse);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(full));

    int status = 0;
    ResponseSink note{[&](const HttpResponse& h) {
                          status = h.status;
                          return Status{};
                      },
                      nullptr};
    ASSERT_TRUE(client_->Stream(Context::background(), HttpRequest{"GET", "/moved", {}, ""}, nullptr, note).ok());
    EXPECT_EQ(status, 302);
    EXPECT_EQ(server_->requests(), 2);
}

TEST_F(Streaming, BodyLimitApplies) {
    client_->setBodyLimit(1000);
    std::string data(1001, 'y');
    BodySource source = sourceOf(data, 4096, data.size());
    std::string received;
    ResponseSink sink{nullptr, [&](std::string_view p) {
                          received.append(p);
                          return Status{};
                      }};
    auto s = client_->Stream(Context::background(), HttpRequest{"POST", "/echo", {}, ""}, &source, sink);
    ASSERT_FALSE(s.ok());
    EXPECT_LE(received.size(), 1000u);
}

// ---------------------------------------------------------------- servers the pin refuses

struct PinCase {
    const char* name;
    // The server's context and the invite the client holds.
    std::function<std::pair<std::shared_ptr<ssl::context>, Invite>()> setup;
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class PinRefusal : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinRefusal, FailsWithThePinMismatchErrorBeforeAnyRequest) {
    auto [ctx, invite] = GetParam().setup();
    TlsTestServer server(ctx, [](const auto&) { return reply(http::status::ok, "secret"); });
    PinnedClient client(pinnedTo(invite, server.port()), 4s);
    auto res = client.Do(Context::background(), HttpRequest{});
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().is(errPinMismatch())) << res.error().text();
    EXPECT_NE(res.error().text().find(kPinMismatchText), std::string::npos);
    EXPECT_EQ(server.requests(), 0);
}

Invite inviteFor(const ServerIdentity& id) {
    Invite inv;
    inv.address = kLoopback;
    inv.token = "t";
    inv.fingerprint = digestOf(id.certificateDer);
    return inv;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, PinRefusal,
    ::testing::Values(
        PinCase{"another_certificate",
                [] {
                    auto a = freshInvite();
                    auto b = freshInvite();
                    return std::pair{serverContext(b.identity), a.invite};
                }},
        PinCase{"chain_of_two_with_matching_leaf",
                [] {
                    auto a = freshInvite();
                    auto ca = freshInvite();
                    auto ctx = serverContext(a.identity);
                    const unsigned char* p = ca.identity.certificateDer.data();
                    X509* extra = d2i_X509(nullptr, &p, static_cast<long>(ca.identity.certificateDer.size()));
                    EXPECT_EQ(SSL_CTX_add1_chain_cert(ctx->native_handle(), extra), 1);
                    X509_free(extra);
                    return std::pair{ctx, a.invite};
                }},
        PinCase{"expired_certificate",
                [] {
                    std::time_t now = std::time(nullptr);
                    auto id = makeIdentity(now - 30 * 86400, now - 60);
                    return std::pair{serverContext(id), inviteFor(id)};
                }},
        PinCase{"not_yet_valid_certificate",
                [] {
                    std::time_t now = std::time(nullptr);
                    auto id = makeIdentity(now + 3600, now + 86400);
                    return std::pair{serverContext(id), inviteFor(id)};
                }}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(PinnedClient, ServerMadeByTheTestIsAcceptedWhenValid) {
    // The same certificate maker as the refused cases, inside its validity: only time decided above.
    std::time_t now = std::time(nullptr);
    auto id = makeIdentity(now - 60, now + 3600);
    TlsTestServer server(serverContext(id), [](const auto&) { return reply(http::status::ok, "ok"); });
    PinnedClient client(pinnedTo(inviteFor(id), server.port()), 4s);
    auto res = client.Do(Context::background(), HttpRequest{});
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->body, "ok");
}

TEST(CheckPeer, ValidityBoundsAndChainLength) {
    std::time_t now = std::time(nullptr);
    auto id = makeIdentity(now - 100, now + 100);
    const unsigned char* p = id.certificateDer.data();
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(id.certificateDer.size()));
    ASSERT_NE(leaf, nullptr);
    auto pin = digestOf(id.certificateDer);
    auto otherPin = pin;
    otherPin[31] ^= 1;

    struct Case {
        int chain;
        const std::array<std::uint8_t, 32>* pin;
        std::time_t at;
        bool ok;
    };
    for (const auto& c : std::initializer_list<Case>{{1, &pin, now, true},
                                                     {1, &pin, now - 100, true},
                                                     {1, &pin, now + 100, true},
                                                     {1, &pin, now - 101, false},
                                                     {1, &pin, now + 101, false},
                                                     {0, &pin, now, false},
                                                     {2, &pin, now, false},
                                                     {1, &otherPin, now, false}}) {
        auto s = checkPeer(leaf, c.chain, *c.pin, c.at);
        EXPECT_EQ(s.ok(), c.ok) << "chain " << c.chain << " at " << (c.at - now);
        if (!s.ok()) {
            EXPECT_TRUE(s.error().is(errPinMismatch()));
        }
    }
    EXPECT_FALSE(checkPeer(nullptr, 1, pin, now).ok());
    X509_free(leaf);
}

// ---------------------------------------------------------------- TLS 1.3 on both sides

TEST(PinnedClient, CannotReachATls12OnlyServer) {
    auto made = freshInvite();
    auto ctx = serverContext(made.identity);
    ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION), 1);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION), 1);
    TlsTestServer server(ctx, [](const auto&) { return reply(http::status::ok, "x"); });
    PinnedClient client(pinnedTo(made.invite, server.port()), 4s);
    auto res = client.Do(Context::background(), HttpRequest{});
    ASSERT_FALSE(res.ok());
    EXPECT_FALSE(res.error().is(errPinMismatch())) << res.error().text();
    EXPECT_NE(res.error().text().find("tls handshake"), std::string::npos) << res.error().text();
    EXPECT_EQ(server.handshakes(), 0);
    EXPECT_EQ(server.requests(), 0);
}

TEST(ServerContext, RefusesATls12OnlyClient) {
    auto made = freshInvite();
    TlsTestServer server(serverContext(made.identity), [](const auto&) { return reply(http::status::ok, "x"); });

    auto attempt = [&](int maxVersion) {
        boost::asio::io_context ioc;
        ssl::context cctx(ssl::context::tls_client);
        SSL_CTX_set_max_proto_version(cctx.native_handle(), maxVersion);
        cctx.set_verify_mode(ssl::verify_none);
        ssl::stream<boost::asio::ip::tcp::socket> stream(ioc, cctx);
        boost::system::error_code ec;
        stream.lowest_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), server.port()}, ec);
        EXPECT_FALSE(ec) << ec.message();
        stream.handshake(ssl::stream_base::client, ec);
        return ec;
    };
    EXPECT_TRUE(attempt(TLS1_2_VERSION));
    EXPECT_FALSE(attempt(TLS1_3_VERSION));  // the same client with 1.3 gets through
}

TEST(ServerContext, RefusesAKeyThatIsNotTheCertificates) {
    auto a = freshInvite();
    auto b = freshInvite();
    ServerIdentity mixed{a.identity.certificateDer, b.identity.privateKeyDer};
    EXPECT_FALSE(makeServerContext(mixed).ok());
    EXPECT_FALSE(makeServerContext(ServerIdentity{}).ok());
}

// ---------------------------------------------------------------- redirects

class Redirects : public ::testing::Test {
protected:
    void SetUp() override {
        made_ = freshInvite();
        server_ = std::make_unique<TlsTestServer>(serverContext(made_.identity), [this](const auto& req) {
            std::string target(req.target());
            auto to = [](http::status s, std::string loc) {
                auto res = reply(s, "");
                res.set(http::field::location, loc);
                return res;
            };
            if (target == "/found") return to(http::status::found, "/final");
            if (target == "/temporary") return to(http::status::temporary_redirect, "final?from=307");
            if (target == "/dir/relative") return to(http::status::see_other, "../final?q=1#frag");
            if (target == "/absolute") return to(http::status::moved_permanently, base() + "/final");
            if (target == "/elsewhere") return to(http::status::found, "https://10.0.0.9:1/final");
            if (target == "/plain-http") return to(http::status::found, "http://127.0.0.1:" + port() + "/final");
            if (target == "/loop") return to(http::status::found, "/loop");
            if (target == "/no-location") return reply(http::status::found, "no location");
            return reply(http::status::ok, std::string(req.method_string()) + " " + target + " [" + req.body() + "]");
        });
        client_ = std::make_unique<PinnedClient>(pinnedTo(made_.invite, server_->port()), 4s);
    }

    std::string port() const { return std::to_string(server_->port()); }
    std::string base() const { return "https://127.0.0.1:" + port(); }

    Result<HttpResponse> post(const std::string& target) {
        HttpRequest req;
        req.method = "POST";
        req.target = target;
        req.body = "payload";
        return client_->Do(Context::background(), req);
    }

    NewInvite made_;
    std::unique_ptr<TlsTestServer> server_;
    std::unique_ptr<PinnedClient> client_;
};

TEST_F(Redirects, FollowedOnTheSameHost) {
    struct Case {
        const char* start;
        const char* finalText;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"/found", "GET /final []"},                       // 302 drops the body of a POST
             {"/temporary", "POST /final?from=307 [payload]"},  // 307 repeats it
             {"/dir/relative", "GET /final?q=1 []"},            // relative to the current path
             {"/absolute", "GET /final []"},                    // full URL of the pinned host
             {"/no-location", "no location"}}) {
        auto res = post(c.start);
        ASSERT_TRUE(res.ok()) << c.start << ": " << res.error().text();
        EXPECT_EQ(res->body, c.finalText) << c.start;
    }
}

TEST_F(Redirects, NeverLeaveThePinnedHost) {
    for (const char* start : {"/elsewhere", "/plain-http"}) {
        auto res = post(start);
        ASSERT_FALSE(res.ok()) << start;
        EXPECT_NE(res.error().text().find("redirect to another host refused"), std::string::npos)
            << res.error().text();
    }
}

TEST_F(Redirects, StopAfterTen) {
    auto res = client_->Do(Context::background(), HttpRequest{"GET", "/loop", {}, ""});
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().text().find("stopped after 10 redirects"), std::string::npos) << res.error().text();
    EXPECT_EQ(server_->requests(), 11);
}

TEST_F(Redirects, SwitchedOffTheRedirectIsTheAnswer) {
    client_->setFollowRedirects(false);
    auto res = post("/found");
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->header("Location"), "/final");
    EXPECT_EQ(server_->requests(), 1);
    // Off also means a foreign Location is simply reported, not refused.
    auto foreign = post("/elsewhere");
    ASSERT_TRUE(foreign.ok());
    EXPECT_EQ(foreign->status, 302);
}

// ---------------------------------------------------------------- time-outs and cancellation

class HangingServer : public ::testing::Test {
protected:
    void SetUp() override {
        made_ = freshInvite();
        server_ = std::make_unique<TlsTestServer>(
            serverContext(made_.identity), [](const auto&) { return std::optional<TlsTestServer::Response>(); });
    }
    NewInvite made_;
    std::unique_ptr<TlsTestServer> server_;
};

TEST_F(HangingServer, CancellingTheContextAbortsTheRequest) {
    PinnedClient client(pinnedTo(made_.invite, server_->port()), 4s);
    auto ctx = Context::withCancel(Context::background());
    std::thread canceller([&] {
        server_->waitForRequests(1);  // the request is in, the answer never comes
        ctx->cancel();
    });
    auto res = client.Do(ctx, HttpRequest{});
    canceller.join();
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().is(errCanceled())) << res.error().text();
}

TEST_F(HangingServer, TheCallersDeadlineEndsTheRequest) {
    PinnedClient client(pinnedTo(made_.invite, server_->port()), 4s);
    auto res = client.Do(Context::withTimeout(Context::background(), 300ms), HttpRequest{});
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().is(errDeadlineExceeded())) << res.error().text();
}

TEST_F(HangingServer, AnEndedContextSendsNothing) {
    PinnedClient client(pinnedTo(made_.invite, server_->port()), 4s);
    auto ctx = Context::withCancel(Context::background());
    ctx->cancel();
    auto res = client.Do(ctx, HttpRequest{});
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().is(errCanceled()));
    EXPECT_EQ(server_->accepted(), 0);
}

TEST(PinnedClientTimeouts, HandshakeTimeOutWhenTheServerNeverSpeaksTls) {
    // The kernel completes the TCP connection from the backlog; nobody ever answers the hello.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    Invite inv = freshInvite().invite;
    inv.address.port = silent.local_endpoint().port();
    PinnedClient client(inv, 300ms);
    auto res = client.Do(Context::background(), HttpRequest{});
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().text().find("tls handshake timed out"), std::string::npos) << res.error().text();
}

TEST(PinnedClientTimeouts, ConnectTimeOutWhenTheBacklogIsFull) {
    // A listener with a backlog of one that is already taken: further SYNs go unanswered.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor full(ioc);
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    full.open(ep.protocol());
    full.bind(ep);
    full.listen(0);
    boost::asio::ip::tcp::socket filler(ioc);
    filler.connect(full.local_endpoint());

    Invite inv = freshInvite().invite;
    inv.address.port = full.local_endpoint().port();
    PinnedClient client(inv, 300ms);
    auto res = client.Do(Context::background(), HttpRequest{});
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().text().find("connect timed out"), std::string::npos) << res.error().text();
}

TEST(PinnedClientTimeouts, NothingListening) {
    boost::asio::io_context ioc;
    std::uint16_t port;
    {
        boost::asio::ip::tcp::acceptor gone(ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        port = gone.local_endpoint().port();
    }
    Invite inv = freshInvite().invite;
    inv.address.port = port;
    auto res = PinnedClient(inv, 4s).Do(Context::background(), HttpRequest{});
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().text().rfind("GET https://127.0.0.1:" + std::to_string(port) + "/: connect: ", 0), 0u)
        << res.error().text();
}

}  // namespace
}  // namespace corvantis::pairing
