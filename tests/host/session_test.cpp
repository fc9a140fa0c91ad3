// The live session over a real server run on 127.0.0.1: admission, negotiation, the run task with a
// capture of our own that emits RTP, the data channels, and teardown. The viewer is made of our own
// WebRTC layers (FakeViewer); the browser test covers Chromium.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/server.hpp"
#include "http/test_client.hpp"
#include "host/session.hpp"
#include "host/update_route.hpp"
#include "input/controller.hpp"
#include "rtc/dcep.hpp"
#include "rtc/rtcp.hpp"
#include "support/detached_threads.hpp"
#include "transport_fake_viewer.hpp"

using namespace corvantis;
using namespace corvantis::host;
using namespace std::chrono_literals;
using servertest::TestClient;
using rtc::test::FakeViewer;

namespace {

class RecordingDevice final : public input::Device {
public:
    Status Apply(const input::Event& ev) override {
        std::lock_guard lk(mu);
        events.push_back(ev.type);
        steps.push_back(ev.type == "key" ? fmt::format("key {} {}", ev.code, ev.down) : ev.type);
        return {};
    }
    void ReleaseAll() override {
        {
            std::lock_guard lk(mu);
            steps.push_back("releaseAll");
        }
        releases++;
    }
    [[nodiscard]] bool ClipboardAvailable() const override { return clipboard; }

    // A copy that blocks until the test lets it go or `session` ends; it ignores its own deadline,
    // like an application that takes its time.
    Result<std::string> ClipboardCopy(const Ctx& ctx) override {
        Ctx session;
        {
            std::lock_guard lk(mu);
            session = copySession;
        }
        ContextHook wake(session, [this] {
            std::lock_guard lk(mu);
            cv.notify_all();
        });
        std::unique_lock lk(mu);
        steps.push_back("copy");
        cv.notify_all();
        cv.wait(lk, [&] { return copyReleased || session->done(); });
        copyReleased = false;
        if (!session->done()) {
            steps.push_back("copy done");
        } else {
            steps.push_back(ctx->done() ? "copy ended by its context" : "copy not told of the end");
        }
        return std::string("copied");
    }
    void letCopyGo() {
        std::lock_guard lk(mu);
        copyReleased = true;
        cv.notify_all();
    }
    std::vector<std::string> stepsNow() {
        std::lock_guard lk(mu);
        return steps;
    }
    bool waitSteps(const std::function<bool(const std::vector<std::string>&)>& done) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 10s, [&] { return done(steps); });
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<std::string> steps;  // events, copies and releases in the order they happened
    std::atomic<int> releases{0};
    std::atomic<bool> clipboard{false};
    Ctx copySession = Context::background();
    bool copyReleased = false;
};

// A capture that emits a small H.264-like RTP stream (one packet per frame, marker set) at
// about 100 packets a second with its own SSRC, or fails at once when told to.
struct FakeCapture {
    std::atomic<int> runs{0};
    std::atomic<bool> fail{false};
    std::mutex mu;
    std::vector<capture::Config> configs;

    CaptureFn fn() {
        return [this](const Ctx& ctx, capture::Config cfg,
                      const std::function<Status(std::span<std::uint8_t>)>& onPacket) -> Status {
            const int run = ++runs;
            {
                std::lock_guard lk(mu);
                configs.push_back(cfg);
            }
            if (fail) return Error("ffmpeg exited: no such display");
            std::uint16_t seq = 1000;
            std::uint32_t ts = 0;
            while (!ctx->done()) {
                std::vector<std::uint8_t> p(40, 0);
                p[0] = 0x80;
                p[1] = 0x80 | 96;
                p[2] = seq >> 8;
                p[3] = seq & 0xff;
                p[4] = ts >> 24;
                p[5] = ts >> 16;
                p[6] = ts >> 8;
                p[7] = ts & 0xff;
                p[11] = static_cast<std::uint8_t>(run);  // a new SSRC every run
                p[12] = 0x65;                          // an IDR slice NAL header
                ++seq;
                ts += 3000;
                if (auto st = onPacket(p); !st) return st;
                ctx->waitFor(10ms);
            }
            return {};
        };
    }
};

