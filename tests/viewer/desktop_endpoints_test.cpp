// The /api/host routes: only the program's own page (key, origin, fetch site) is admitted; start
// and stop take exactly {}; the status answer carries "wake": true. The host service behind them
// is the real Desktop with fake runs.
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "viewer/desktop_endpoints.hpp"
#include "viewer/fixtures.hpp"
#include "viewer/http_client.hpp"

namespace corvantis::viewertest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;


TEST(DesktopKey, Base32Of130Bits) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto key = viewer::newDesktopKey();
        ASSERT_TRUE(key);
        ASSERT_EQ(key->size(), 26u);
        for (char c : *key) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << *key;
        seen.insert(*key);
    }
    EXPECT_EQ(seen.size(), 50u);
}

class DesktopEndpointsTest : public DesktopServedTest {
protected:
    DesktopEndpointsTest() : DesktopServedTest("测试机") {}

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(served->port()); }
    std::vector<std::string> keyed(std::vector<std::string> more = {}) const {
        more.push_back("X-Corvantis-Desktop: " + key);
        return more;
    }
    Result<Reply> status() { return get(served->port(), "/api/host/status", keyed()); }
    json statusJSON() {
        auto r = status();
        if (!r || r->status != 200) return json();
        return json::parse(r->body, nullptr, false);
    }
    // Polls the status until `state` (or the time is up); returns the last status seen.
    json waitState(const std::string& state, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        json j;
        while (std::chrono::steady_clock::now() < end) {
            j = statusJSON();
            if (j.is_object() && j.value("state", "") == state) return j;
            std::this_thread::sleep_for(20ms);
        }
        return j;
    }
};

TEST_F(DesktopEndpointsTest, OnlyTheOwnPageIsAdmitted) {
    struct Case {
        const char* name;
        std::vector<std::string> fields;  // "{origin}" stands for the base origin
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"no key", {}, false},
        {"wrong key", {"X-Corvantis-Desktop: ABCDEFGHIJKLMNOPQRSTUVWXY2"}, false},
        {"key with a character more", {"X-Corvantis-Desktop: ABCDEFGHIJKLMNOPQRSTUVWXYZA"}, false},
        {"empty key", {"X-Corvantis-Desktop: "}, false},
        {"key, fetched cross-site", {"X-Corvantis-Desktop: ABCDEFGHIJKLMNOPQRSTUVWXYZ", "Sec-Fetch-Site: cross-site"}, false},
        {"key, fetched same-site", {"X-Corvantis-Desktop: ABCDEFGHIJKLMNOPQRSTUVWXYZ", "Sec-Fetch-Site: same-site"}, false},
        {"key, Origin of another port", {"X-Corvantis-Desktop: ABCDEFGHIJKLMNOPQRSTUVWXYZ", "Origin: http://127.0.0.1:1"}, false},
        {"key, foreign Origin", {"X-Corvantis-Desktop: ABCDEFGHIJKLMNOPQRSTUVWXYZ", "Origin: http://evil.example"}, false},
        {"key alone", {"X-Corvantis-Desktop: ABCDEFGHIJKLMNOPQRSTUVWXYZ"}, true},
        {"key, same-origin fetch", {"X-Corvantis-Desktop: ABCDEFGHIJKLMNOPQRSTUVWXYZ", "Sec-Fetch-Site: same-origin"}, true},
        {"key, own Origin", {"X-Corvantis-Desktop: ABCDEFGHIJKLMNOPQRSTUVWXYZ", "Origin: {origin}"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> fields;
        for (auto f : c.fields) {
            if (auto at = f.find("{origin}"); at != std::string::npos) f.replace(at, 8, origin());
            fields.push_back(f);
        }
        auto r = get(served->port(), "/api/host/status", fields);
        ASSERT_TRUE(r) << r.error().text();
        if (c.admitted) {
            EXPECT_EQ(r->status, 200) << r->body;
        } else {
            EXPECT_EQ(r->status, 403);
            EXPECT_EQ(errorText(*r), "请在雾梭 Tavimor 桌面应用中操作被控端");
        }
        // POST (stop) is refused the same way. A POST always carries an Origin: the base origin
        // unless the case brings another (which the guard then refuses first, also with 403).
        std::vector<std::string> postFields = fields;
        bool hasOrigin = false;
        for (const auto& f : fields) hasOrigin = hasOrigin || f.starts_with("Origin:");
        if (!hasOrigin) postFields.push_back("Origin: " + origin());
        postFields.push_back("Content-Type: application/json");
        const std::string hostField = "127.0.0.1:" + std::to_string(served->port());
        auto p = roundTrip(served->port(), requestText("POST", "/api/host/stop", hostField, postFields, "{}"));
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(p->status, c.admitted ? 200 : 403) << p->body;
    }
}

TEST_F(DesktopEndpointsTest, StatusAnswerEndsWithWake) {
    auto r = status();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    auto j = json::parse(r->body);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["available"], true);
    EXPECT_EQ(j["name"], "测试机");
    EXPECT_TRUE(j["devices"].is_array());
    // The members keep their order; "wake" comes last.
    auto ordered = nlohmann::ordered_json::parse(r->body);
    EXPECT_EQ(ordered.begin().key(), "available");
    EXPECT_EQ((--ordered.end()).key(), "wake");
    EXPECT_EQ(ordered["wake"], true);
}

