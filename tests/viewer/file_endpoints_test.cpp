// The page's file relays refuse bad requests themselves, before anything reaches a host: lengths,
// transfer headers, invites, inbox bodies and download forms, each with its text.
#include <gtest/gtest.h>

#include "viewer/file_endpoints.hpp"
#include "viewer/fixtures.hpp"
#include "viewer/http_client.hpp"

using namespace corvantis;
using namespace corvantis::viewer;
using namespace corvantis::viewertest;

namespace {

const std::string kInvite =
    "corvantis://10.77.0.99:4000?fp=0000000000000000000000000000000000000000000000000000000000000000&token="
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

}  // namespace

TEST(FileEndpoints, RequestsRefusedBeforeAnyHost) {
    Served page;
    ASSERT_TRUE(page.ok()) << page.error();
    const std::string origin = "Origin: " + page.server().baseOrigin();
    const std::string octet = "Content-Type: application/octet-stream";
    const std::string name = "X-Corvantis-Filename: a.txt";
    const std::string session = "X-Corvantis-Session: S";
    const std::string invite = "X-Corvantis-Invite: " + kInvite;
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    struct Case {
        std::string what, target;
        std::vector<std::string> fields;
        std::string body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"upload of nothing", "/api/files/upload", {origin, octet, name, session, invite}, "", 413,
         std::string(kUploadSizeText)},
        {"upload with a bad name", "/api/files/upload", {origin, octet, "X-Corvantis-Filename: CON.txt", session, invite},
         "x", 400, std::string(kUploadHeadersText)},
        {"upload without a session", "/api/files/upload", {origin, octet, name, invite}, "x", 400,
         std::string(kUploadHeadersText)},
        {"upload with a 129-byte session", "/api/files/upload",
         {origin, octet, name, "X-Corvantis-Session: " + std::string(129, 'S'), invite}, "x", 400,
         std::string(kUploadHeadersText)},
        {"upload with a parameter on the type", "/api/files/upload",
         {origin, "Content-Type: application/octet-stream; x=1", name, session, invite}, "x", 400,
         std::string(kUploadHeadersText)},
        {"upload with a bad invite", "/api/files/upload", {origin, octet, name, session, "X-Corvantis-Invite: nope"},
         "x", 400, "配对链接无效，请完整复制被控端显示的链接"},
        {"inbox without JSON", "/api/files/inbox", {origin, "Content-Type: text/plain"}, "{}", 400,
         std::string(kInboxBodyText)},
        {"inbox with an extra member", "/api/files/inbox", {origin, "Content-Type: application/json"},
         R"({"invite":"x","session":"S","more":1})", 400, std::string(kInboxBodyText)},
        {"inbox with an empty session", "/api/files/inbox", {origin, "Content-Type: application/json"},
         R"({"invite":")" + kInvite + R"(","session":""})", 400, std::string(kRelaySessionText)},
        {"download as JSON", "/api/files/download", {origin, "Content-Type: application/json"}, "{}", 400,
         std::string(kDownloadFormText)},
        {"download form over 8 KiB", "/api/files/download", {origin, form}, "id=" + std::string(8200, 'A'), 400,
         std::string(kDownloadFormText)},
        {"download form without an id", "/api/files/download", {origin, form}, "invite=x&session=S", 400,
         std::string(kDownloadIdText)},
        {"download form with a 129-byte id", "/api/files/download", {origin, form},
         "invite=x&session=S&id=" + std::string(129, 'A'), 400, std::string(kDownloadIdText)},
        {"download form with a bad escape", "/api/files/download", {origin, form}, "id=%zz", 400,
         std::string(kDownloadFormText)},
        {"download form without a session", "/api/files/download", {origin, form}, "invite=x&id=A", 400,
         std::string(kRelaySessionText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = roundTrip(page.port(), requestText("POST", c.target, page.server().address(), c.fields, c.body));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_EQ(errorText(*r), c.error);
    }

    // Over 512 MiB: refused from the declared length, before any byte of the body.
    std::string raw = "POST /api/files/upload HTTP/1.1\r\nHost: " + page.server().address() + "\r\n";
    for (const auto& f : {origin, octet, name, session, invite}) raw += f + "\r\n";
    raw += "Content-Length: 536870913\r\nConnection: close\r\n\r\n";
    auto big = roundTrip(page.port(), raw, false, std::chrono::seconds(10));
    ASSERT_TRUE(big) << big.error().text();
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(errorText(*big), kUploadSizeText);
}

TEST(FileEndpoints, AttachmentNames) {
    EXPECT_EQ(attachmentDisposition("report (2).pdf"), "attachment; filename=\"report (2).pdf\"");
    EXPECT_EQ(attachmentDisposition("报告.pdf"), "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf");
    EXPECT_EQ(attachmentDisposition("100%.txt"), "attachment; filename*=UTF-8''100%25.txt");
}
