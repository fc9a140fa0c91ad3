// The session's file routes over a real server run on 127.0.0.1 with a viewer made of our own
// WebRTC layers: the session-bound admission and its texts, uploads into the Downloads folder
// (whole, cut, ended with the session), and the host's offer with inbox and download.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/files.hpp"
#include "host/server.hpp"
#include "host/session.hpp"
#include "http/test_client.hpp"
#include "support/files.hpp"
#include "transfer/transfer.hpp"
#include "transport_fake_viewer.hpp"

using namespace corvantis;
using namespace corvantis::host;
using namespace std::chrono_literals;
using servertest::TestClient;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string errorOf(const servertest::RawResponse& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : "";
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

// A server run whose capture only waits, a staging folder of its own, and a test route that hands
// a streaming request to shareFile (the page's share reaches it through the desktop service).
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::setenv("TMPDIR", staging.str().c_str(), 1), 0);
        ASSERT_EQ(::setenv("XDG_CACHE_HOME", cache.str().c_str(), 1), 0);
        Options o;
        o.Listen = net::Endpoint{{127, 0, 0, 1}, 0};
        o.Encoder = "auto";
        o.downloads = downloads.str();
        ServeHooks hooks;
        hooks.routes = [](http::Router& r, const std::shared_ptr<Host>& h) {
            http::RouteOptions stream;
            stream.stream = true;
            stream.bodyLimit = std::size_t{1} << 40;
            std::weak_ptr<Host> weak = h;
            return r.handle("POST", "/test/share", [weak](const http::HttpRequest& req, http::HttpResponse& res) {
                if (auto host = weak.lock()) shareFile(host, req, res);
            }, stream);
        };
        CaptureFn capture = [](const Ctx& ctx, capture::Config, const auto&) -> Status {
            ctx->wait();
            return {};
        };
        std::promise<std::pair<std::shared_ptr<Host>, pairing::Invite>> ready;
        thread = std::thread([&, o, hooks, capture] {
            (void)serve(ctx, nullptr, capture,
                        [&](const std::shared_ptr<Host>& h, const pairing::Invite& inv) { ready.set_value({h, inv}); }, o,
                        hooks);
        });
        auto r = ready.get_future().get();
        host = r.first;
        invite = r.second;
    }
    void TearDown() override {
        ctx->cancel();
        thread.join();
        ::unsetenv("TMPDIR");
        ::unsetenv("XDG_CACHE_HOME");
    }

    // Connects the fake viewer; `waitConnected` waits for the connection to be established.
    void connect(bool waitConnected = true) {
        auto c = TestClient::connect(invite.address.port);
        ASSERT_TRUE(c.ok());
        nlohmann::json j{{"preset", "wifi"}, {"offer", {{"type", "offer"}, {"sdp", viewer.offer()}}}};
        auto r = (*c)->request("POST", "/connect", j.dump(),
                               "Content-Type: application/json\r\nAuthorization: Bearer " + invite.token + "\r\n");
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->status, 200) << r->body;
        auto answer = nlohmann::json::parse(r->body);
        session = answer.value("session", "");
        answerSdp = answer["answer"].value("sdp", "");
        if (!waitConnected) return;
        ASSERT_TRUE(viewer.start(answerSdp).ok());
        ASSERT_TRUE(eventually([&] { return live() != nullptr && live()->connected->done(); }, 10s));
    }
    std::shared_ptr<Session> live() {
        std::lock_guard lk(host->mu);
        return host->active;
    }
    std::string headers(const std::string& sessionId, const std::string& token, const std::string& more = "") const {
        return "Authorization: Bearer " + token + "\r\nX-Corvantis-Session: " + sessionId + "\r\n" + more;
    }
    std::string fileHeaders(const std::string& name, const std::string& type = "application/octet-stream") const {
        return headers(session, invite.token,
                       "Content-Type: " + type + "\r\nX-Corvantis-Filename: " + transfer::EncodeName(name) + "\r\n");
    }
    Result<servertest::RawResponse> call(const std::string& method, const std::string& target, const std::string& body,
                                         const std::string& extra) {
        auto c = TestClient::connect(invite.address.port);
        if (!c) return c.error();
        return (*c)->request(method, target, body, extra);
    }
    fs::path tavimor() const { return downloads.path() / "Tavimor"; }

    test::TempDir downloads{"files-downloads"};
    test::TempDir staging{"files-staging"};
    test::TempDir cache{"files-cache"};
    fs::path pasteCache() const { return cache.path() / "Tavimor" / "ClipboardPaste"; }
    Ctx ctx = Context::withCancel(Context::background());
    std::thread thread;
    std::shared_ptr<Host> host;
    pairing::Invite invite;
    rtc::test::FakeViewer viewer;
    std::string session;
    std::string answerSdp;
};

}  // namespace

