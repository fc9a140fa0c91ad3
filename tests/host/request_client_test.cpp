// The viewer side of a connection request against a real TLS server: every answer maps to its
// text, the invite must name the requested address, port and pin, the pin is checked, redirects are
// final answers, and time-outs and cancellation have their own texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/desktop_request.hpp"
#include "pairing/tls.hpp"
#include "pairing/tls_test_server.hpp"

using namespace corvantis;
using namespace corvantis::host;
using corvantis::testing::TlsTestServer;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

namespace {

struct Peer {
    pairing::NewInvite made;
    std::unique_ptr<TlsTestServer> server;
    pairing::Invite pinned;
    std::string lastBody;

    explicit Peer(std::function<std::optional<TlsTestServer::Response>(Peer&, const TlsTestServer::Request&)> h) {
        auto m = pairing::New(net::Endpoint{{127, 0, 0, 1}, 0});
        EXPECT_TRUE(m.ok());
        made = std::move(*m);
        auto ctx = pairing::makeServerContext(made.identity);
        EXPECT_TRUE(ctx.ok());
        server = std::make_unique<TlsTestServer>(*ctx, [this, h](const TlsTestServer::Request& req) {
            lastBody = req.body();
            return h(*this, req);
        });
        pinned = made.invite;
        pinned.address.port = server->port();
        pinned.token.clear();
    }

    // The host's own kind of answer: an invite with a fresh token, possibly altered.
    std::string inviteText(std::uint16_t port) const {
        pairing::Invite i = made.invite;
        i.address.port = port;
        i.token = std::string(43, 'g');
        return i.String();
    }
};

TlsTestServer::Response reply(bhttp::status status, std::string body) {
    TlsTestServer::Response res{status, 11};
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

}  // namespace

TEST(RequestConnectionClient, AnswersMapToTheirTexts) {
    struct Case {
        std::string what;
        std::function<TlsTestServer::Response(const Peer&)> answer;
        std::string want;  // empty: success
    } cases[] = {
        {"granted", [](const Peer& p) { return reply(bhttp::status::ok, nlohmann::json{{"invite", p.inviteText(p.pinned.address.port)}}.dump()); }, ""},
        {"invite for another port", [](const Peer& p) { return reply(bhttp::status::ok, nlohmann::json{{"invite", p.inviteText(p.pinned.address.port + 1)}}.dump()); },
         std::string(kInvalidAnswerText)},
        {"not an invite", [](const Peer&) { return reply(bhttp::status::ok, R"({"invite":"x"})"); }, std::string(kInvalidAnswerText)},
        {"other member", [](const Peer& p) { return reply(bhttp::status::ok, nlohmann::json{{"invite", p.inviteText(p.pinned.address.port)}, {"x", 1}}.dump()); },
         std::string(kInvalidAnswerText)},
        {"too long", [](const Peer& p) { return reply(bhttp::status::ok, nlohmann::json{{"invite", p.inviteText(p.pinned.address.port)}, {"pad", std::string(5000, 'p')}}.dump()); },
         std::string(kInvalidAnswerText)},
        {"403", [](const Peer&) { return reply(bhttp::status::forbidden, R"({"error":"no"})"); }, std::string(kRequestRefusedText)},
        {"404", [](const Peer&) { return reply(bhttp::status::not_found, ""); }, std::string(kNotAcceptingText)},
        {"503", [](const Peer&) { return reply(bhttp::status::service_unavailable, R"({"error":"stopping"})"); }, std::string(kNotAcceptingText)},
        {"408", [](const Peer&) { return reply(bhttp::status::request_timeout, ""); }, std::string(kRequestTimeoutText)},
        {"409", [](const Peer&) { return reply(bhttp::status::conflict, R"({"error":"busy"})"); }, std::string(kPeerBusyText)},
        {"400", [](const Peer&) { return reply(bhttp::status::bad_request, R"({"error":"bad"})"); }, std::string(kInvalidAnswerText)},
        {"redirect", [](const Peer&) {
             auto r = reply(bhttp::status::found, "");
             r.set(bhttp::field::location, "/elsewhere");
             return r;
         }, std::string(kInvalidAnswerText)},
    };
    for (const auto& c : cases) {
        Peer peer([&](Peer& p, const TlsTestServer::Request&) { return c.answer(p); });
        auto r = requestConnection(Context::background(), "书房电脑", peer.pinned);
        if (c.want.empty()) {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
            EXPECT_EQ(*r, peer.inviteText(peer.pinned.address.port)) << c.what;
            EXPECT_EQ(nlohmann::json::parse(peer.lastBody), (nlohmann::json{{"name", "书房电脑"}}));
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().text(), c.want) << c.what;
        }
        EXPECT_EQ(peer.server->requests(), 1) << c.what << ": a redirect is never followed";
    }
}

TEST(RequestConnectionClient, TransportFailures) {
    // Another certificate than the announced one.
    Peer peer([](Peer&, const TlsTestServer::Request&) { return reply(bhttp::status::ok, "{}"); });
    pairing::Invite wrongPin = peer.pinned;
    wrongPin.fingerprint[0] ^= 0xff;
    auto changed = requestConnection(Context::background(), "pc", wrongPin);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), kIdentityChangedText);

    // Nobody listening.
    pairing::Invite closed = peer.pinned;
    closed.address.port = 1;
    auto refused = requestConnection(Context::background(), "pc", closed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kRequestNetworkText);

    // A host that never answers: the deadline, or a cancellation, ends the wait with its own text.
    Peer silent([](Peer&, const TlsTestServer::Request&) { return std::nullopt; });
    auto late = requestConnection(Context::withTimeout(Context::background(), 500ms), "pc", silent.pinned);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), kRequestTimeoutText);
    auto ctx = Context::withCancel(Context::background());
    std::thread canceller([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx->cancel();
    });
    auto cancelled = requestConnection(ctx, "pc", silent.pinned);
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text(), kRequestCancelledText);
}
