// The relays of /api/connect and /api/disconnect against a real host API server (TLS 1.3, pinned
// certificate) whose /connect and /disconnect are test routes answering what each case asks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "diag/logs.hpp"
#include "host/server.hpp"
#include "pairing/invite.hpp"
#include "support/ports.hpp"
#include "viewer/fixtures.hpp"
#include "viewer/http_client.hpp"
#include "viewer/relay.hpp"

namespace corvantis::viewertest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;


// A JSON document of exactly `n` bytes.
std::string jsonOfSize(std::size_t n) { return "{\"pad\":\"" + std::string(n - 10, 'a') + "\"}"; }

// The host's own /connect and /disconnect are real; the answers of this path are the test's.
constexpr const char* kTestPath = "/relay-test";

struct HostAnswer {
    int status = 204;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct Seen {
    std::string path;
    std::string body;
    std::string authorization;
    std::string contentType;
};

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(page.ok()) << page.error();
        hostCtx = Context::withCancel(Context::background());
        std::promise<pairing::Invite> ready;
        auto readyFuture = ready.get_future();
        hostThread = std::thread([this, ready = std::move(ready)]() mutable {
            host::Options options;
            options.Listen = net::Endpoint{{127, 0, 0, 1}, 0};
            host::ServeHooks hooks;
            hooks.routes = [this](http::Router& router, const std::shared_ptr<host::Host>&) -> corvantis::Status {
                for (const char* path : {kTestPath}) {
                    auto s = host::addRoute(router, "POST", path,
                                            [this, path](const http::HttpRequest& req, const net::Ipv4&,
                                                         http::HttpResponse& res) { answer(path, req, res); });
                    if (!s) return s;
                }
                return {};
            };
            hostResult = host::serve(
                hostCtx, nullptr, nullptr,
                [&ready](const std::shared_ptr<host::Host>&, const pairing::Invite& inv) { ready.set_value(inv); },
                options, hooks);
        });
        ASSERT_EQ(readyFuture.wait_for(20s), std::future_status::ready);
        invite = readyFuture.get();
    }

    void TearDown() override {
        hostCtx->cancel();
        if (hostThread.joinable()) hostThread.join();
        EXPECT_TRUE(hostResult) << hostResult.error().text();
    }

    void answer(const char* path, const http::HttpRequest& req, http::HttpResponse& res) {
        HostAnswer a;
        {
            std::lock_guard lk(mu);
            seen.push_back(Seen{path, req.body, std::string(req.headers.get("Authorization").value_or("")),
                                std::string(req.headers.get("Content-Type").value_or(""))});
            a = next;
        }
        res.status = a.status;
        res.body = a.body;
        for (const auto& [n, v] : a.headers) res.headers.add(n, v);
    }

    void hostAnswers(HostAnswer a) {
        std::lock_guard lk(mu);
        next = std::move(a);
    }
    std::vector<Seen> seenRequests() {
        std::lock_guard lk(mu);
        return seen;
    }

    // forward() toward the test path, bound to a context of the test's.
    http::HttpResponse forwardTest(const std::string& inviteText, const signaling::Json& body = {{"k", "v"}}) {
        http::HttpRequest req;
        req.ctx = Context::withCancel(Context::background());
        http::HttpResponse res;
        viewer::forward(res, req, inviteText, kTestPath, body);
        req.ctx->cancel();
        return res;
    }

    Result<Reply> connect(const std::string& inviteText) {
        json body = {{"invite", inviteText}, {"preset", "auto"}, {"offer", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}};
        return postJSON(page.port(), "/api/connect", body.dump());
    }

    Served page;
    Ctx hostCtx;
    std::thread hostThread;
    corvantis::Status hostResult;
    pairing::Invite invite;

    std::mutex mu;
    HostAnswer next;
    std::vector<Seen> seen;
};

TEST_F(RelayTest, ForwardSendsTheBodyWithTheBearerToken) {
    hostAnswers({200, R"({"session":"S1","answer":{"type":"answer","sdp":"v=0\r\n"}})"});
    signaling::Json body = {{"preset", "auto"}, {"offer", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}};
    auto res = forwardTest(invite.String(), body);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"session":"S1","answer":{"type":"answer","sdp":"v=0\r\n"}})");
    auto seenNow = seenRequests();
    ASSERT_EQ(seenNow.size(), 1u);
    EXPECT_EQ(seenNow[0].path, kTestPath);
    EXPECT_EQ(seenNow[0].authorization, "Bearer " + invite.token);
    EXPECT_EQ(seenNow[0].contentType, "application/json");
    EXPECT_EQ(seenNow[0].body, R"({"preset":"auto","offer":{"type":"offer","sdp":"v=0\r\n"}})");
}