TEST_F(FilesTest, UploadsAreBoundToTheLiveConnectedSession) {
    const std::string body = "hello";
    // No session yet.
    auto none = call("POST", "/files/upload", body, fileHeaders("a.txt"));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->status, 401);
    EXPECT_EQ(errorOf(*none), kUploadNotInSessionText);

    // A session that is not connected yet.
    connect(false);
    auto early = call("POST", "/files/upload", body, fileHeaders("a.txt"));
    ASSERT_TRUE(early.ok());
    EXPECT_EQ(early->status, 409);
    EXPECT_EQ(errorOf(*early), kUploadNotConnectedText);
    ASSERT_TRUE(viewer.start(answerSdp).ok());
    ASSERT_TRUE(eventually([&] { return live() && live()->connected->done(); }, 10s));

    struct Case {
        std::string what, extra, body;
        int status;
        std::string_view error;
    };
    const std::string name = "X-Corvantis-Filename: a.txt\r\n";
    const std::string octet = "Content-Type: application/octet-stream\r\n";
    const std::vector<Case> cases = {
        {"another session's id", headers("AAAAAAAAAAAAAAAAAAAAAAAAAA", invite.token, octet + name), body, 401,
         kUploadNotInSessionText},
        {"no session header", "Authorization: Bearer " + invite.token + "\r\n" + octet + name, body, 401,
         kUploadNotInSessionText},
        {"another token", headers(session, "x" + invite.token.substr(1), octet + name), body, 401,
         kUploadNotInSessionText},
        {"empty body", fileHeaders("a.txt"), "", 400, kEmptyFileText},
        {"too large", fileHeaders("a.txt") + "Content-Length: 536870913\r\n", "", 413, kFileTooLargeText},
        {"json", fileHeaders("a.txt", "application/json"), body, 415, kUploadFormatText},
        {"no type", headers(session, invite.token, name), body, 415, kUploadFormatText},
        {"../x", fileHeaders("../x"), body, 400, transfer::kInvalidNameText},
        {"a/b", fileHeaders("a/b"), body, 400, transfer::kInvalidNameText},
        {"CON.txt", fileHeaders("CON.txt"), body, 400, transfer::kInvalidNameText},
        {"nul", fileHeaders("nul"), body, 400, transfer::kInvalidNameText},
        {"control", fileHeaders("a\tb.txt"), body, 400, transfer::kInvalidNameText},
        {"empty name", fileHeaders(""), body, 400, transfer::kInvalidNameText},
        {"241 bytes", fileHeaders(std::string(237, 'n') + ".txt"), body, 400, transfer::kInvalidNameText},
    };
    for (const auto& c : cases) {
        Result<servertest::RawResponse> r = Error("unsent");
        if (c.what == "too large") {
            // Declared only: the answer comes from the header, before any body.
            auto client = TestClient::connect(invite.address.port);
            ASSERT_TRUE(client.ok());
            ASSERT_TRUE((*client)->send("POST /files/upload HTTP/1.1\r\nHost: t\r\n" + c.extra + "\r\n").ok());
            r = (*client)->read();
        } else {
            r = call("POST", "/files/upload", c.body, c.extra);
        }
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(errorOf(*r), c.error) << c.what;
    }
    EXPECT_TRUE(namesIn(tavimor()).empty());

    // The right session stores the file; the same name again gets a free one.
    const std::string data = pattern(3 << 20, 1);
    for (std::string stored : {"报告 1.bin", "报告 1 (2).bin"}) {
        auto ok = call("POST", "/files/upload", data, fileHeaders("报告 1.bin"));
        ASSERT_TRUE(ok.ok());
        ASSERT_EQ(ok->status, 200) << ok->body;
        auto j = nlohmann::json::parse(ok->body);
        EXPECT_EQ(j.value("name", ""), stored);
        EXPECT_EQ(j.value("size", 0u), data.size());
        EXPECT_EQ(readAll(tavimor() / stored), data);
    }

    // After the session ended its identifier admits nothing.
    closeSession(live());
    auto after = call("POST", "/files/upload", body, fileHeaders("late.txt"));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->status, 401);
    EXPECT_EQ(namesIn(tavimor()), (std::vector<std::string>{"报告 1 (2).bin", "报告 1.bin"}));
}

