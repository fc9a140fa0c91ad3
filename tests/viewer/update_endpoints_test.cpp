// The page's update of all devices through the loopback routes: behind the desktop key, the body
// strictly read, no rows without a running host service, one row per chosen device otherwise. The
// page's own updater through the route a page without the window's binding uses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "viewer/fixtures.hpp"
#include "viewer/http_client.hpp"
#include "update/updater.hpp"
#include "viewer/update_endpoints.hpp"

namespace corvantis::viewertest {
namespace {

using json = nlohmann::ordered_json;  // member order is part of the answer
using namespace std::chrono_literals;

class UpdateEndpointsTest : public DesktopServedTest {
protected:
    UpdateEndpointsTest() : DesktopServedTest("更新测试机") {}
    [[nodiscard]] std::vector<std::string> keyed() const { return {"X-Corvantis-Desktop: " + key}; }
    json peersOf(const Reply& r) {
        EXPECT_EQ(r.status, 200) << r.body;
        auto j = json::parse(r.body, nullptr, false);
        EXPECT_TRUE(j.is_object() && j.contains("peers") && j["peers"].is_array()) << r.body;
        return j.is_object() ? j.value("peers", json::array()) : json::array();
    }
    void waitWaiting() {
        for (int i = 0; i < 500 && desktop->Status().state != "waiting"; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(desktop->Status().state, "waiting");
    }
};

TEST_F(UpdateEndpointsTest, OnlyTheOwnPageAsksAndTheBodyIsStrict) {
    auto r = get(served->port(), "/api/host/sync-update");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 403);
    r = postJSON(served->port(), "/api/host/sync-update", R"({"install":true,"targets":[]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);

    for (const std::string body : {R"({"install":"yes","targets":[]})", R"({"install":true,"targets":[1]})",
                                   R"({"install":true,"extra":1})", "[]", "{"}) {
        r = postJSON(served->port(), "/api/host/sync-update", body, keyed());
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 400) << body;
        EXPECT_EQ(json::parse(r->body).value("error", ""), "同步更新参数无效") << body;
    }
}

TEST_F(UpdateEndpointsTest, NoRunningHostServiceMeansNoPeers) {
    desktop->setPeerSource([] { return std::vector<diag::PeerInfo>{{"p1", "客厅", "10.77.0.12:4000", "bad", ""}}; });
    auto r = get(served->port(), "/api/host/sync-update", keyed());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(peersOf(*r), json::array());
    r = postJSON(served->port(), "/api/host/sync-update", R"({"install":true,"targets":[]})", keyed());
    ASSERT_TRUE(r);
    EXPECT_EQ(peersOf(*r), json::array());
}

TEST_F(UpdateEndpointsTest, EachChosenDeviceGetsItsRow) {
    desktop->setPeerSource([] {
        return std::vector<diag::PeerInfo>{{"p2", "书房", "10.77.0.13:4001", "", ""},
                                           {"p1", "客厅", "10.77.0.12:4000", "not-a-fingerprint", ""}};
    });
    desktop->Start();
    waitWaiting();
    auto r = get(served->port(), "/api/host/sync-update", keyed());
    ASSERT_TRUE(r) << r.error().text();
    auto peers = peersOf(*r);
    ASSERT_EQ(peers.size(), 2U) << r->body;
    // Sorted by name; members in order; a device whose invite cannot be made gets the reason.
    EXPECT_EQ(peers[0].dump(),
              R"({"id":"p2","name":"书房","address":"10.77.0.13:4001","error":"invalid peer TLS fingerprint"})");
    EXPECT_EQ(peers[1].value("id", ""), "p1");

    r = postJSON(served->port(), "/api/host/sync-update", R"({"install":true,"targets":["p1"]})", keyed());
    ASSERT_TRUE(r);
    peers = peersOf(*r);
    ASSERT_EQ(peers.size(), 1U);
    EXPECT_EQ(peers[0].value("id", ""), "p1");
}

// The route's refusals come before the updater is asked; without one it is unavailable.
TEST_F(UpdateEndpointsTest, TheUpdaterRouteReadsStrictlyAndRefusesWhatNeedsAWindow) {
    auto r = postJSON(served->port(), "/api/host/update", R"({"operation":"status"})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 403);
    r = postJSON(served->port(), "/api/host/update", R"({"operation":"status"})", keyed());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(json::parse(r->body).value("error", ""), "暂时无法读取更新状态");

    auto updater = update::DesktopUpdater::start(ctx, {.currentVersion = "0.6.0", .desktopKey = key});
    desktop->SetUpdater(updater);
    const struct {
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {R"({})", 400, "更新操作无效"},
        {R"({"operation":null})", 400, "更新操作无效"},
        {R"({"operation":1})", 400, "更新操作无效"},
        {R"({"operation":"status","more":1})", 400, "更新操作无效"},
        {R"({"operation":"erase"})", 400, "更新操作无效"},
        {"[]", 400, "更新操作无效"},
        {R"({"operation":"reveal"})", 409, "无窗口运行时无法打开安装包目录或下载页面"},
        {R"({"operation":"open-downloads"})", 409, "无窗口运行时无法打开安装包目录或下载页面"},
    };
    for (const auto& c : cases) {
        r = postJSON(served->port(), "/api/host/update", c.body, keyed());
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, c.status) << c.body;
        EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""), c.error) << c.body;
    }
    // An updater without a client answers its record and stays as it is, whatever is asked.
    for (const std::string op : {"status", "check", "install", "auto-install"}) {
        r = postJSON(served->port(), "/api/host/update", R"({"operation":")" + op + R"("})", keyed());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << op;
        EXPECT_EQ(r->body, R"({"state":"unconfigured","currentVersion":"0.6.0","receivedBytes":0,"totalBytes":0})"
                           "\n") << op;
    }
    desktop->SetUpdater(nullptr);
    updater->close();
}

// The route drives the updater as the binding does: a check starts at once and its failure is the
// record's message, in the user's words.
TEST_F(UpdateEndpointsTest, TheUpdaterRouteStartsACheckAndShowsItsFailure) {
    update::Settings settings{"0.6.0", "https://127.0.0.1:1/tavimor/updates/linux-amd64.json",
                              "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", ""};
    auto client = update::Client::make(settings);
    ASSERT_TRUE(client) << client.error().text();
    update::DesktopUpdater::Options o;
    o.client = std::move(*client);
    o.desktopKey = key;
    o.timing.firstCheck = std::chrono::hours(1);
    auto updater = update::DesktopUpdater::start(ctx, std::move(o));
    desktop->SetUpdater(updater);

    auto r = postJSON(served->port(), "/api/host/update", R"({"operation":"check"})", keyed());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body).value("state", ""), "checking");
    json status;
    for (int i = 0; i < 1000; ++i) {
        r = postJSON(served->port(), "/api/host/update", R"({"operation":"status"})", keyed());
        ASSERT_TRUE(r);
        status = json::parse(r->body);
        if (status.value("state", "") != "checking") break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status.value("state", ""), "error") << status.dump();
    EXPECT_TRUE(status.value("message", "").starts_with("暂时无法检查更新：")) << status.dump();
    desktop->SetUpdater(nullptr);
    updater->close();
}

}  // namespace
}  // namespace corvantis::viewertest