TEST_F(DesktopEndpointsTest, StartAndStopTakeExactlyAnEmptyObject) {
    runs.hold();
    struct Case {
        std::string body;
        std::string contentType;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"null", "application/json", false},
        {"{\"x\":1}", "application/json", false},
        {"[]", "application/json", false},
        {"\"\"", "application/json", false},
        {"{} {}", "application/json", false},
        {"", "application/json", false},
        {"{}", "text/plain", false},
        {"{}", "application/json", true},
        {" { } ", "application/json; charset=utf-8", true},
    };
    for (const char* route : {"/api/host/start", "/api/host/stop"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(route) + " " + c.body + " " + c.contentType);
            const std::string port = std::to_string(served->port());
            auto r = roundTrip(served->port(),
                              requestText("POST", route, "127.0.0.1:" + port,
                                          keyed({"Origin: " + origin(), "Content-Type: " + c.contentType}), c.body));
            ASSERT_TRUE(r) << r.error().text();
            if (c.ok) {
                EXPECT_EQ(r->status, 200) << r->body;
                auto j = json::parse(r->body, nullptr, false);
                EXPECT_EQ(j.value("wake", false), true) << r->body;
            } else {
                EXPECT_EQ(r->status, 400) << r->body;
                EXPECT_EQ(errorText(*r), "请求内容无效");
            }
        }
    }
    runs.release();
}

TEST_F(DesktopEndpointsTest, StopAndStartGiveANewInvite) {
    EXPECT_EQ(statusJSON().value("state", ""), "idle");
    runs.hold();
    auto begin = postJSON(served->port(), "/api/host/start", "{}", keyed());
    ASSERT_TRUE(begin);
    EXPECT_EQ(json::parse(begin->body).value("state", ""), "starting");
    EXPECT_EQ(statusJSON().value("state", ""), "starting");
    runs.release();
    auto first = waitState("waiting");
    ASSERT_EQ(first.value("state", ""), "waiting") << first.dump();
    const std::string invite1 = first.value("invite", "");
    EXPECT_TRUE(invite1.starts_with("corvantis://127.0.0.1:")) << invite1;

    auto stop = postJSON(served->port(), "/api/host/stop", "{}", keyed());
    ASSERT_TRUE(stop);
    EXPECT_EQ(json::parse(stop->body).value("state", ""), "stopping");
    auto idle = waitState("idle");
    EXPECT_EQ(idle.value("state", ""), "idle");
    EXPECT_FALSE(idle.contains("invite"));
    EXPECT_FALSE(idle.contains("error"));

    runs.hold();
    auto start = postJSON(served->port(), "/api/host/start", "{}", keyed());
    ASSERT_TRUE(start);
    auto started = json::parse(start->body);
    EXPECT_EQ(started.value("state", ""), "starting");
    EXPECT_EQ(started.value("wake", false), true);
    runs.release();
    auto second = waitState("waiting");
    ASSERT_EQ(second.value("state", ""), "waiting") << second.dump();
    EXPECT_NE(second.value("invite", ""), invite1);
    EXPECT_EQ(runs.runs(), 2);
}

}  // namespace
}  // namespace corvantis::viewertest

namespace corvantis::viewertest {
namespace {

// The virtual microphone's set-up takes exactly {} as well; a failed set-up answers 409 with its
// text (this fixture's host service has no set-up at all), and only the own page may ask.
TEST_F(DesktopEndpointsTest, MicInstallTakesAnEmptyObjectAndTellsAFailure) {
    const std::string host = "127.0.0.1:" + std::to_string(served->port());
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"null", 400, "请求内容无效"},
        {"{\"force\":true}", 400, "请求内容无效"},
        {"{}", 409, "本机不支持安装虚拟麦克风"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = roundTrip(served->port(), requestText("POST", "/api/host/mic/install", host,
                                                       keyed({"Origin: " + origin(), "Content-Type: application/json"}), c.body));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_EQ(errorText(*r), c.error);
    }
    auto stranger = roundTrip(served->port(), requestText("POST", "/api/host/mic/install", host,
                                                          {"Origin: " + origin(), "Content-Type: application/json"}, "{}"));
    ASSERT_TRUE(stranger);
    EXPECT_EQ(stranger->status, 403);
}

}  // namespace
}  // namespace corvantis::viewertest