TEST_F(FilesTest, ACutOrEndedUploadLeavesNoFile) {
    connect();
    const std::string part = pattern(1 << 20, 2);
    const auto head = [&](const std::string& name) {
        return "POST /files/upload HTTP/1.1\r\nHost: t\r\n" + fileHeaders(name) + "Content-Length: " +
               std::to_string(8 << 20) + "\r\n\r\n" + part;
    };
    // The viewer goes away half-way.
    {
        auto c = TestClient::connect(invite.address.port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE((*c)->send(head("cut.bin")).ok());
        ASSERT_TRUE(eventually([&] { return namesIn(tavimor()).size() == 1; }));  // the temporary file
    }
    EXPECT_TRUE(eventually([&] { return namesIn(tavimor()).empty(); })) << namesIn(tavimor()).front();

    // A second upload while one runs is refused; the session ends during the first.
    auto c = TestClient::connect(invite.address.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->send(head("ended.bin")).ok());
    ASSERT_TRUE(eventually([&] { return namesIn(tavimor()).size() == 1; }));
    auto busy = call("POST", "/files/upload", "abc", fileHeaders("b.txt"));
    ASSERT_TRUE(busy.ok());
    EXPECT_EQ(busy->status, 409);
    EXPECT_EQ(errorOf(*busy), kUploadBusyText);
    const auto t0 = std::chrono::steady_clock::now();
    closeSession(live());
    EXPECT_TRUE((*c)->waitClosed(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(eventually([&] { return namesIn(tavimor()).empty(); }));
}

TEST_F(FilesTest, TheOfferIsDownloadedOnceAndEndsWithTheSession) {
    const auto share = [&](const std::string& name, const std::string& data) {
        return call("POST", "/test/share", data,
                    "Content-Type: application/octet-stream\r\nX-Corvantis-Filename: " + transfer::EncodeName(name) +
                        "\r\n");
    };
    const auto inboxFile = [&]() -> nlohmann::json {
        auto r = call("GET", "/files/inbox", "", headers(session, invite.token));
        if (!r.ok() || r->status != 200) return "failed";
        return nlohmann::json::parse(r->body).value("file", nlohmann::json());
    };
    auto noViewer = share("a.txt", "abc");
    ASSERT_TRUE(noViewer.ok());
    EXPECT_EQ(noViewer->status, 409);
    EXPECT_EQ(errorOf(*noViewer), kShareNotConnectedText);

    connect();
    EXPECT_TRUE(inboxFile().is_null());
    auto badName = share("CON.txt", "abc");
    ASSERT_TRUE(badName.ok());
    EXPECT_EQ(badName->status, 400);
    EXPECT_EQ(errorOf(*badName), transfer::kInvalidNameText);

    const std::string data = pattern(5 << 20, 3);
    auto offered = share("图 片.png", data);
    ASSERT_TRUE(offered.ok());
    ASSERT_EQ(offered->status, 200) << offered->body;
    const auto record = nlohmann::json::parse(offered->body)["file"];
    EXPECT_EQ(record.value("name", ""), "图 片.png");
    EXPECT_EQ(record.value("size", 0u), data.size());
    EXPECT_EQ(inboxFile(), record);
    EXPECT_EQ(namesIn(staging.path()).size(), 1u);

    auto second = share("b.txt", "b");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->status, 409);
    EXPECT_EQ(errorOf(*second), kShareBusyText);

    const std::string id = record.value("id", "");
    auto other = call("GET", "/files/inbox", "", headers(session, "nope"));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->status, 401);
    EXPECT_EQ(errorOf(*other), kReceiveNotInSessionText);
    auto head = call("HEAD", "/files/download?id=" + id, "", headers(session, invite.token));
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->status, 405);
    EXPECT_EQ(head->allow, "GET");
    auto wrong = call("GET", "/files/download?id=WRONG", "", headers(session, invite.token));
    ASSERT_TRUE(wrong.ok());
    EXPECT_EQ(wrong->status, 404);
    EXPECT_EQ(errorOf(*wrong), kDownloadGoneText);

    // A download cut half-way leaves the offer; a whole one takes it away with its staging file.
    {
        auto c = TestClient::connect(invite.address.port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE((*c)->send("GET /files/download?id=" + id + " HTTP/1.1\r\nHost: t\r\n" +
                               headers(session, invite.token) + "\r\n").ok());
        EXPECT_TRUE(eventually([&] { return inboxFile().is_null(); }));  // hidden while it runs
    }
    EXPECT_TRUE(eventually([&] { return inboxFile() == record; }));
    auto got = call("GET", "/files/download?id=" + id, "", headers(session, invite.token));
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->status, 200);
    EXPECT_EQ(got->contentType, "application/octet-stream");
    EXPECT_EQ(got->cacheControl, "no-store");
    EXPECT_TRUE(got->body == data);
    EXPECT_TRUE(inboxFile().is_null());
    EXPECT_TRUE(eventually([&] { return namesIn(staging.path()).empty(); }));
    auto again = call("GET", "/files/download?id=" + id, "", headers(session, invite.token));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->status, 404);

    // An empty file can be offered; the session's end withdraws it and deletes its staging file.
    auto empty = share("empty.txt", "");
    ASSERT_TRUE(empty.ok());
    ASSERT_EQ(empty->status, 200) << empty->body;
    EXPECT_EQ(namesIn(staging.path()).size(), 1u);
    closeSession(live());
    EXPECT_TRUE(eventually([&] { return namesIn(staging.path()).empty(); }));
    auto gone = call("GET", "/files/inbox", "", headers(session, invite.token));
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->status, 401);
}

