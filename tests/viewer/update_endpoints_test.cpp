// The page's update of all devices through the loopback routes: behind the desktop key, the body
// strictly read, no rows without a running host service, one row per chosen device otherwise.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "viewer/fixtures.hpp"
#include "viewer/http_client.hpp"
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

}  // namespace
}  // namespace corvantis::viewertest
