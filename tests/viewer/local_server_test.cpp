// The loopback server's guard, static files and security headers, over real sockets.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "viewer/fixtures.hpp"
#include "viewer/http_client.hpp"
#include "viewer/local_server.hpp"

namespace corvantis::viewertest {
namespace {

using viewer::kWrongAddressText;


void expectSecurityHeaders(const Reply& r) {
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "default-src 'self'; media-src 'self' blob:; img-src 'self' data:; base-uri 'none'; "
              "frame-ancestors 'none'; form-action 'self'");
    // One of each, even where the answer brought its own.
    EXPECT_EQ(r.count("Cache-Control"), 1);
}

class LocalServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(served.ok()) << served.error(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(served.port()); }
    std::string origin() const { return "http://" + host(); }
    Served served;
};

TEST_F(LocalServerTest, AddressAndOriginNameTheBoundPort) {
    EXPECT_NE(served.port(), 0);
    EXPECT_EQ(served.server().address(), host());
    EXPECT_EQ(served.server().baseOrigin(), origin());
}

struct GuardCase {
    const char* name;
    std::string method;
    std::string target;
    // "{host}" and "{origin}" stand for this server's exact values, "{port}" for its port.
    std::string hostField;
    std::vector<std::string> fields;
    std::string body;
    int status;
    bool refused;  // answered with the guard's 403 text
};

std::string fill(std::string s, const std::string& host, const std::string& origin, const std::string& port) {
    auto replace = [&s](const std::string& from, const std::string& to) {
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    };
    replace("{host}", host);
    replace("{origin}", origin);
    replace("{port}", port);
    return s;
}

TEST_F(LocalServerTest, GuardTable) {
    const std::string json = "Content-Type: application/json";
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    const std::vector<GuardCase> cases = {
        {"GET / with the exact Host and no Origin is served", "GET", "/", "{host}", {}, "", 200, false},
        {"GET / naming localhost", "GET", "/", "localhost:{port}", {}, "", 403, true},
        {"GET / without the port", "GET", "/", "127.0.0.1", {}, "", 403, true},
        {"GET / with another port", "GET", "/", "127.0.0.1:1", {}, "", 403, true},
        {"GET / with a trailing dot on the Host", "GET", "/", "127.0.0.1:{port}.", {}, "", 403, true},
        {"GET / without any Host", "GET", "/", "", {}, "", 403, true},
        {"GET with a foreign Origin is not checked", "GET", "/", "{host}", {"Origin: http://evil.example"}, "", 200, false},
        {"POST without Origin", "POST", "/api/connect", "{host}", {json}, "{}", 403, true},
        {"POST with a foreign Origin", "POST", "/api/connect", "{host}", {json, "Origin: http://evil.example"}, "{}", 403, true},
        {"POST with localhost as Origin", "POST", "/api/connect", "{host}", {json, "Origin: http://localhost:{port}"}, "{}", 403, true},
        {"POST with the Origin of another port", "POST", "/api/connect", "{host}", {json, "Origin: http://127.0.0.1:1"}, "{}", 403, true},
        {"POST with a trailing slash on the Origin", "POST", "/api/connect", "{host}", {json, "Origin: {origin}/"}, "{}", 403, true},
        {"POST naming localhost with the right Origin", "POST", "/api/connect", "localhost:{port}", {json, "Origin: {origin}"}, "{}", 403, true},
        {"POST with exact Host and Origin reaches the relay", "POST", "/api/connect", "{host}", {json, "Origin: {origin}"}, "{}", 400, false},
        {"the download form's POST from the page (Origin null, same origin)", "POST", "/api/files/download", "{host}",
         {form, "Origin: null", "Sec-Fetch-Site: same-origin"}, "id=", 400, false},
        {"a download form from another site", "POST", "/api/files/download", "{host}",
         {form, "Origin: null", "Sec-Fetch-Site: cross-site"}, "id=", 403, true},
        {"Origin null without Sec-Fetch-Site", "POST", "/api/files/download", "{host}", {form, "Origin: null"}, "id=", 403, true},
        {"Origin null on another route", "POST", "/api/connect", "{host}", {json, "Origin: null", "Sec-Fetch-Site: same-origin"},
         "{}", 403, true},
        {"POST to a path that is no route", "POST", "/index.html", "{host}", {json, "Origin: {origin}"}, "{}", 405, false},
        {"GET of a relay route", "GET", "/api/connect", "{host}", {}, "", 405, false},
        {"GET of a missing file", "GET", "/nothing-here.js", "{host}", {}, "", 404, false},
        {"GET of a missing brand file", "GET", "/brand/nothing-here.png", "{host}", {}, "", 404, false},
        {"GET of a folder that does not exist", "GET", "/sub/", "{host}", {}, "", 404, false},
        {"a malformed escape", "GET", "/%zz", "{host}", {}, "", 404, false},
    };
    const std::string port = std::to_string(served.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> fields;
        for (const auto& f : c.fields) fields.push_back(fill(f, host(), origin(), port));
        auto raw = requestText(c.method, c.target, fill(c.hostField, host(), origin(), port), fields, c.body);
        auto r = roundTrip(served.port(), raw);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, c.status) << r->body;
        if (c.refused) {
            EXPECT_EQ(errorText(*r), kWrongAddressText);
            EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
        } else {
            expectSecurityHeaders(*r);
        }
    }
}

