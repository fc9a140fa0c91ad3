// Discovery within a sharing run, without sockets: a start that keeps failing shows the retrying
// text, is tried five more times and then shows the final text; a stop ends the retries at once.
// Requests to devices fail with their texts while there is no discovery.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/desktop.hpp"
#include "host/desktop_request.hpp"

using namespace corvantis;
using namespace corvantis::host;
using namespace std::chrono_literals;

namespace {

struct Env {
    std::atomic<int> attempts = 0;
    std::chrono::milliseconds wait{20};

    DesktopEnv make() {
        DesktopEnv e;
        e.preferred = [](const Ctx&) -> std::pair<netinfo::Interface, bool> {
            return {netinfo::Interface{"eth0", {10, 77, 0, 11}, netinfo::kWired, true}, true};
        };
        e.findFFmpeg = [](const Ctx&) -> Result<std::filesystem::path> { return std::filesystem::path("/usr/bin/ffmpeg"); };
        e.openInput = []() -> Result<std::shared_ptr<input::Device>> { return std::shared_ptr<input::Device>(); };
        e.serve = [](const Ctx& ctx, ServeRequest req) -> corvantis::Status {
            pairing::Invite invite;
            invite.address = net::Endpoint{{10, 77, 0, 11}, 41234};
            invite.token = std::string(43, 't');
            invite.fingerprint.fill(0x5a);
            req.onReady(invite);
            ctx->wait();
            return {};
        };
        e.startDiscovery = [this](const Ctx&, const discovery::Own& own) -> Result<std::shared_ptr<discovery::Service>> {
            ++attempts;
            EXPECT_EQ(own.address, "10.77.0.11:41234");
            std::string fp;
            for (int i = 0; i < 32; ++i) fp += "5a";
            EXPECT_EQ(own.fingerprint, fp);
            EXPECT_EQ(own.name, "pc");
            return Error("listen for LAN discovery on UDP port 48732: bind: Address already in use");
        };
        e.discoveryRetryWait = wait;
        return e;
    }
};

DesktopStatus waitFor(Desktop& d, const std::function<bool(const DesktopStatus&)>& pred) {
    DesktopStatus s;
    for (int i = 0; i < 500; ++i) {
        s = d.Status();
        if (pred(s)) return s;
        std::this_thread::sleep_for(10ms);
    }
    return s;
}

}  // namespace

TEST(DesktopDiscovery, FailedStartIsRetriedFiveTimesThenReported) {
    Env env;
    auto d = Desktop::NewDesktop(Context::background(), env.make(), "pc");
    d->Start();
    auto s = waitFor(*d, [](const DesktopStatus& st) { return st.discoveryError == kDiscoveryFailedText; });
    EXPECT_EQ(s.discoveryError, kDiscoveryFailedText);
    EXPECT_EQ(s.state, "waiting");
    EXPECT_TRUE(s.devices.empty());
    EXPECT_EQ(env.attempts.load(), 6);
    EXPECT_NE(s.json(true).find(R"("devices":[])"), std::string::npos);
    d->Close();
}

TEST(DesktopDiscovery, StopEndsTheRetriesAndRequestsNeedDiscovery) {
    Env env;
    env.wait = 30s;  // only the stop can end the first wait
    auto d = Desktop::NewDesktop(Context::background(), env.make(), "pc");
    auto none = d->RequestConnection(Context::background(), std::string(64, 'a'));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), kDiscoveryOffText);

    d->Start();
    auto s = waitFor(*d, [](const DesktopStatus& st) { return !st.discoveryError.empty(); });
    EXPECT_EQ(s.discoveryError, kDiscoveryRetryingText);
    auto failed = d->RequestConnection(Context::background(), std::string(64, 'a'));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), kDiscoveryOffText);

    const auto before = std::chrono::steady_clock::now();
    d->Stop();
    auto idle = waitFor(*d, [](const DesktopStatus& st) { return st.state == "idle"; });
    EXPECT_EQ(idle.state, "idle");
    EXPECT_EQ(idle.discoveryError, "");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(env.attempts.load(), 1);
    d->Close();
}
