// The page's routes to this computer's clipboard text against a real X server: what the page
// writes is what another X client reads, what another client offers is what the page reads
// (Chinese and emoji intact, line ends as LF), an empty clipboard reads as empty text, and bad
// requests are refused before the clipboard is touched.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "input/clipboard.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/xvfb.hpp"
#include "viewer/fixtures.hpp"
#include "viewer/http_client.hpp"

namespace corvantis::viewertest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ClipboardRoutesTest : public DesktopServedTest {
protected:
    ClipboardRoutesTest() : DesktopServedTest("剪贴板机") {}

    void SetUp() override {
        auto x = test::XvfbServer::Start();
        ASSERT_TRUE(x) << x.error().text();
        xvfb = std::move(*x);
        clipboard = std::make_shared<input::LocalClipboard>(xvfb->display());
        DesktopServedTest::SetUp();
        auto other = input::openClipboard(xvfb->display());
        ASSERT_TRUE(other) << other.error().text();
        app = std::move(*other);
        ctx2 = Context::withTimeout(Context::background(), 10s);
    }
    void TearDown() override {
        DesktopServedTest::TearDown();
        app.reset();
        clipboard.reset();
    }

    Result<Reply> call(const std::string& path, const std::string& body, std::vector<std::string> fields = {}) {
        fields.push_back("X-Corvantis-Desktop: " + key);
        return postJSON(served->port(), path, body, fields);
    }

    std::unique_ptr<test::XvfbServer> xvfb;
    std::unique_ptr<input::Clipboard> app;  // another client of the same X server
    Ctx ctx2;
};

TEST_F(ClipboardRoutesTest, TextGoesBothWaysThroughTheXServer) {
    const std::string text = "远控剪贴板 😀 emoji\r\n第二行";
    auto w = call("/api/host/clipboard/write", json{{"text", text}}.dump());
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_EQ(w->status, 200) << w->body;
    EXPECT_EQ(json::parse(w->body), json::object());
    auto seen = app->read(ctx2);
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(*seen, "远控剪贴板 😀 emoji\n第二行");

    ASSERT_TRUE(app->write(ctx2, "对方的文字 🎉\r行尾").ok());
    auto r = call("/api/host/clipboard/read", "{}");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body), (json{{"text", "对方的文字 🎉\n行尾"}}));

    // Our own text again, read back while we own the selection.
    ASSERT_EQ(call("/api/host/clipboard/write", json{{"text", ""}}.dump())->status, 200);
    EXPECT_EQ(json::parse(call("/api/host/clipboard/read", "{}")->body), (json{{"text", ""}}));
}

TEST_F(ClipboardRoutesTest, AClipboardWithoutTextReadsAsEmpty) {
    // Nobody owns the selection on a fresh server.
    auto r = call("/api/host/clipboard/read", "{}");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body), (json{{"text", ""}}));
}

TEST_F(ClipboardRoutesTest, BadRequestsAreRefusedAndChangeNothing) {
    ASSERT_TRUE(app->write(ctx2, "保留").ok());
    struct Case {
        const char* name;
        std::string path, body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"write without text", "/api/host/clipboard/write", "{}", 400, "剪贴板操作无效"},
        {"write with null text", "/api/host/clipboard/write", R"({"text":null})", 400, "剪贴板操作无效"},
        {"write with a number", "/api/host/clipboard/write", R"({"text":1})", 400, "剪贴板操作无效"},
        {"write with a member more", "/api/host/clipboard/write", R"({"text":"a","x":1})", 400, "剪贴板操作无效"},
        {"write of 60 KiB and a byte", "/api/host/clipboard/write", json{{"text", std::string(61441, 'a')}}.dump(), 400,
         "clipboard text exceeds the 60 KiB limit"},
        {"write with NUL", "/api/host/clipboard/write", R"({"text":"a\u0000b"})", 400,
         "clipboard contains invalid Unicode text"},
        {"read with a member", "/api/host/clipboard/read", R"({"text":"a"})", 400, "剪贴板操作无效"},
        {"read with null", "/api/host/clipboard/read", "null", 400, "剪贴板操作无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(c.path, c.body);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_EQ(errorText(*r), c.error);
    }
    auto still = app->read(ctx2);
    ASSERT_TRUE(still) << still.error().text();
    EXPECT_EQ(*still, "保留");

    // Exactly 60 KiB is written.
    const std::string full(61440, 'z');
    auto w = call("/api/host/clipboard/write", json{{"text", full}}.dump());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, 200) << w->body;
    auto back = app->read(ctx2);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, full);

    // Only the program's own page.
    auto foreign = postJSON(served->port(), "/api/host/clipboard/read", "{}", {"X-Corvantis-Desktop: " + std::string(26, 'A')});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
}