struct HostRun {
    Ctx ctx = Context::withCancel(Context::background());
    std::shared_ptr<RecordingDevice> device = std::make_shared<RecordingDevice>();
    FakeCapture capture;
    std::promise<std::pair<std::shared_ptr<Host>, pairing::Invite>> ready;
    std::shared_ptr<Host> host;
    pairing::Invite invite;
    std::thread thread;
    std::mutex mu;
    std::vector<std::pair<bool, std::string>> notes;
    std::condition_variable endGate;
    bool holdEnds = false;

    HostRun() {
        Options o;
        o.Listen = net::Endpoint{{127, 0, 0, 1}, 0};
        o.Encoder = "auto";
        o.onSession = [this](bool active, const std::string& problem) {
            std::unique_lock lk(mu);
            notes.emplace_back(active, problem);
            // A listener as slow as a blocked reader of standard output, while the test says so.
            endGate.wait(lk, [&] { return active || !holdEnds; });
        };
        thread = std::thread([this, o] {
            (void)serve(ctx, device, capture.fn(),
                        [this](const std::shared_ptr<Host>& h, const pairing::Invite& inv) { ready.set_value({h, inv}); },
                        o);
        });
        auto r = ready.get_future().get();
        host = r.first;
        invite = r.second;
    }
    ~HostRun() {
        releaseEnds();
        ctx->cancel();
        thread.join();
    }
    void holdEndsInListener() {
        std::lock_guard lk(mu);
        holdEnds = true;
    }
    void releaseEnds() {
        {
            std::lock_guard lk(mu);
            holdEnds = false;
        }
        endGate.notify_all();
    }