TEST_F(LocalServerTest, MissingFileIsPlainTextAndNoRouteGetsAllow) {
    auto missing = get(served.port(), "/nothing-here.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(missing->body, "404 page not found\n");

    auto relayGet = get(served.port(), "/api/connect");
    ASSERT_TRUE(relayGet);
    EXPECT_EQ(relayGet->status, 405);
    EXPECT_EQ(relayGet->header("Allow"), "POST");

    auto post = postJSON(served.port(), "/", "{}");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->header("Allow"), "GET, HEAD");
}

std::string sourceFile(const std::string& rel) {
    std::ifstream in(std::string(CORVANTIS_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(LocalServerTest, RootServesTheEmbeddedIndex) {
    const std::string index = sourceFile("web/index.html");
    ASSERT_FALSE(index.empty());
    for (const char* target : {"/", "/index.html", "/?from=tray"}) {
        SCOPED_TRACE(target);
        auto r = get(served.port(), target);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r->body, index);  // the bytes of web/index.html as built in
        expectSecurityHeaders(*r);
    }
}

TEST_F(LocalServerTest, HeadAnswersTheHeaderOnly) {
    const std::string index = sourceFile("web/index.html");
    auto r = roundTrip(served.port(), requestText("HEAD", "/", host()), /*head=*/true);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(index.size()));
    EXPECT_TRUE(r->body.empty());
}

TEST_F(LocalServerTest, HostRoutesAreNotFoundWithoutDesktopEndpoints) {
    // Checked before the Host: even a request that names the wrong host gets the plain 404.
    for (const std::string& hostField : {host(), std::string("localhost:1")}) {
        for (const char* method : {"GET", "POST"}) {
            SCOPED_TRACE(hostField + " " + method);
            auto r = roundTrip(served.port(), requestText(method, "/api/host/status", hostField,
                                                         {"Origin: " + origin(), "Content-Type: application/json"},
                                                         method == std::string("POST") ? "{}" : ""));
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->status, 404);
            EXPECT_EQ(r->body, "404 page not found\n");
        }
    }
}

TEST(LocalServer, TakenPortIsAnError) {
    Served first;
    ASSERT_TRUE(first.ok()) << first.error();
    auto second = viewer::localServer(first.port(), std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text().find("127.0.0.1:" + std::to_string(first.port())), std::string::npos)
        << second.error().text();
}

TEST(LocalServer, StoppingClosesOpenConnectionsAndReleasesThePort) {
    Served served;
    ASSERT_TRUE(served.ok()) << served.error();
    const auto port = served.port();
    // A connection that sent half a request keeps the server busy; stopping must not wait for it.
    auto half = Connection::open(port);
    ASSERT_TRUE(half) << half.error().text();
    ASSERT_TRUE(half->send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(served.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    auto again = viewer::localServer(port, std::nullopt);
    EXPECT_TRUE(again) << again.error().text();
}

TEST(LocalServer, ServedOnlyOnce) {
    auto s = viewer::localServer(0, std::nullopt);
    ASSERT_TRUE(s);
    auto ctx = Context::withCancel(Context::background());
    ctx->cancel();
    EXPECT_TRUE(viewer::serveLocal(ctx, **s));
    EXPECT_FALSE(viewer::serveLocal(ctx, **s));
}

}  // namespace
}  // namespace corvantis::viewertest
