#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/server.hpp"

using namespace corvantis;
using namespace corvantis::host;
using namespace corvantis::http;

namespace {

HttpRequest withAuthorization(std::optional<std::string> value) {
    HttpRequest req;
    if (value) req.headers.add("Authorization", *value);
    return req;
}

HttpRequest from(std::string address) {
    HttpRequest req;
    req.remoteAddress = std::move(address);
    req.remotePort = 40000;
    return req;
}

void expectNotLan(const HttpResponse& res) {
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(nlohmann::json::parse(res.body), (nlohmann::json{{"error", "被控端仅接受局域网连接"}}));
}

}  // namespace

TEST(Bearer, PrefixRules) {
    struct Case {
        std::optional<std::string> header;
        std::string token;
    };
    const Case cases[] = {
        {"Bearer abc123", "abc123"},
        {"abc123", "abc123"},                    // the token alone
        {"bearer abc123", "bearer abc123"},      // lower-case word: the whole value
        {"BEARER abc123", "BEARER abc123"},
        {"Bearer  abc123", " abc123"},           // exactly one space is removed
        {"Bearer\tabc123", "Bearer\tabc123"},
        {"Bearer", "Bearer"},                    // no space: no prefix
        {"Bearer ", ""},
        {"Basic dXNlcjpwYXNz", "Basic dXNlcjpwYXNz"},
        {"", ""},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        EXPECT_EQ(bearer(withAuthorization(c.header)), c.token);
    }
}

TEST(Bearer, HeaderNameIsCaseInsensitive) {
    HttpRequest req;
    req.headers.add("authorization", "Bearer t0k");
    EXPECT_EQ(bearer(req), "t0k");
}

TEST(InviteAdmission, ComparesWholeToken) {
    Host host;
    host.invite.token = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE";
    const std::string& t = host.invite.token;
    EXPECT_TRUE(inviteAdmits(host, withAuthorization("Bearer " + t)));
    EXPECT_TRUE(inviteAdmits(host, withAuthorization(t)));
    EXPECT_FALSE(inviteAdmits(host, withAuthorization("bearer " + t)));
    EXPECT_FALSE(inviteAdmits(host, withAuthorization("Bearer " + t.substr(0, t.size() - 1))));
    EXPECT_FALSE(inviteAdmits(host, withAuthorization("Bearer " + t + "x")));
    EXPECT_FALSE(inviteAdmits(host, withAuthorization(std::nullopt)));
    // A host without a token admits nobody, not even an empty bearer.
    host.invite.token.clear();
    EXPECT_FALSE(inviteAdmits(host, withAuthorization(std::nullopt)));
    EXPECT_FALSE(inviteAdmits(host, withAuthorization("Bearer ")));
}

TEST(LocalRequester, AcceptsLanAddresses) {
    struct Case {
        std::string remote;
        net::Ipv4 want;
    };
    const Case cases[] = {
        {"10.77.0.3", {10, 77, 0, 3}},
        {"192.168.1.20", {192, 168, 1, 20}},
        {"172.16.0.1", {172, 16, 0, 1}},
        {"172.31.255.254", {172, 31, 255, 254}},
        {"127.0.0.1", {127, 0, 0, 1}},
        {"169.254.10.1", {169, 254, 10, 1}},
        {"::ffff:192.168.1.20", {192, 168, 1, 20}},  // IPv4-mapped form of a LAN address
        {"::ffff:10.0.0.9", {10, 0, 0, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        HttpResponse res;
        auto got = localRequester(from(c.remote), res);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
        EXPECT_EQ(res.status, 200);  // untouched
        EXPECT_TRUE(res.body.empty());
    }
}

TEST(LocalRequester, RefusesOthersWith403) {
    const char* cases[] = {
        "8.8.8.8",          "203.0.113.7",   "172.32.0.1",      "100.64.0.1", "0.0.0.0",
        "255.255.255.255",  "::ffff:8.8.8.8",  "::1",           "fe80::1",    "2001:db8::1",
        "fd00::5",          "::",            "",                "garbage",    "10.0.0.1:5000",
    };
    for (const char* remote : cases) {
        SCOPED_TRACE(remote);
        HttpResponse res;
        EXPECT_FALSE(localRequester(from(remote), res).has_value());
        expectNotLan(res);
    }
}

TEST(AddRoute, AppliesTheLanRuleBeforeTheHandler) {
    Router router;
    int calls = 0;
    net::Ipv4 seen{};
    ASSERT_TRUE(addRoute(router, "GET", "/probe", [&](const HttpRequest&, const net::Ipv4& requester, HttpResponse& res) {
                    ++calls;
                    seen = requester;
                    res.status = 204;
                }).ok());
    const Route* route = router.match("GET", "/probe").route;
    ASSERT_NE(route, nullptr);

    HttpResponse refused;
    route->handler(from("2001:db8::1"), refused);
    EXPECT_EQ(calls, 0);
    expectNotLan(refused);

    HttpResponse ok;
    route->handler(from("::ffff:192.168.7.9"), ok);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, (net::Ipv4{192, 168, 7, 9}));
    EXPECT_EQ(ok.status, 204);
}