    std::string auth(const std::string& token) const { return "Authorization: Bearer " + token + "\r\n"; }
    Result<servertest::RawResponse> post(const std::string& path, const std::string& body,
                                         std::optional<std::string> token = std::nullopt) {
        auto c = TestClient::connect(invite.address.port);
        if (!c) return c.error();
        return (*c)->request("POST", path, body,
                             "Content-Type: application/json\r\n" + auth(token ? *token : invite.token));
    }
    Result<servertest::RawResponse> connect(const std::string& sdp, const std::string& preset = "balanced") {
        nlohmann::json j{{"preset", preset}, {"offer", {{"type", "offer"}, {"sdp", sdp}}}};
        return post("/connect", j.dump());
    }
    // An offer from `viewer` answered and the viewer started on the answer; the answer's JSON.
    std::optional<nlohmann::json> startSession(FakeViewer& viewer, const std::string& preset = "wifi") {
        auto r = connect(viewer.offer(), preset);
        if (!r.ok() || r->status != 200) {
            ADD_FAILURE() << "/connect: " << (r.ok() ? r->body : r.error().text());
            return std::nullopt;
        }
        auto answer = nlohmann::json::parse(r->body);
        if (auto st = viewer.start(answer["answer"].value("sdp", "")); !st) {
            ADD_FAILURE() << "viewer: " << st.error().text();
            return std::nullopt;
        }
        return answer;
    }
    std::shared_ptr<Session> active() {
        std::lock_guard lk(host->mu);
        return host->active;
    }
    bool waitNotes(std::size_t n, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lk(mu);
                if (notes.size() >= n) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

std::vector<std::string> textsOn(const FakeViewer::Seen& v, std::uint16_t stream) {
    std::vector<std::string> out;
    for (const auto& m : v.messages)
        if (m.stream == stream && m.ppid == rtc::dcep::kPpidString) out.emplace_back(m.data.begin(), m.data.end());
    return out;
}

bool hasType(const std::vector<std::string>& texts, std::string_view type) {
    for (const auto& t : texts) {
        auto j = nlohmann::json::parse(t, nullptr, false);
        if (j.is_object() && j.value("type", "") == type) return true;
    }
    return false;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(SessionRules, H264FmtpAndExtMapId) {
    EXPECT_EQ(h264Fmtp(31), "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
    EXPECT_EQ(h264Fmtp(40).substr(h264Fmtp(40).size() - 6), "42e028");
    EXPECT_EQ(h264Fmtp(42).substr(h264Fmtp(42).size() - 6), "42e02a");
    EXPECT_EQ(h264Fmtp(52).substr(h264Fmtp(52).size() - 6), "42e034");

    const std::string base =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n"
        "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=rtpmap:96 H264/90000\r\n";
    struct Case {
        std::string extmap;
        int want;
    } cases[] = {
        {"a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n", 6},
        {"a=extmap:7/sendonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n", 7},
        {"a=extmap:15 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n", 0},  // two-byte form only
        {"a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\r\n", 0},
        {"", 0},  // only the audio section names it
    };
    for (const auto& c : cases) EXPECT_EQ(videoExtMapID(base + c.extmap, kPlayoutDelayURI), c.want) << c.extmap;
    EXPECT_EQ(videoExtMapID("not sdp", kPlayoutDelayURI), 0);
}

TEST(SessionRules, ChannelAdmission) {
    Session s;
    struct Step {
        channelInfo ch;
        bool want;
    } steps[] = {
        {{"control", false, std::nullopt, std::nullopt}, false},  // unordered control
        {{"control", true, std::uint16_t{3}, std::nullopt}, false},
        {{"control", true, std::nullopt, std::uint16_t{500}}, false},
        {{"chat", true, std::nullopt, std::nullopt}, false},
        {{"control", true, std::nullopt, std::nullopt}, true},
        {{"control", true, std::nullopt, std::nullopt}, false},  // a second one
        {{"pointer", false, std::uint16_t{0}, std::nullopt}, true},
        {{"pointer", true, std::nullopt, std::nullopt}, false},
    };
    for (const auto& st : steps) EXPECT_EQ(acceptChannel(s, st.ch), st.want) << st.ch.label;
}

TEST(Session, AdmissionAnswers) {
    HostRun run;
    const std::string offer = rtc::test::chromiumOffer();
    struct Case {
        std::string name, body, token;
        int status;
        std::string error;
    } cases[] = {
        {"wrong token", R"({"preset":"wifi","offer":{"type":"offer","sdp":"v=0"}})", "nope", 401,
         std::string(kGrantInvalidText)},
        {"not json", "{", run.invite.token, 400, ""},
        {"unknown preset", nlohmann::json{{"preset", "ultra"}, {"offer", {{"type", "offer"}, {"sdp", offer}}}}.dump(),
         run.invite.token, 400, std::string(kBadOfferText)},
        {"answer type", nlohmann::json{{"preset", "wifi"}, {"offer", {{"type", "answer"}, {"sdp", offer}}}}.dump(),
         run.invite.token, 400, std::string(kBadOfferText)},
        {"empty sdp", R"({"preset":"wifi","offer":{"type":"offer","sdp":""}})", run.invite.token, 400,
         std::string(kBadOfferText)},
        {"no h264", nlohmann::json{{"preset", "wifi"},
                                   {"offer", {{"type", "offer"},
                                              {"sdp", std::regex_replace(offer, std::regex("H264"), "VP8")}}}}
                        .dump(),
         run.invite.token, 400, std::string(kNegotiationFailedText)},
    };
    for (const auto& c : cases) {
        auto r = run.post("/connect", c.body, c.token);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
        EXPECT_EQ(r->status, c.status) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(nlohmann::json::parse(r->body).value("error", ""), c.error) << c.name;
        }
        EXPECT_EQ(run.active(), nullptr) << c.name;
    }
    // The failed negotiation was torn down and told to the desktop service as an end.
    EXPECT_TRUE(run.waitNotes(1));
    auto d = run.post("/disconnect", R"({"session":""})");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->status, 400);
    EXPECT_EQ(nlohmann::json::parse(d->body).value("error", ""), kBadSessionIdText);
}

TEST(Session, TwoOffersAtOnceAdmitOne) {
    HostRun run;
    const std::string offer = rtc::test::chromiumOffer();
    auto a = std::async(std::launch::async, [&] { return run.connect(offer); });
    auto b = std::async(std::launch::async, [&] { return run.connect(offer); });
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra.ok() && rb.ok());
    std::multiset<int> got{ra->status, rb->status};
    EXPECT_EQ(got, (std::multiset<int>{200, 409}));
    const auto& ok = ra->status == 200 ? *ra : *rb;
    const auto& busy = ra->status == 200 ? *rb : *ra;
    EXPECT_EQ(nlohmann::json::parse(busy.body).value("error", ""), kBusyText);
    auto answer = nlohmann::json::parse(ok.body);
    const std::string id = answer.value("session", "");
    EXPECT_EQ(id.size(), 26u);
    EXPECT_NE(answer["answer"].value("sdp", "").find("profile-level-id=42e028"), std::string::npos);

    // An old identifier leaves the session alone; the current one ends it.
    auto old = run.post("/disconnect", R"({"session":"AAAAAAAAAAAAAAAAAAAAAAAAAA"})");
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(old->status, 204);
    EXPECT_NE(run.active(), nullptr);
    auto d = run.post("/disconnect", nlohmann::json{{"session", id}}.dump());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->status, 204);
    EXPECT_EQ(run.active(), nullptr);
}

