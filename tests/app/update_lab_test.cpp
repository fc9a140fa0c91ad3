// The real program updated by a peer: corvantis-desktop --headless shares an Xvfb from a lab host
// whose loopback also holds a local HTTPS distribution host with a newer signed release. A LAN
// peer asks GET /update until the release is downloaded and verified, then triggers the install:
// the program starts the staged installer silently in its stage folder and stops by itself.
#include <chrono>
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

TEST(UpdateLab, APeerTriggerInstallsTheNewerReleaseAndTheProgramStops) {
    Lab lab(1);
    if (!lab.up()) return;
    TempDir dir("corvantis-update-lab");
    ASSERT_TRUE(makeLocalhostCertificate(dir.path()));
    update::Signer signer;
    std::optional<DistServer> dist;
    // The distribution host listens on the lab host's own loopback.
    ASSERT_TRUE(inNetns(lab.ns(1), [&] { dist.emplace(dir.path()); }));
    const std::string manifestPath = "/tavimor/updates/linux-amd64.json";
    const std::string installerPath = "/tavimor/downloads/Tavimor-0.7.0.run";
    const std::string installer = update::readAll(FAKE_INSTALLER_PATH);
    ASSERT_FALSE(installer.empty());
    dist->put(manifestPath, {200, {}, signer.envelope(update::manifestText("0.7.0", dist->origin() + installerPath,
                                                                              update::sha256Hex(installer),
                                                                              static_cast<std::int64_t>(installer.size())))});
    dist->put(installerPath, {200, {}, installer});

    auto xvfb = XvfbServer::Start({.screen = "1280x720x24", .netns = lab.ns(1)});
    ASSERT_TRUE(xvfb) << xvfb.error().text();
    std::filesystem::create_directories(dir / "run");
    const auto started = dir / "installer-started.txt";
    std::map<std::string, std::string> env = {
        {"DISPLAY", (*xvfb)->display()},
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"CORVANTIS_UPDATE_MANIFEST_URL", dist->origin() + manifestPath},
        {"CORVANTIS_UPDATE_PUBLIC_KEY", signer.publicKey()},
        {"CORVANTIS_UPDATE_CA_FILE", (dir / "cert.pem").string()},
        {"CORVANTIS_TEST_INSTALLER_OUT", started.string()},
    };
    SpawnOptions options;
    options.logPath = artifactPath("program.log").string();
    auto proc = lab.spawn(1, {CORVANTIS_DESKTOP_BIN, "--headless"}, env, options);
    ASSERT_TRUE(proc) << proc.error().text();
    auto line = (*proc)->waitForLine("^invite: (.*)$", 60s);
    ASSERT_TRUE(line) << (*proc)->describe();
    auto invite = pairing::Parse(line->groups[1]);
    ASSERT_TRUE(invite) << invite.error().text();
    invite->token.clear();  // the update routes take no token

    // The program checks by itself shortly after start and downloads at once.
    update::UpdateStatus s;
    for (int i = 0; i < 600 && s.state != "ready"; ++i) {
        auto res = callUpdate(lab, *invite, "GET");
        if (res && res->status == 200) s = statusOf(*res);
        if (s.state != "ready") std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(s.state, "ready") << s.message << "\n" << (*proc)->describe();
    EXPECT_EQ(s.currentVersion, "0.6.0");
    EXPECT_EQ(s.version, "0.7.0");
    EXPECT_EQ(dist->hits(installerPath), 1);

    auto res = callUpdate(lab, *invite, "POST", R"({"install":true})");
    ASSERT_TRUE(res) << res.error().text();
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(statusOf(*res).state, "installing");

    auto code = (*proc)->wait(30s);
    ASSERT_TRUE(code) << (*proc)->describe();
    EXPECT_EQ(*code, 0) << (*proc)->describe();
    for (int i = 0; i < 500 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(10ms);
    auto report = update::readAll(started);
    std::string want;
    for (const auto& e : std::filesystem::directory_iterator(dir / "cache" / "Tavimor" / "Updates")) {
        want = e.path().string() + "\n";
    }
    for (const auto& a : update::kInstallerArgs) want += a + "\n";
    EXPECT_EQ(report, want) << "the installer runs silently in its stage, which stays for it";

    std::ifstream logIn(dir / "data" / "Tavimor" / "logs" / "tavimor.log");
    std::stringstream log;
    log << logIn.rdbuf();
    EXPECT_NE(log.str().find("[update] 已启动 v0.7.0 静默安装程序，雾梭即将退出并自动重启"), std::string::npos);
}

}  // namespace
}  // namespace corvantis::test