TEST_F(FilesTest, ClipboardUploadsAreBoundAndLeaveNothingBehindOnFailure) {
    const auto clipHeaders = [&](const std::string& name, const std::string& type = "application/octet-stream") {
        return fileHeaders(name, type);
    };
    auto none = call("POST", "/files/clipboard/upload", "x", clipHeaders("a.txt"));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->status, 401);
    EXPECT_EQ(errorOf(*none), kClipUploadNotInSessionText);
    connect(false);
    auto early = call("POST", "/files/clipboard/upload", "x", clipHeaders("a.txt"));
    ASSERT_TRUE(early.ok());
    EXPECT_EQ(early->status, 409);
    EXPECT_EQ(errorOf(*early), kClipUploadNotConnectedText);
    ASSERT_TRUE(viewer.start(answerSdp).ok());
    ASSERT_TRUE(eventually([&] { return live() && live()->connected->done(); }, 10s));

    struct Case {
        std::string what, raw;  // the request without its body
        int status;
        std::string_view error;
    };
    const std::string octet = "Content-Type: application/octet-stream\r\nX-Corvantis-Filename: a.txt\r\n";
    const auto head = [](const std::string& extra) { return "POST /files/clipboard/upload HTTP/1.1\r\nHost: t\r\n" + extra; };
    const std::vector<Case> cases = {
        {"another session's id", head(headers("AAAAAAAAAAAAAAAAAAAAAAAAAA", invite.token, octet) + "Content-Length: 1\r\n\r\nx"),
         401, kClipUploadNotInSessionText},
        {"another token", head(headers(session, "y" + invite.token.substr(1), octet) + "Content-Length: 1\r\n\r\nx"), 401,
         kClipUploadNotInSessionText},
        {"chunked", head(clipHeaders("a.txt") + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"), 413,
         kClipFileTooLargeText},
        {"over 512 MiB", head(clipHeaders("a.txt") + "Content-Length: 536870913\r\n\r\n"), 413, kClipFileTooLargeText},
        {"json", head(clipHeaders("a.txt", "application/json") + "Content-Length: 1\r\n\r\nx"), 415,
         kClipUploadFormatText},
        {"../x", head(clipHeaders("../x") + "Content-Length: 1\r\n\r\nx"), 400, transfer::kInvalidNameText},
        {"CON.txt", head(clipHeaders("CON.txt") + "Content-Length: 1\r\n\r\nx"), 400, transfer::kInvalidNameText},
        {"empty name", head(clipHeaders("") + "Content-Length: 1\r\n\r\nx"), 400, transfer::kInvalidNameText},
        {"a/b", head(clipHeaders("a/b") + "Content-Length: 1\r\n\r\nx"), 400, transfer::kInvalidNameText},
        {"nul", head(clipHeaders("nul") + "Content-Length: 1\r\n\r\nx"), 400, transfer::kInvalidNameText},
        {"control", head(clipHeaders("a\x01.txt") + "Content-Length: 1\r\n\r\nx"), 400, transfer::kInvalidNameText},
        {"241 bytes", head(clipHeaders(std::string(237, 'n') + ".txt") + "Content-Length: 1\r\n\r\nx"), 400,
         transfer::kInvalidNameText},
    };
    for (const auto& c : cases) {
        auto client = TestClient::connect(invite.address.port);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE((*client)->send(c.raw).ok());
        auto r = (*client)->read();
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(errorOf(*r), c.error) << c.what;
    }
    EXPECT_TRUE(namesIn(pasteCache()).empty());

    // Each upload gets a fresh owner-only folder, keeps its name and is registered for pasting;
    // an empty file is a file.
    const std::string data = pattern(3 << 20, 4);
    std::vector<std::string> ids;
    for (const auto& body : {data, data, std::string()}) {
        auto r = call("POST", "/files/clipboard/upload", body, clipHeaders("报告 1.bin"));
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->status, 200) << r->body;
        auto j = nlohmann::json::parse(r->body);
        EXPECT_EQ(j.value("name", ""), "报告 1.bin");
        EXPECT_EQ(j.value("size", 1u), body.size());
        ids.push_back(j.value("id", ""));
        auto paths = live()->clipboardFiles.resolvePasted({ids.back()});
        ASSERT_TRUE(paths.ok());
        const fs::path p = paths->front();
        EXPECT_EQ(p.filename(), "报告 1.bin");
        EXPECT_EQ(p.parent_path().parent_path(), pasteCache());
        EXPECT_EQ(fs::status(p.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(readAll(p) == body);
    }
    EXPECT_EQ(namesIn(pasteCache()).size(), 3u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);

    // A body that ends early, or a viewer that goes away, leaves no folder.
    {
        auto c = TestClient::connect(invite.address.port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE((*c)->send(head(clipHeaders("cut.bin") + "Content-Length: 8388608\r\n\r\n") + pattern(1 << 20, 5)).ok());
        ASSERT_TRUE(eventually([&] { return namesIn(pasteCache()).size() == 4; }));
    }
    EXPECT_TRUE(eventually([&] { return namesIn(pasteCache()).size() == 3; }));

    // The session's end aborts a running upload at once.
    auto c = TestClient::connect(invite.address.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->send(head(clipHeaders("ended.bin") + "Content-Length: 8388608\r\n\r\n") + pattern(1 << 20, 6)).ok());
    ASSERT_TRUE(eventually([&] { return namesIn(pasteCache()).size() == 4; }));
    const auto t0 = std::chrono::steady_clock::now();
    closeSession(live());
    EXPECT_TRUE((*c)->waitClosed(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(eventually([&] { return namesIn(pasteCache()).size() == 3; }));
    auto after = call("POST", "/files/clipboard/upload", "x", clipHeaders("late.txt"));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->status, 401);
    EXPECT_EQ(errorOf(*after), kClipUploadNotInSessionText);
}

TEST_F(FilesTest, ClipboardDownloadsServeTheLastCopyAsItIsNow) {
    test::TempDir src("clip-src");
    const std::string data = pattern(2 << 20, 7);
    {
        std::ofstream(src / "a.bin", std::ios::binary) << data;
        std::ofstream(src / "b.txt", std::ios::binary) << "b";
    }
    connect();
    auto records = live()->clipboardFiles.registerCopied({(src / "a.bin").string(), (src / "b.txt").string()});
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), 2u);
    const std::string a = (*records)[0].id, b = (*records)[1].id;
    const auto get = [&](const std::string& id, const std::string& token) {
        return call("GET", "/files/clipboard/download?id=" + id, "", headers(session, token));
    };

    auto ok = get(a, invite.token);
    ASSERT_TRUE(ok.ok());
    ASSERT_EQ(ok->status, 200);
    EXPECT_EQ(ok->contentType, "application/octet-stream");
    EXPECT_TRUE(ok->body == data);

    struct Case {
        std::string what, id, token;
        int status;
        std::string_view error;
    };
    // b.txt removed; a.bin grown past 512 MiB (sparse).
    fs::remove(src / "b.txt");
    fs::resize_file(src / "a.bin", transfer::kMaxFileSize + 1);
    const std::vector<Case> cases = {
        {"another token", a, "z" + invite.token.substr(1), 401, kClipDownloadNotInSessionText},
        {"unknown id", "AAAAAAAAAAAAAAAAAAAAAAAAAA", invite.token, 404, kClipDownloadGoneText},
        {"no id", "", invite.token, 404, kClipDownloadGoneText},
        {"removed file", b, invite.token, 404, kClipDownloadUnreadableText},
        {"grown file", a, invite.token, 400, kClipDownloadChangedText},
    };
    for (const auto& c : cases) {
        auto r = get(c.id, c.token);
        ASSERT_TRUE(r.ok()) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(errorOf(*r), c.error) << c.what;
    }

    // A second copy retires the identifiers of the first.
    fs::resize_file(src / "a.bin", 3);
    auto again = live()->clipboardFiles.registerCopied({(src / "a.bin").string()});
    ASSERT_TRUE(again.ok());
    auto old = get(a, invite.token);
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(old->status, 404);
    EXPECT_EQ(errorOf(*old), kClipDownloadGoneText);
    auto fresh = get(again->front().id, invite.token);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->status, 200);
    EXPECT_EQ(fresh->body.size(), 3u);

    // After the session ended the routes admit nothing.
    closeSession(live());
    auto after = get(again->front().id, invite.token);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->status, 401);
    EXPECT_EQ(errorOf(*after), kClipDownloadNotInSessionText);
}