TEST(Session, LiveSessionStreamsTakesInputAndEndsOnDisconnect) {
    HostRun run;
    FakeViewer viewer;
    auto r = run.connect(viewer.offer(), "wifi");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << r->body;
    auto answer = nlohmann::json::parse(r->body);
    const std::string id = answer.value("session", "");
    const std::string sdp = answer["answer"].value("sdp", "");
    EXPECT_NE(sdp.find("profile-level-id=42e01f"), std::string::npos);
    ASSERT_TRUE(viewer.start(sdp).ok());
    ASSERT_TRUE(run.waitNotes(1));
    {
        std::lock_guard lk(run.mu);
        EXPECT_EQ(run.notes[0], (std::pair<bool, std::string>{true, ""}));
    }
    ASSERT_TRUE(viewer.waitFor([](const auto& v) { return v.sctpUp && v.rtp.size() >= 10; }));

    viewer.openChannel(0, "control", rtc::dcep::ChannelType::Reliable);
    viewer.openChannel(2, "pointer", rtc::dcep::ChannelType::PartialReliableRexmitUnordered, 0);
    viewer.openChannel(4, "control", rtc::dcep::ChannelType::Reliable);  // a second control
    ASSERT_TRUE(viewer.waitFor([](const auto& v) {
        return hasType(textsOn(v, 0), "capabilities") && hasType(textsOn(v, 0), "stream");
    }));
    ASSERT_TRUE(viewer.waitFor([](const auto& v) {
        return std::find(v.resets.begin(), v.resets.end(), 4) != v.resets.end();
    }));

    // A pointer move and a key on control reach the device; the stream continues across a
    // quality switch, which restarts capture at the new size and says so.
    viewer.sendMessage(2, rtc::dcep::kPpidString, text(R"({"type":"move","x":0.5,"y":0.5,"seq":1})"), false);
    viewer.sendMessage(0, rtc::dcep::kPpidString, text(R"({"type":"key","code":"KeyA","down":true,"seq":2})"));
    viewer.sendMessage(0, rtc::dcep::kPpidString, text(R"({"type":"quality-set","preset":"balanced"})"));
    ASSERT_TRUE(viewer.waitFor([](const auto& v) {
        for (const auto& t : textsOn(v, 0)) {
            auto j = nlohmann::json::parse(t, nullptr, false);
            if (j.is_object() && j.value("type", "") == "stream" && j.value("reason", "") == "手动切换画质") return true;
        }
        return false;
    }));
    const std::size_t before = viewer.with([](const auto& v) { return v.rtp.size(); });
    ASSERT_TRUE(viewer.waitFor([&](const auto& v) { return v.rtp.size() >= before + 10; }));
    {
        std::lock_guard lk(run.capture.mu);
        ASSERT_GE(run.capture.configs.size(), 2u);
        EXPECT_EQ(run.capture.configs.front().Width, 1280);
        EXPECT_EQ(run.capture.configs.back().Width, 1920);
    }
    // Sequence numbers run on across the capture restart, one step at a time.
    viewer.with([](const auto& v) {
        for (std::size_t i = 1; i < v.rtp.size(); ++i) {
            const std::uint16_t a = (v.rtp[i - 1][2] << 8) | v.rtp[i - 1][3];
            const std::uint16_t b = (v.rtp[i][2] << 8) | v.rtp[i][3];
            EXPECT_EQ(static_cast<std::uint16_t>(a + 1), b) << "packet " << i;
        }
        return 0;
    });
    {
        std::lock_guard lk(run.device->mu);
        EXPECT_NE(std::find(run.device->events.begin(), run.device->events.end(), "move"), run.device->events.end());
        EXPECT_NE(std::find(run.device->events.begin(), run.device->events.end(), "key"), run.device->events.end());
    }

    // A second offer meanwhile is refused.
    FakeViewer other;
    auto busy = run.connect(other.offer());
    ASSERT_TRUE(busy.ok());
    EXPECT_EQ(busy->status, 409);

    const int releasesBefore = run.device->releases;
    auto d = run.post("/disconnect", nlohmann::json{{"session", id}}.dump());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->status, 204);
    EXPECT_EQ(run.active(), nullptr);
    EXPECT_GT(run.device->releases, releasesBefore);
    ASSERT_TRUE(run.waitNotes(2));
    std::lock_guard lk(run.mu);
    EXPECT_EQ(run.notes[1], (std::pair<bool, std::string>{false, ""}));
}

