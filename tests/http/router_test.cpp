#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/router.hpp"

using namespace corvantis;
using namespace corvantis::http;

namespace {

Handler named(std::string name) {
    return [name](const HttpRequest&, HttpResponse& res) { res.body = name; };
}

// The table a host registers has this shape: one path with GET and POST, GET-only and POST-only
// paths, and a path that differs from another only by a trailing part.
Router sampleRouter() {
    Router r;
    EXPECT_TRUE(r.handle("GET", "/update", named("get-update")).ok());
    EXPECT_TRUE(r.handle("POST", "/update", named("post-update")).ok());
    EXPECT_TRUE(r.handle("GET", "/logs", named("logs")).ok());
    EXPECT_TRUE(r.handle("POST", "/connect", named("connect")).ok());
    EXPECT_TRUE(r.handle("POST", "/files/upload", named("upload"), RouteOptions{64 << 20}).ok());
    EXPECT_TRUE(r.handle("GET", "/files/clipboard/download", named("clip-download")).ok());
    return r;
}

}  // namespace

TEST(Router, MatchesMethodAndExactPath) {
    const Router r = sampleRouter();
    struct Case {
        std::string method, path;
        std::string handler;  // empty: refused
        int status;
        std::string allow;
    };
    const Case cases[] = {
        {"GET", "/update", "get-update", 0, ""},
        {"POST", "/update", "post-update", 0, ""},
        {"HEAD", "/update", "get-update", 0, ""},  // a GET route answers HEAD
        {"HEAD", "/logs", "logs", 0, ""},
        {"POST", "/connect", "connect", 0, ""},
        {"GET", "/connect", "", 405, "POST"},
        {"HEAD", "/connect", "", 405, "POST"},
        {"PUT", "/update", "", 405, "GET, HEAD, POST"},
        {"DELETE", "/logs", "", 405, "GET, HEAD"},
        {"GET", "/nothing", "", 404, ""},
        {"GET", "/", "", 404, ""},
        {"POST", "/connect/", "", 404, ""},  // exact: no trailing slash
        {"POST", "/Connect", "", 404, ""},   // exact: case matters
        {"GET", "/files", "", 404, ""},      // no prefix matching
        {"GET", "/files/clipboard", "", 404, ""},
        {"get", "/logs", "", 405, "GET, HEAD"},  // methods are case-sensitive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto m = r.match(c.method, c.path);
        if (!c.handler.empty()) {
            ASSERT_NE(m.route, nullptr);
            HttpResponse res;
            m.route->handler(HttpRequest{}, res);
            EXPECT_EQ(res.body, c.handler);
        } else {
            EXPECT_EQ(m.route, nullptr);
            EXPECT_EQ(m.status, c.status);
            EXPECT_EQ(m.allow, c.allow);
        }
    }
}

TEST(Router, RouteCarriesItsBodyLimit) {
    const Router r = sampleRouter();
    EXPECT_EQ(r.match("POST", "/connect").route->options.bodyLimit, 131072u);
    EXPECT_EQ(r.match("POST", "/files/upload").route->options.bodyLimit, 64u << 20);
}

TEST(Router, RefusesDuplicateAndMalformedRoutes) {
    Router r;
    ASSERT_TRUE(r.handle("GET", "/a", named("a")).ok());
    EXPECT_FALSE(r.handle("GET", "/a", named("again")).ok());
    EXPECT_TRUE(r.handle("POST", "/a", named("post")).ok());
    EXPECT_FALSE(r.handle("GET", "relative", named("x")).ok());
    EXPECT_FALSE(r.handle("", "/b", named("x")).ok());
    EXPECT_FALSE(r.handle("GET", "/c", Handler{}).ok());
    // The first registration still answers.
    HttpResponse res;
    r.match("GET", "/a").route->handler(HttpRequest{}, res);
    EXPECT_EQ(res.body, "a");
}

TEST(Router, RefusalsAreJsonErrors) {
    const Router r = sampleRouter();
    for (auto [method, path] : {std::pair{"GET", "/nothing"}, std::pair{"GET", "/connect"}}) {
        SCOPED_TRACE(path);
        auto m = r.match(method, path);
        auto res = Router::refusal(m);
        EXPECT_EQ(res.status, m.status);
        EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
        ASSERT_FALSE(res.body.empty());
        EXPECT_EQ(res.body.back(), '\n');
        auto body = nlohmann::json::parse(res.body);
        ASSERT_TRUE(body.is_object());
        EXPECT_EQ(body.size(), 1u);
        EXPECT_TRUE(body["error"].is_string());
        if (m.status == 405) {
            EXPECT_EQ(res.headers.get("Allow"), "POST");
        } else {
            EXPECT_FALSE(res.headers.get("Allow").has_value());
        }
    }
}
