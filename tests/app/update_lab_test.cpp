// The real program updated by its peers: corvantis-desktop --headless shares an Xvfb from a lab
// host whose loopback also holds a local HTTPS distribution host with a signed release. A LAN peer
// asks GET /update until the release is downloaded and verified, then triggers the install: the
// program starts the staged installer silently in its stage folder and stops by itself. With three
// programs, one page's "update all devices" reaches the others through discovery.
#include <signal.h>

#include <chrono>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lab/lab.hpp"
#include "pairing/pinned_client.hpp"
#include "signaling/signaling.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"
#include "update/dist_server.hpp"
#include "update/publisher.hpp"
#include "update/updater.hpp"
#include "viewer/http_client.hpp"

namespace corvantis::test {
namespace {

using namespace std::chrono_literals;
using viewertest::inNetns;

Result<pairing::HttpResponse> callUpdate(const Lab& lab, const pairing::Invite& invite, const std::string& method,
                                         const std::string& body = {}) {
    Result<pairing::HttpResponse> out = Error("not run");
    auto s = inNetns(lab.ns(1), [&] {
        pairing::PinnedClient client(invite, 5s);
        pairing::HttpRequest req;
        req.method = method;
        req.target = "/update";
        if (!body.empty()) {
            req.body = body;
            req.header("Content-Type", "application/json");
        }
        out = client.Do(Context::withTimeout(Context::background(), 10s), req);
    });
    if (!s) return s.error();
    return out;
}

update::UpdateStatus statusOf(const pairing::HttpResponse& res) {
    update::UpdateStatus s;
    if (auto j = signaling::parseJSON(res.body)) (void)update::jsonDecode(*j, s);
    return s;
}

// One program in lab host `host` with its own desktop, folders and distribution host publishing
// `version` (or answering the manifest with `manifestStatus` when it is not 200).
struct Node {
    int host = 0;
    std::filesystem::path dir;
    std::optional<DistServer> dist;
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<Process> proc;
    std::string pageKey;
    std::uint16_t pagePort = 0;
    std::filesystem::path started;
    pairing::Invite invite;

    Status start(const Lab& lab, int h, const std::filesystem::path& root, const update::Signer& signer,
                 const std::string& version, int manifestStatus = 200) {
        host = h;
        dir = root / ("h" + std::to_string(h));
        std::filesystem::create_directories(dir / "run");
        if (!makeLocalhostCertificate(dir)) return Error("no certificate");
        if (auto s = inNetns(lab.ns(h), [&] { dist.emplace(dir); }); !s) return s;
        const std::string installerPath = "/tavimor/downloads/Tavimor-" + version + ".run";
        const std::string installer = update::readAll(FAKE_INSTALLER_PATH);
        dist->put(kManifest, {manifestStatus, {}, signer.envelope(update::manifestText(
                                                     version, dist->origin() + installerPath, update::sha256Hex(installer),
                                                     static_cast<std::int64_t>(installer.size())))});
        dist->put(installerPath, {200, {}, installer});
        auto x = XvfbServer::Start({.screen = "1024x768x24", .netns = lab.ns(h)});
        if (!x) return x.error();
        xvfb = std::move(*x);
        started = dir / "installer-started.txt";
        std::map<std::string, std::string> env = {
            {"DISPLAY", xvfb->display()},
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"CORVANTIS_UPDATE_MANIFEST_URL", dist->origin() + kManifest},
            {"CORVANTIS_UPDATE_PUBLIC_KEY", signer.publicKey()},
            {"CORVANTIS_UPDATE_CA_FILE", (dir / "cert.pem").string()},
            {"CORVANTIS_TEST_INSTALLER_OUT", started.string()},
        };
        SpawnOptions options;
        options.logPath = artifactPath("program-h" + std::to_string(h) + ".log").string();
        auto p = lab.spawn(h, {CORVANTIS_DESKTOP_BIN, "--headless"}, env, options);
        if (!p) return p.error();
        proc = std::move(*p);
        auto page = proc->waitForLine("^page: http://127\\.0\\.0\\.1:(\\d+)/#desktop=([A-Z2-7]{26})$", 60s);
        if (!page) return page.error();
        pagePort = static_cast<std::uint16_t>(std::stoi(page->groups[1]));
        pageKey = page->groups[2];
        auto inv = proc->waitForLine("^invite: (.*)$", 60s);
        if (!inv) return inv.error();
        auto parsed = pairing::Parse(inv->groups[1]);
        if (!parsed) return parsed.error();
        invite = *parsed;
        invite.token.clear();  // the update routes take no token
        return {};
    }

    // The page's own request to its loopback server.
    Result<viewertest::Reply> page(const Lab& lab, const std::string& method, const std::string& body = {}) const {
        Result<viewertest::Reply> out = Error("not run");
        auto s = inNetns(lab.ns(host), [&] {
            std::vector<std::string> fields = {"X-Corvantis-Desktop: " + pageKey};
            out = method == "GET" ? viewertest::get(pagePort, "/api/host/sync-update", fields)
                                  : viewertest::postJSON(pagePort, "/api/host/sync-update", body, fields);
        });
        if (!s) return s.error();
        return out;
    }

