// Connection requests and one-time grants on a host record, through the routes' own handlers: the
// answers of POST /request, and which grants /connect admits (address, time, replacement, token).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/request.hpp"
#include "host/session.hpp"
#include "http/router.hpp"
#include "pairing/invite.hpp"

using namespace corvantis;
using namespace corvantis::host;
using namespace std::chrono_literals;

namespace {

struct Fixture {
    std::shared_ptr<Host> host = std::make_shared<Host>();
    http::Router router;

    Fixture() {
        host->ctx = Context::withCancel(Context::background());
        host->invite.address = net::Endpoint{{10, 77, 0, 11}, 41234};
        host->invite.token = std::string(43, 'T');
        host->invite.fingerprint.fill(0xab);
        EXPECT_TRUE(registerRequestRoute(router, host).ok());
        EXPECT_TRUE(registerSessionRoutes(router, host).ok());
    }

    http::HttpResponse call(const std::string& path, const std::string& from, const std::string& body,
                            const std::string& token = "", const std::string& type = "application/json") {
        http::HttpRequest req;
        req.method = "POST";
        req.target = path;
        req.remoteAddress = from;
        req.remotePort = 50000;
        req.body = body;
        if (!type.empty()) req.headers.add("Content-Type", type);
        if (!token.empty()) req.headers.add("Authorization", "Bearer " + token);
        req.ctx = Context::withCancel(Context::background());
        http::HttpResponse res;
        auto m = router.match("POST", path);
        EXPECT_NE(m.route, nullptr);
        m.route->handler(req, res);
        return res;
    }

    // The granted token from a successful request.
    std::string request(const std::string& from, const std::string& name = "书房电脑") {
        auto res = call("/request", from, nlohmann::json{{"name", name}}.dump());
        EXPECT_EQ(res.status, 200) << res.body;
        auto invite = pairing::Parse(nlohmann::json::parse(res.body).value("invite", ""));
        EXPECT_TRUE(invite.ok());
        if (!invite) return {};
        // The host's own address, port and pin, with a fresh token in place of its own.
        EXPECT_EQ(invite->address, host->invite.address);
        EXPECT_EQ(invite->fingerprint, host->invite.fingerprint);
        EXPECT_NE(invite->token, host->invite.token);
        EXPECT_EQ(invite->token.size(), 43u);
        return invite->token;
    }
};

std::string errorOf(const http::HttpResponse& res) { return nlohmann::json::parse(res.body).value("error", ""); }

}  // namespace

TEST(ConnectionRequest, RefusedRequests) {
    Fixture f;
    std::string sixtyFive;
    for (int i = 0; i < 65; ++i) sixtyFive += "雾";
    struct Case {
        std::string what, from, body, type;
        int status;
        std::string error;
    } cases[] = {
        {"public requester", "8.8.8.8", R"({"name":"pc"})", "application/json", 403, "被控端仅接受局域网连接"},
        {"trailing space", "10.77.0.12", R"({"name":"pc "})", "application/json", 400, std::string(kBadRequestNameText)},
        {"65 characters", "10.77.0.12", nlohmann::json{{"name", sixtyFive}}.dump(), "application/json", 400,
         std::string(kBadRequestNameText)},
        {"zero-width space", "10.77.0.12", nlohmann::json{{"name", "a\u200bb"}}.dump(), "application/json", 400,
         std::string(kBadRequestNameText)},
        {"other member", "10.77.0.12", R"({"name":"pc","x":1})", "application/json", 400, std::string(kBadRequestNameText)},
        {"not JSON", "10.77.0.12", R"({"name":"pc"})", "text/plain", 400, std::string(kBadRequestNameText)},
    };
    for (const auto& c : cases) {
        auto res = f.call("/request", c.from, c.body, "", c.type);
        EXPECT_EQ(res.status, c.status) << c.what;
        EXPECT_EQ(errorOf(res), c.error) << c.what;
        EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
    }
    EXPECT_EQ(f.host->grant, nullptr);

    // Busy with a session: 409 and no grant.
    auto s = std::make_shared<Session>();
    s->source = {10, 77, 0, 13};
    f.host->active = s;
    auto busy = f.call("/request", "10.77.0.12", R"({"name":"pc"})");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(errorOf(busy), kRequestBusyText);
    EXPECT_EQ(f.host->grant, nullptr);
    f.host->active.reset();

    // Stopping: 503.
    f.host->ctx->cancel();
    auto stopping = f.call("/request", "10.77.0.12", R"({"name":"pc"})");
    EXPECT_EQ(stopping.status, 503);
    EXPECT_EQ(errorOf(stopping), kRequestStoppingText);
}

TEST(ConnectionRequest, GrantRules) {
    Fixture f;
    const std::string first = f.request("10.77.0.12");
    const std::string second = f.request("::ffff:10.77.0.13", "客厅电脑");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const net::Ipv4 a{10, 77, 0, 12}, b{10, 77, 0, 13};
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(f.host->mu);
        // The second request replaced the first grant.
        EXPECT_FALSE(validGrant(*f.host, a, first, now));
        EXPECT_TRUE(validGrant(*f.host, b, second, now));
        // Only from the requester's address, only with the whole token, only within 15 s.
        EXPECT_FALSE(validGrant(*f.host, a, second, now));
        EXPECT_FALSE(validGrant(*f.host, b, second.substr(1), now));
        EXPECT_FALSE(validGrant(*f.host, b, f.host->invite.token, now));
        EXPECT_TRUE(validGrant(*f.host, b, second, f.host->grant->expires - 1ms));
        EXPECT_FALSE(validGrant(*f.host, b, second, f.host->grant->expires));
        EXPECT_FALSE(validGrant(*f.host, b, second, now + 16s));
        // An empty grant token never matches.
        f.host->grant->token.clear();
        EXPECT_FALSE(validGrant(*f.host, b, "", now));
    }

    // /connect refuses every token but the current grant from its requester, before reading the
    // body, with 401 and the grant text.
    const std::string third = f.request("10.77.0.13");
    struct Case {
        std::string what, from, token;
    } refused[] = {
        {"replaced grant", "10.77.0.12", first},
        {"current grant from another address", "10.77.0.12", third},
        {"no token", "10.77.0.13", ""},
    };
    for (const auto& c : refused) {
        auto res = f.call("/connect", c.from, "{}", c.token);
        EXPECT_EQ(res.status, 401) << c.what;
        EXPECT_EQ(errorOf(res), kGrantInvalidText) << c.what;
    }
    // An expired grant: the same.
    {
        std::lock_guard lk(f.host->mu);
        f.host->grant->expires = std::chrono::steady_clock::now() - 1ms;
    }
    auto late = f.call("/connect", "10.77.0.13", "{}", third);
    EXPECT_EQ(late.status, 401);
    EXPECT_EQ(errorOf(late), kGrantInvalidText);
    // A valid grant gets past admission (this body then fails as a bad offer) and is not used up.
    {
        std::lock_guard lk(f.host->mu);
        f.host->grant->expires = std::chrono::steady_clock::now() + 10s;
    }
    auto bad = f.call("/connect", "10.77.0.13", R"({"preset":"nope","offer":{"type":"offer","sdp":"v=0"}})", third);
    EXPECT_EQ(bad.status, 400) << bad.body;
    std::lock_guard lk(f.host->mu);
    EXPECT_NE(f.host->grant, nullptr);
}