// A picture loss the viewer reports (PLI) reaches the running capture as a request for a key frame
// out of turn, as does the connection itself; other feedback (a NACK) does not.
TEST(Session, APictureLossAsksTheCaptureForAKeyFrame) {
    HostRun run;
    FakeViewer viewer;
    ASSERT_TRUE(run.startSession(viewer));
    ASSERT_TRUE(viewer.waitFor([](const auto& v) { return v.rtp.size() >= 5; }));
    const std::uint32_t ssrc = viewer.with([](const auto& v) {
        const auto& p = v.rtp.front();
        return std::uint32_t(p[8]) << 24 | std::uint32_t(p[9]) << 16 | std::uint32_t(p[10]) << 8 | p[11];
    });
    std::shared_ptr<capture::keyFrameRequests> keys;
    {
        std::lock_guard lk(run.capture.mu);
        ASSERT_FALSE(run.capture.configs.empty());
        keys = run.capture.configs.back().keyFrames;
    }
    ASSERT_NE(keys, nullptr) << "the capture run gets the session's requests";
    EXPECT_TRUE(keys->take()) << "the connection asks for a picture at once";

    const std::uint16_t lost[] = {7};
    viewer.sendRtcp(rtc::rtcp::buildNack(1, ssrc, lost));
    const auto raised = [&](std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (keys->take()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };
    ASSERT_TRUE(run.active() != nullptr);
    const auto nackSeen = [&] { return run.active() != nullptr && run.active()->rtcpStats.nack.load() >= 1; };
    for (int i = 0; i < 200 && !nackSeen(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(nackSeen()) << "the NACK reached the host";
    EXPECT_FALSE(keys->take()) << "a NACK is answered by a resend, not a key frame";

    viewer.sendRtcp(rtc::rtcp::buildPli(1, ssrc));
    EXPECT_TRUE(raised(5s)) << "the PLI reached the capture";
}

TEST(Session, CaptureFailureReachesTheViewer) {
    HostRun run;
    run.capture.fail = true;
    FakeViewer viewer;
    auto r = run.connect(viewer.offer(), "wifi");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(viewer.start(nlohmann::json::parse(r->body)["answer"].value("sdp", "")).ok());
    ASSERT_TRUE(viewer.waitFor([](const auto& v) { return v.sctpUp; }));
    viewer.openChannel(0, "control", rtc::dcep::ChannelType::Reliable);
    ASSERT_TRUE(viewer.waitFor([](const auto& v) { return hasType(textsOn(v, 0), "error"); }));
    std::string message;
    viewer.with([&](const auto& v) {
        for (const auto& t : textsOn(v, 0)) {
            auto j = nlohmann::json::parse(t, nullptr, false);
            if (j.value("type", "") == "error") {
                message = j.value("message", "");
                EXPECT_EQ(t.rfind("{\"message\":", 0), 0u) << t;  // members in wire order
            }
        }
        return 0;
    });
    EXPECT_FALSE(message.empty());
    ASSERT_TRUE(run.waitNotes(2));
    std::lock_guard lk(run.mu);
    EXPECT_FALSE(run.notes[1].first);
    EXPECT_EQ(run.notes[1].second, message);
}

// A host about to install an update tells its viewer, which then reconnects by itself.
TEST(Session, AnUpdatingHostTellsItsViewer) {
    HostRun run;
    notifyUpdating(*run.host, "0.7.0");  // no session: nobody to tell, nothing breaks
    FakeViewer viewer;
    auto r = run.connect(viewer.offer());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(viewer.start(nlohmann::json::parse(r->body)["answer"].value("sdp", "")).ok());
    ASSERT_TRUE(viewer.waitFor([](const auto& v) { return v.sctpUp; }));
    notifyUpdating(*run.host, "0.7.0");  // the control channel is not open yet: nothing is sent
    viewer.openChannel(0, "control", rtc::dcep::ChannelType::Reliable);
    ASSERT_TRUE(viewer.waitFor([](const auto& v) { return hasType(textsOn(v, 0), "capabilities"); }));

    notifyUpdating(*run.host, "0.7.0");
    notifyUpdating(*run.host, "");
    ASSERT_TRUE(viewer.waitFor([](const auto& v) {
        int n = 0;
        for (const auto& t : textsOn(v, 0)) n += t.find("host-updating") != std::string::npos;
        return n == 2;
    }));
    std::vector<std::string> notices;
    viewer.with([&](const auto& v) {
        for (const auto& t : textsOn(v, 0)) {
            if (t.find("host-updating") != std::string::npos) notices.push_back(t);
        }
        return 0;
    });
    EXPECT_EQ(notices, (std::vector<std::string>{R"({"type":"host-updating","version":"0.7.0"})",
                                                 R"({"type":"host-updating"})"}));
}

// The listener of session ends (desktop status, the headless mode's standard output) may be slow;
// while it runs, the host still answers: a second offer is told the host is busy.
TEST(Session, ASlowSessionListenerHoldsUpNoRequest) {
    HostRun run;
    run.holdEndsInListener();
    FakeViewer viewer;
    const auto answer = run.startSession(viewer);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(run.waitNotes(1));

    auto disconnect = std::async(std::launch::async, [&] {
        return run.post("/disconnect", nlohmann::json{{"session", answer->value("session", "")}}.dump());
    });
    ASSERT_TRUE(run.waitNotes(2));  // the end reached the listener, which now holds on to it
    auto other = std::async(std::launch::async, [&] { return run.connect(rtc::test::chromiumOffer()); });
    const bool answered = other.wait_for(10s) == std::future_status::ready;
    run.releaseEnds();
    EXPECT_TRUE(answered) << "/connect waited for the session listener";
    auto busy = other.get();
    ASSERT_TRUE(busy.ok());
    EXPECT_EQ(busy->status, 409);  // the ended session counts until its listener has been told
    auto d = disconnect.get();
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->status, 204);
    EXPECT_EQ(run.active(), nullptr);
}

// A clipboard request waits on the session's control task, not on the transport's network thread:
// while it waits, RTCP is counted, ICE checks are answered, video flows and a pointer move is
// handled (and shed, since the request holds the event lock); control messages sent after it are
// applied after it, in order. The session's end ends a waiting request at once and releases the
// keys the viewer held.
TEST(Session, AClipboardRequestWaitsOffTheNetworkThread) {
    HostRun run;
    run.device->clipboard = true;
    FakeViewer viewer;
    const auto answer = run.startSession(viewer);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(viewer.waitFor([](const auto& v) { return v.sctpUp && v.rtp.size() >= 5; }));
    auto s = run.active();
    ASSERT_NE(s, nullptr);
    {
        std::lock_guard lk(run.device->mu);
        run.device->copySession = s->ctx;
    }
    viewer.openChannel(0, "control", rtc::dcep::ChannelType::Reliable);
    viewer.openChannel(2, "pointer", rtc::dcep::ChannelType::PartialReliableRexmitUnordered, 0);
    ASSERT_TRUE(viewer.waitFor([](const auto& v) { return hasType(textsOn(v, 0), "capabilities"); }));
    const auto control = [&](std::string_view msg) { viewer.sendMessage(0, rtc::dcep::kPpidString, text(msg)); };
    const auto count = [](const std::vector<std::string>& steps, std::string_view what) {
        return std::count(steps.begin(), steps.end(), what);
    };

    control(R"({"type":"clipboard-copy","id":"c1"})");
    ASSERT_TRUE(run.device->waitSteps([&](const auto& st) { return count(st, "copy") == 1; }));
    control(R"({"type":"key","code":"KeyA","down":true})");
    control(R"({"type":"key","code":"KeyA","down":false})");
    viewer.sendMessage(2, rtc::dcep::kPpidString, text(R"({"type":"move","x":0.5,"y":0.5,"seq":5,"afterControl":0})"),
                       false);
    // Sent after the move from the same socket: once the host has counted it, the network thread
    // has been through the move.
    const std::uint32_t ssrc = viewer.with([](const auto& v) {
        const auto& p = v.rtp.front();
        return std::uint32_t(p[8]) << 24 | std::uint32_t(p[9]) << 16 | std::uint32_t(p[10]) << 8 | p[11];
    });
    viewer.sendRtcp(rtc::rtcp::buildPli(0xABCD, ssrc));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (s->rtcpStats.pli.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(s->rtcpStats.pli.load(), 1u);
    const auto before = viewer.with([](const auto& v) { return std::pair{v.stunResponses, v.rtp.size()}; });
    ASSERT_TRUE(viewer.waitFor(
        [&](const auto& v) { return v.stunResponses > before.first && v.rtp.size() > before.second + 5; }));
    EXPECT_EQ(run.device->stepsNow(), (std::vector<std::string>{"copy"}));  // nothing overtook the request

    run.device->letCopyGo();
    ASSERT_TRUE(viewer.waitFor([](const auto& v) {
        for (const auto& t : textsOn(v, 0)) {
            if (t == R"({"type":"clipboard-result","id":"c1","text":"copied"})"
                     "\n")
                return true;
        }
        return false;
    }));
    ASSERT_TRUE(run.device->waitSteps([&](const auto& st) { return count(st, "key KeyA false") == 1; }));
    EXPECT_EQ(run.device->stepsNow(),
              (std::vector<std::string>{"copy", "copy done", "key KeyA true", "key KeyA false"}));

    // A key held, then a request that blocks, then a key queued behind it; the viewer disconnects.
    control(R"({"type":"key","code":"KeyB","down":true})");
    control(R"({"type":"clipboard-copy","id":"c2"})");
    control(R"({"type":"key","code":"KeyC","down":true})");
    ASSERT_TRUE(run.device->waitSteps([&](const auto& st) { return count(st, "copy") == 2; }));
    auto d = run.post("/disconnect", nlohmann::json{{"session", answer->value("session", "")}}.dump());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->status, 204);
    EXPECT_EQ(run.device->stepsNow(),
              (std::vector<std::string>{"copy", "copy done", "key KeyA true", "key KeyA false", "key KeyB true",
                                        "copy", "copy ended by its context", "releaseAll"}));
    viewer.with([](const auto& v) {
        for (const auto& t : textsOn(v, 0)) EXPECT_EQ(t.find(R"("id":"c2")"), std::string::npos) << t;
        return 0;
    });
    std::lock_guard lk(run.device->mu);
    EXPECT_EQ(std::count(run.device->events.begin(), run.device->events.end(), "move"), 0);
}

// Every thread of a session (negotiation, the run) is joined by the host: a whole session from
// offer to stop detaches none.
TEST(Session, NoThreadOfASessionIsDetached) {
    const int before = test::detachedThreads();
    {
        HostRun run;
        FakeViewer viewer;
        auto r = run.connect(viewer.offer(), "wifi");
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->status, 200) << r->body;
        ASSERT_TRUE(viewer.start(nlohmann::json::parse(r->body)["answer"].value("sdp", "")).ok());
        ASSERT_TRUE(run.waitNotes(1));
        // A second offer while busy, and the stop with the session still live.
        auto busy = run.connect(rtc::test::chromiumOffer());
        ASSERT_TRUE(busy.ok());
        EXPECT_EQ(busy->status, 409);
    }
    EXPECT_EQ(test::detachedThreads(), before);
}