    static inline const std::string kManifest = "/tavimor/updates/linux-amd64.json";
};

// The rows of a sync-update answer by the device's IP address (every lab host has the same name).
std::map<std::string, signaling::Json> rowsByAddress(const viewertest::Reply& r) {
    std::map<std::string, signaling::Json> out;
    auto j = signaling::parseJSON(r.body);
    if (!j || !j->contains("peers")) return out;
    for (const auto& row : (*j)["peers"]) {
        const std::string address = row.value("address", "");
        out[address.substr(0, address.find(':'))] = row;
    }
    return out;
}

TEST(UpdateLab, APeerTriggerInstallsTheNewerReleaseAndTheProgramStops) {
    Lab lab(1);
    if (!lab.up()) return;
    TempDir dir("corvantis-update-lab");
    update::Signer signer;
    Node node;
    ASSERT_TRUE(node.start(lab, 1, dir.path(), signer, "0.7.0")) << (node.proc ? node.proc->describe() : "");
    auto& proc = node.proc;
    const auto& started = node.started;
    const std::string installerPath = "/tavimor/downloads/Tavimor-0.7.0.run";

    // The program checks by itself shortly after start and downloads at once.
    update::UpdateStatus s;
    for (int i = 0; i < 600 && s.state != "ready"; ++i) {
        auto res = callUpdate(lab, node.invite, "GET");
        if (res && res->status == 200) s = statusOf(*res);
        if (s.state != "ready") std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(s.state, "ready") << s.message << "\n" << proc->describe();
    EXPECT_EQ(s.currentVersion, "0.6.0");
    EXPECT_EQ(s.version, "0.7.0");
    EXPECT_EQ(node.dist->hits(installerPath), 1);

    auto res = callUpdate(lab, node.invite, "POST", R"({"install":true})");
    ASSERT_TRUE(res) << res.error().text();
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(statusOf(*res).state, "installing");

    auto code = proc->wait(30s);
    ASSERT_TRUE(code) << proc->describe();
    EXPECT_EQ(*code, 0) << proc->describe();
    for (int i = 0; i < 500 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(10ms);
    auto report = update::readAll(started);
    std::string want;
    for (const auto& e : std::filesystem::directory_iterator(node.dir / "cache" / "Tavimor" / "Updates")) {
        want = e.path().string() + "\n";
    }
    for (const auto& a : update::kInstallerArgs) want += a + "\n";
    EXPECT_EQ(report, want) << "the installer runs silently in its stage, which stays for it";

    std::ifstream logIn(node.dir / "data" / "Tavimor" / "logs" / "tavimor.log");
    std::stringstream log;
    log << logIn.rdbuf();
    EXPECT_NE(log.str().find("[update] 已启动 v0.7.0 静默安装程序，雾梭即将退出并自动重启"), std::string::npos);
}

TEST(UpdateLab, OnePageUpdatesAllDevicesAndAFailingPeerIsReported) {
    Lab lab(3);
    if (!lab.up()) return;
    // Discovery announces by broadcast, which needs a route (guarded: nothing leaves the lab).
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(lab.defaultRoute(i));
    TempDir dir("corvantis-update-lab3");
    update::Signer signer;
    Node a, b, c;
    // A is current; B has a newer release; C's distribution host fails.
    ASSERT_TRUE(a.start(lab, 1, dir.path(), signer, "0.6.0")) << (a.proc ? a.proc->describe() : "");
    ASSERT_TRUE(b.start(lab, 2, dir.path(), signer, "0.7.0")) << (b.proc ? b.proc->describe() : "");
    ASSERT_TRUE(c.start(lab, 3, dir.path(), signer, "0.7.0", 500)) << (c.proc ? c.proc->describe() : "");

    // A's page sees both peers through discovery.
    std::map<std::string, signaling::Json> rows;
    for (int i = 0; i < 600 && rows.size() < 2; ++i) {
        if (auto r = a.page(lab, "GET"); r && r->status == 200) rows = rowsByAddress(*r);
        if (rows.size() < 2) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(rows.size(), 2U) << a.proc->describe();

    // Update all devices: every peer is triggered with install.
    auto r = a.page(lab, "POST", R"({"install":true,"targets":[]})");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    rows = rowsByAddress(*r);
    ASSERT_EQ(rows.size(), 2U) << r->body;
    for (const auto& [name, row] : rows) EXPECT_TRUE(row.contains("status")) << row.dump();

    // B installs and stops by itself; C reports why it cannot.
    auto code = b.proc->wait(60s);
    ASSERT_TRUE(code) << b.proc->describe();
    EXPECT_EQ(*code, 0);
    for (int i = 0; i < 500 && !std::filesystem::exists(b.started); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(b.started)) << "B's installer did not start";

    std::string cState, cMessage;
    for (int i = 0; i < 600 && cState != "error"; ++i) {
        if (auto g = a.page(lab, "GET"); g && g->status == 200) {
            auto now = rowsByAddress(*g);
            if (auto it = now.find(Lab::address(3)); it != now.end() && it->second.contains("status")) {
                cState = it->second["status"].value("state", "");
                cMessage = it->second["status"].value("message", "");
            }
        }
        if (cState != "error") std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(cState, "error");
    EXPECT_EQ(cMessage, "暂时无法检查更新：update server returned HTTP 500");
    EXPECT_TRUE(c.proc->running());
    EXPECT_FALSE(std::filesystem::exists(c.started));
    EXPECT_TRUE(a.proc->running()) << "the asking node is current and stays";

    for (auto* n : {&a, &c}) {
        n->proc->signal(SIGINT);
        auto exit = n->proc->wait(20s);
        ASSERT_TRUE(exit) << n->proc->describe();
        EXPECT_EQ(*exit, 0);
    }
}

}  // namespace
}  // namespace corvantis::test
