// The request and wake routes' answers to bad input and to a computer without discovery. No test
// here sends a packet: every case is refused before anything would be sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/desktop_request.hpp"
#include "viewer/nearby_endpoints.hpp"

using namespace corvantis;
using namespace corvantis::viewer;

namespace {

http::HttpResponse post(const http::Handler& h, const std::string& body, const std::string& type = "application/json") {
    http::HttpRequest req;
    req.method = "POST";
    req.body = body;
    if (!type.empty()) req.headers.add("Content-Type", type);
    req.ctx = Context::withCancel(Context::background());
    http::HttpResponse res;
    h(req, res);
    return res;
}

std::string errorOf(const http::HttpResponse& res) { return nlohmann::json::parse(res.body).value("error", ""); }

}  // namespace

TEST(NearbyEndpoints, RequestAnswers) {
    auto desktop = host::Desktop::NewDesktop(Context::background(), host::DesktopEnv{}, "pc");
    auto handler = requestHandler(desktop);
    for (const std::string& body : {std::string(R"({"id":""})"), nlohmann::json{{"id", std::string(129, 'a')}}.dump(),
                                   std::string(R"({"id":"a","x":1})"), std::string("null"), std::string(R"({"id":5})")}) {
        auto res = post(handler, body);
        EXPECT_EQ(res.status, 400) << body;
        EXPECT_EQ(errorOf(res), kBadDeviceIdText) << body;
    }
    // Sharing is off here, so there is no discovery to find the device in.
    auto res = post(handler, nlohmann::json{{"id", std::string(128, 'a')}}.dump());
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(errorOf(res), host::kDiscoveryOffText);
    desktop->Close();
}

TEST(NearbyEndpoints, WakeRefusals) {
    auto handler = wakeHandler();
    struct Case {
        std::string body, type;
        std::string error;
    } cases[] = {
        {R"({"mac":"01:11:22:33:44:55","address":""})", "application/json", std::string(kWakeBadMacText)},
        {R"({"mac":"00:00:00:00:00:00"})", "application/json", std::string(kWakeBadMacText)},
        {R"({"mac":"02:11:22:33:44:55","address":"8.8.8.8"})", "application/json", std::string(kWakeBadTargetText)},
        {R"({"mac":"021122334455","address":"192.168.1.20:99999"})", "application/json", std::string(kWakeBadTargetText)},
        {R"({"mac":"02:11:22:33:44:55","extra":1})", "application/json", std::string(kBadWakeBodyText)},
        {R"({"mac":5})", "application/json", std::string(kBadWakeBodyText)},
        {R"({"mac":"02:11:22:33:44:55"})", "text/plain", std::string(kBadWakeBodyText)},
    };
    for (const auto& c : cases) {
        auto res = post(handler, c.body, c.type);
        EXPECT_EQ(res.status, 400) << c.body;
        EXPECT_EQ(errorOf(res), c.error) << c.body;
    }
}
