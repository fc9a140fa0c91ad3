// The loopback log routes: the page's own lines into this node's log (masked, cut, strict record),
// and the LAN bundle behind the desktop key.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "viewer/fixtures.hpp"
#include "viewer/http_client.hpp"
#include "viewer/log_endpoints.hpp"

namespace corvantis::viewertest {
namespace {

using nlohmann::json;

class LogEndpointsTest : public DesktopServedTest {
protected:
    LogEndpointsTest() : DesktopServedTest("日志测试机") {}
    Result<Reply> postClientLog(const std::string& body) { return postJSON(served->port(), "/api/logs/client", body); }
};

TEST_F(LogEndpointsTest, ClientLinesAreLoggedMaskedAndCut) {
    struct Case { json record; int status; std::string line; };
    const std::string longMessage(2000, 'x');
    const std::vector<Case> cases = {
        {{{"level", "warn"}, {"tag", "webrtc"}, {"session", "S1"}, {"message", "ice failed"}}, 204,
         "[viewer-webrtc] WARN (S1): ice failed"},
        {{{"level", "info"}, {"tag", "connect"}, {"session", ""}, {"message", "link corvantis://10.0.0.2:1?token=T0K"}},
         204, "[viewer-connect] INFO: link corvantis://[REDACTED]"},
        {{{"level", "info"}, {"tag", "t"}, {"session", ""}, {"message", longMessage}}, 204,
         "[viewer-t] INFO: " + std::string(1500, 'x') + "…"},
        {{{"level", "info"}, {"tag", "t"}, {"session", ""}, {"message", "   "}}, 204, ""},
        {{{"level", "info"}, {"tag", "t"}, {"message", "no session member"}}, 400, ""},
        {{{"level", "info"}, {"tag", "t"}, {"session", ""}, {"message", "m"}, {"extra", 1}}, 400, ""},
        {{{"level", 1}, {"tag", "t"}, {"session", ""}, {"message", "m"}}, 400, ""},
    };
    for (const auto& c : cases) {
        test::LogCapture capture;
        auto r = postClientLog(c.record.dump());
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, c.status) << c.record.dump();
        EXPECT_TRUE(r->body.empty()) << r->body;
        auto lines = capture.matching("[viewer-");
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << c.record.dump();
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.record.dump();
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
            EXPECT_EQ(lines[0].find("T0K"), std::string::npos);
        }
    }
    auto notJson = postClientLog("{bad");
    ASSERT_TRUE(notJson);
    EXPECT_EQ(notJson->status, 400);
}

TEST_F(LogEndpointsTest, BundleBehindTheDesktopKey) {
    auto refused = get(served->port(), "/api/host/logs?target=all");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);

    log::info("[viewer] bundle marker Bearer SECRETTOKEN");
    auto r = get(served->port(), "/api/host/logs?target=all&mode=raw&lines=2000", {"X-Corvantis-Desktop: " + key});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    auto j = nlohmann::ordered_json::parse(r->body);
    EXPECT_EQ(j.begin().key(), "reports");
    ASSERT_EQ(j["reports"].size(), 1u);
    EXPECT_EQ(j["reports"][0]["device"], "日志测试机");
    EXPECT_EQ(j["reports"][0]["local"], true);
    EXPECT_EQ(j["reports"][0]["mode"], "raw");
    const std::string formatted = j["formatted"];
    EXPECT_TRUE(formatted.starts_with("=== 雾梭 Tavimor 局域网诊断日志 (")) << formatted.substr(0, 200);
    EXPECT_NE(formatted.find("[本机] 日志测试机 ("), std::string::npos);
    EXPECT_EQ(r->body.find("SECRETTOKEN"), std::string::npos);
    EXPECT_EQ(r->body.find(key), std::string::npos);

    auto none = get(served->port(), "/api/host/logs?target=nobody", {"X-Corvantis-Desktop: " + key});
    ASSERT_TRUE(none);
    EXPECT_EQ(json::parse(none->body)["reports"], json::array());
}

}  // namespace
}  // namespace corvantis::viewertest