// The page's /api/connect and /api/disconnect against the host's real /connect and /disconnect.
// A strict host reads exactly its record: an "invite" member left in would be refused with
// "请求内容无效", so the answers below also show that only the record was relayed.
TEST_F(RelayTest, PageRelaysReachTheRealHostRoutes) {
    // Admitted by the token, refused for the offer: the preset and offer arrived as sent.
    auto r = postJSON(page.port(), "/api/connect",
                      json{{"invite", invite.String()}, {"preset", "no-such-preset"}, {"offer", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}}.dump());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(errorText(*r), "画质选项或连接描述无效");

    auto wrongToken = invite;
    wrongToken.token = std::string(43, 'A');
    r = postJSON(page.port(), "/api/connect",
                 json{{"invite", wrongToken.String()}, {"preset", "auto"}, {"offer", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}}.dump());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 401) << r->body;
    EXPECT_EQ(errorText(*r), "配对授权已失效，请重新请求连接或复制配对链接");

    // No such session: the host answers 204 and so does the relay.
    r = postJSON(page.port(), "/api/disconnect", json{{"invite", invite.String()}, {"session", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}}.dump());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 204) << r->body;
    EXPECT_TRUE(r->body.empty());
    r = postJSON(page.port(), "/api/disconnect", json{{"invite", wrongToken.String()}, {"session", "X"}}.dump());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 401) << r->body;
    EXPECT_TRUE(seenRequests().empty());
}

TEST_F(RelayTest, HostAnswersTable) {
    const std::string invalid = "被控端返回了无效的连接响应";
    struct Case {
        const char* name;
        HostAnswer host;
        int status;          // what the page gets
        std::string body;    // the page's body; with errorText set, an error body with that text
        std::string errorText;
    };
    const std::string exact = jsonOfSize(131072);
    const std::string over = jsonOfSize(131073);
    const std::vector<Case> cases = {
        {"204 with an empty body", {204, ""}, 204, "", ""},
        {"200 with JSON", {200, R"({"ok":true})"}, 200, R"({"ok":true})", ""},
        {"201 with JSON", {201, R"({"ok":true})"}, 502, "", invalid},
        {"a redirect is not followed", {302, R"({"x":1})", {{"Location", "/connect2"}}}, 502, "", invalid},
        {"409 with an error body", {409, R"({"error":"被控端正忙，请稍后再试"})"}, 409, R"({"error":"被控端正忙，请稍后再试"})", ""},
        {"401 with an error body", {401, R"({"error":"配对链接已失效"})"}, 401, R"({"error":"配对链接已失效"})", ""},
        {"200 that is not JSON", {200, "hello"}, 502, "", invalid},
        {"200 with two JSON values", {200, "{} {}"}, 502, "", invalid},
        {"500 that is not JSON", {500, "oops"}, 502, "", invalid},
        {"400 with no body", {400, ""}, 502, "", invalid},
        {"exactly 131072 bytes of JSON", {200, exact}, 200, exact, ""},
        {"131073 bytes of JSON", {200, over}, 502, "", invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = c.host;
        h.headers.emplace_back("X-Host-Only", "not for the page");
        hostAnswers(h);
        const auto before = seenRequests().size();
        auto res = forwardTest(invite.String());
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(seenRequests().size(), before + 1);  // one request, no redirect hop
        EXPECT_FALSE(res.headers.get("X-Host-Only").has_value());
        EXPECT_FALSE(res.headers.get("Location").has_value());
        EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
        if (!c.errorText.empty()) {
            Reply asReply{res.status, {}, res.body};
            EXPECT_EQ(errorText(asReply), c.errorText);
        } else {
            EXPECT_EQ(res.body, c.body);
        }
    }
}

TEST_F(RelayTest, PinMismatchAndUnreachableHost) {
    auto wrongPin = invite;
    wrongPin.fingerprint[0] ^= 0x01;
    auto r = connect(wrongPin.String());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(errorText(*r), "被控端证书与配对链接不符，请从被控端重新复制链接");

    auto closedPort = test::freeTcpPort("127.0.0.1");
    ASSERT_TRUE(closedPort);
    auto nowhere = invite;
    nowhere.address.port = static_cast<std::uint16_t>(*closedPort);
    r = connect(nowhere.String());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(errorText(*r), "无法连接被控端，请检查配对链接、局域网互通及防火墙");
    EXPECT_TRUE(seenRequests().empty());
}

TEST_F(RelayTest, PageBodyAndInviteErrors) {
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
        std::string errorText;
    };
    const std::vector<Case> cases = {
        {"not JSON", "text/plain", "{}", "请求须使用 JSON 格式"},
        {"a member the record lacks", "application/json", R"({"invite":"x","extra":1})", "请求内容无效"},
        {"malformed JSON", "application/json", "{", "请求内容无效"},
        {"no invite", "application/json", R"({"preset":"auto"})", "配对链接无效，请完整复制被控端显示的链接"},
        {"an invite of another scheme", "application/json", R"({"invite":"https://10.0.0.2:4000/"})",
         "配对链接无效，请完整复制被控端显示的链接"},
        {"an invite without a port", "application/json", R"({"invite":"corvantis://nope"})",
         "配对链接需要包含有效的局域网 IPv4 地址和端口"},
        {"an invite to a public address", "application/json",
         R"({"invite":"corvantis://8.8.8.8:443?fp=0000000000000000000000000000000000000000000000000000000000000000&token=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
         "配对链接需要包含有效的局域网 IPv4 地址和端口"},
    };
    for (const char* route : {"/api/connect", "/api/disconnect", "/api/link"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(route) + ": " + c.name);
            auto body = c.body;
            if (std::string(route) != "/api/connect") {
                // The other records have no "preset": that case is then an unknown member.
                if (body.find("preset") != std::string::npos) continue;
            }
            auto r = roundTrip(page.port(), requestText("POST", route, page.server().address(),
                                                       {"Origin: " + page.server().baseOrigin(),
                                                        "Content-Type: " + c.contentType},
                                                       body));
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->status, 400) << r->body;
            EXPECT_EQ(errorText(*r), c.errorText);
        }
    }
    EXPECT_TRUE(seenRequests().empty());
}