// The file relays' refusals, before any host is asked and when the host cannot be reached; a pull
// that fails leaves no folder behind. The host side of the transfers is the lab test's.
TEST_F(ClipboardRoutesTest, FileRelaysRefuseAndLeaveNothingBehind) {
    test::TempDir cache("clip-pull-cache");
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", cache.str().c_str(), 1), 0);
    test::TempDir src("clip-local");
    std::filesystem::create_directory(src / "folder");
    std::ofstream(src / "a.txt") << "a";
    auto port = test::freeTcpPort();
    ASSERT_TRUE(port) << port.error().text();
    // Nothing listens there: the transfers fail without leaving this computer.
    const std::string invite = "corvantis://127.0.0.1:" + std::to_string(*port) + "?fp=" + std::string(64, '0') +
                               "&token=" + std::string(43, 'A');
    const json record{{"id", "AAAA"}, {"name", "a.txt"}, {"size", 1}};
    const auto pull = [&](json files) { return json{{"invite", invite}, {"session", "S"}, {"files", std::move(files)}}; };

    // No files on the clipboard: the page pastes text instead.
    ASSERT_TRUE(app->write(ctx2, "只有文字").ok());
    auto none = call("/api/host/clipboard/paste-files", json{{"invite", invite}, {"session", "S"}}.dump());
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(none->status, 200) << none->body;
    EXPECT_EQ(json::parse(none->body), (json{{"empty", true}}));

    struct Case {
        const char* name;
        std::string path, body;
        int status;
        std::string error;
        std::vector<std::string> clipboardFiles;  // put on the clipboard first when not empty
    };
    const std::vector<Case> cases = {
        {"paste without a session", "/api/host/clipboard/paste-files", json{{"invite", invite}}.dump(), 400,
         "远控会话信息无效"},
        {"paste with a 129-byte session", "/api/host/clipboard/paste-files",
         json{{"invite", invite}, {"session", std::string(129, 'S')}}.dump(), 400, "远控会话信息无效"},
        {"paste of a folder alone", "/api/host/clipboard/paste-files", json{{"invite", invite}, {"session", "S"}}.dump(),
         400, std::string(input::kClipboardFolderText), {(src / "folder").string()}},
        {"paste to an unreachable host", "/api/host/clipboard/paste-files",
         json{{"invite", invite}, {"session", "S"}}.dump(), 502, "剪贴板文件传输中断，请重试", {(src / "a.txt").string()}},
        {"pull of nothing", "/api/host/clipboard/pull-files", pull(json::array()).dump(), 400, "剪贴板文件请求无效"},
        {"pull of 21 records", "/api/host/clipboard/pull-files", pull(json(std::vector<json>(21, record))).dump(), 400,
         "剪贴板文件请求无效"},
        {"pull of a record without a name", "/api/host/clipboard/pull-files", pull(json::array({{{"id", "A"}}})).dump(),
         400, "剪贴板文件请求无效"},
        {"pull with a bad invite", "/api/host/clipboard/pull-files",
         json{{"invite", "nope"}, {"session", "S"}, {"files", {record}}}.dump(), 400, ""},
        {"pull of a device name", "/api/host/clipboard/pull-files",
         pull(json::array({{{"id", "A"}, {"name", "CON.txt"}, {"size", 1}}})).dump(), 400, "远端文件名无效"},
        {"pull from an unreachable host", "/api/host/clipboard/pull-files", pull(json::array({record})).dump(), 502,
         "拉取远端剪贴板文件失败，请重试"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.clipboardFiles.empty()) {
            ASSERT_TRUE(app->writeFiles(ctx2, c.clipboardFiles).ok());
        }
        auto r = call(c.path, c.body);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, c.status) << r->body;
        if (!c.error.empty()) {
            EXPECT_EQ(errorText(*r), c.error);
        } else {
            EXPECT_FALSE(errorText(*r).empty());
        }
    }
    const auto pulls = cache.path() / "Tavimor" / "ClipboardPull";
    EXPECT_TRUE(std::filesystem::is_empty(pulls)) << std::filesystem::directory_iterator(pulls)->path();
    ::unsetenv("XDG_CACHE_HOME");
}

// Without a reachable X server the routes say so; a later call tries to open it again.
TEST(ClipboardRoutesNoDisplay, AnUnreachableClipboardIsReportedAndRetried) {
    int opened = 0;
    auto clipboard = std::make_shared<input::LocalClipboard>([&opened]() -> Result<std::unique_ptr<input::Clipboard>> {
        ++opened;
        return Error("open X display for the clipboard: :999");
    });
    auto ctx = Context::withCancel(Context::background());
    auto desktop = host::Desktop::NewDesktop(ctx, FakeRuns().env(), "无屏");
    const std::string key(26, 'K');
    Served served(viewer::DesktopEndpoints{key, desktop, clipboard});
    ASSERT_TRUE(served.ok()) << served.error();
    for (const char* path : {"/api/host/clipboard/read", "/api/host/clipboard/write"}) {
        SCOPED_TRACE(path);
        auto r = postJSON(served.port(), path, std::string(path).ends_with("read") ? "{}" : R"({"text":"x"})",
                          {"X-Corvantis-Desktop: " + key});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(errorText(*r), "open X display for the clipboard: :999");
    }
    EXPECT_EQ(opened, 2);
    (void)served.stop();
    desktop->Close();
}

}  // namespace
}  // namespace corvantis::viewertest