TEST_F(RelayTest, PageGivingUpEndsTheRelay) {
    // A host that accepts and never answers (not even the TLS handshake): the relay waits on it
    // until the page goes away.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ScopeExit closeListener([&] { ::close(listener); });
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    auto silent = invite;
    silent.address.port = ntohs(sa.sin_port);

    auto conn = Connection::open(page.port());
    ASSERT_TRUE(conn) << conn.error().text();
    json body = {{"invite", silent.String()}, {"preset", "auto"}, {"offer", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}};
    ASSERT_TRUE(conn->send(requestText("POST", "/api/connect", page.server().address(),
                                       {"Origin: " + page.server().baseOrigin(), "Content-Type: application/json"},
                                       body.dump())));
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the relay never reached the host";
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    ScopeExit closePeer([&] { ::close(peer); });

    const auto t0 = std::chrono::steady_clock::now();
    conn->close();
    // The relay's connection ends: end of stream (after its TLS hello) well before the 4 s
    // handshake limit would have ended it.
    char buf[4096];
    bool ended = false;
    while (std::chrono::steady_clock::now() - t0 < 10s) {
        pollfd q{peer, POLLIN, 0};
        if (::poll(&q, 1, 100) != 1) continue;
        const ssize_t n = ::read(peer, buf, sizeof buf);
        if (n <= 0) {
            ended = true;
            break;
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(RelayTest, ErrorAnswersAreLoggedWithSecretsMasked) {
    std::mutex logMu;
    std::vector<std::string> lines;
    auto sink = log::addSink([&](log::Level, const std::string& line) {
        std::lock_guard lk(logMu);
        lines.push_back(line);
    });
    ScopeExit unsink([&] { log::removeSink(sink); });
    hostAnswers({409, R"({"error":"see corvantis://10.0.0.2:1?fp=ab&token=SECRET1 and Bearer SECRET2"})"});
    auto res = forwardTest(invite.String());
    EXPECT_EQ(res.status, 409);
    std::lock_guard lk(logMu);
    bool found = false;
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
        EXPECT_EQ(l.find(invite.token), std::string::npos) << l;
        if (l.find("/relay-test 返回 HTTP 409: ") != std::string::npos) {
            found = true;
            EXPECT_NE(l.find("corvantis://[REDACTED]"), std::string::npos) << l;
            EXPECT_NE(l.find("Bearer [REDACTED]"), std::string::npos) << l;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(RelayTest, LinkKindOfTheRouteToAHost) {
    json body = {{"invite", invite.String()}};
    auto r = postJSON(page.port(), "/api/link", body.dump());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    auto j = json::parse(r->body);
    ASSERT_EQ(j.size(), 1u);
    const std::string link = j.value("link", "");
    EXPECT_TRUE(link == "wired" || link == "wifi" || link == "virtual" || link == "unknown") << link;
    EXPECT_TRUE(seenRequests().empty());  // answered here, nothing relayed
}

// What the relay logs of a host's error answer goes through the masking.
TEST(RelayLogMasking, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain text", "plain text"},
        {"link corvantis://10.0.0.2:4000?fp=aa&token=bb end", "link corvantis://[REDACTED] end"},
        {"\"corvantis://x\"", "\"corvantis://[REDACTED]\""},
        {"<corvantis://x>", "<corvantis://[REDACTED]>"},
        {"corvantis:// alone", "corvantis:// alone"},
        {"Authorization: Bearer abc.DEF_123~+/=-", "Authorization: Bearer [REDACTED]"},
        {"bearer\tzzz", "Bearer [REDACTED]"},
        {"BEARER  q", "Bearer [REDACTED]"},
        {"Bearer", "Bearer"},
        {"Bearer !", "Bearer !"},
        {"http://127.0.0.1:48733/#desktop=ABCDEF234567", "http://127.0.0.1:48733/#desktop=[REDACTED]"},
        {"?desktop=K&x=1 &desktop=L", "?desktop=[REDACTED]&x=1 &desktop=[REDACTED]"},
        {"desktop=K (no separator)", "desktop=K (no separator)"},
        {"#desktop= empty", "#desktop= empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(diag::Sanitize(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvantis::viewertest
