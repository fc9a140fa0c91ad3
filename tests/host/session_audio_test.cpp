// The session's sound with a stand-in capture: the viewer's messages, restarts after device
// changes (seven quick ones go on, the eighth ends the sound with "audio-error"), any other failure
// told to the viewer, and one continuous numbering on the track across restarts, stops and starts.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/session_audio.hpp"
#include "support/log_capture.hpp"

namespace corvantis::host {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> rtpPacket(std::uint16_t seq, std::uint32_t ts) {
    std::vector<std::uint8_t> p(16, 0);
    p[0] = 0x80;
    p[1] = audio::kOpusPayloadType;
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    return p;
}

// What the session sees: packets on the track, messages on the control channel, capture runs.
struct harness {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::uint16_t> sequences;
    std::vector<std::uint32_t> timestamps;
    std::vector<std::string> sent;
    int runs = 0;
    Ctx session = Context::withCancel(Context::background());

    // Each run sends `packets` packets numbered from a base of its own, then ends with `end` (or
    // waits for its cancellation when `end` is empty).
    sessionAudio::Options options(int packets, std::function<std::optional<Error>(int run)> end, bool track = true) {
        sessionAudio::Options o;
        o.session = session;
        o.ffmpeg = "ffmpeg";
        o.restartPause = 5ms;
        o.capture = [this, packets, end](const Ctx& ctx, const std::string&, const audio::PacketCallback& cb) -> Status {
            int run;
            {
                std::lock_guard lk(mu);
                run = ++runs;
            }
            const auto base = static_cast<std::uint16_t>(run * 9000);
            for (int i = 0; i < packets; ++i) {
                auto p = rtpPacket(static_cast<std::uint16_t>(base + i), static_cast<std::uint32_t>(run * 7777777 + i * 960));
                if (auto st = cb(p); !st) return st;
            }
            if (auto e = end(run)) return *e;
            ctx->wait();
            return *ctx->err();
        };
        if (track) {
            o.write = [this](std::span<const std::uint8_t> p) -> Status {
                std::lock_guard lk(mu);
                sequences.push_back(static_cast<std::uint16_t>((p[2] << 8) | p[3]));
                timestamps.push_back((std::uint32_t(p[4]) << 24) | (std::uint32_t(p[5]) << 16) |
                                     (std::uint32_t(p[6]) << 8) | p[7]);
                cv.notify_all();
                return {};
            };
        }
        o.send = [this](std::string text) -> Status {
            std::lock_guard lk(mu);
            sent.push_back(std::move(text));
            cv.notify_all();
            return {};
        };
        return o;
    }

    template <class F>
    bool waitUntil(F f, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return f(); });
    }
};

std::string errorText(const std::string& message) {
    auto v = nlohmann::json::parse(message);
    EXPECT_EQ(v.at("type"), "audio-error");
    return v.at("message").get<std::string>();
}

TEST(SessionAudio, DeviceChangesRestartUntilTheEighthQuickOne) {
    struct Case {
        int changes;  // quick device changes in a row before the capture settles
        bool ends;
    };
    for (const auto c : {Case{7, false}, Case{8, true}}) {
        SCOPED_TRACE(c.changes);
        harness h;
        test::LogCapture logs;
        sessionAudio a(h.options(2, [&](int run) -> std::optional<Error> {
            if (run <= c.changes) return wrap("%w: from a stand-in", audio::errDeviceChanged());
            return std::nullopt;
        }));
        ASSERT_TRUE(a.handle("audio-start", 22));
        if (c.ends) {
            ASSERT_TRUE(h.waitUntil([&] { return !h.sent.empty(); }));
            EXPECT_EQ(errorText(h.sent.front()), kAudioStoppedText);
            EXPECT_EQ(h.runs, 8);
            EXPECT_EQ(logs.matching("[audio] 默认播放设备变更或重置，正在自动重新采集").size(), 7u);
            EXPECT_EQ(logs.matching("[audio] 系统声音采集停止: audio playback device changed").size(), 1u);
        } else {
            // The eighth run keeps streaming.
            ASSERT_TRUE(h.waitUntil([&] { return h.sequences.size() == 16; }));
            EXPECT_TRUE(a.running());
            std::lock_guard lk(h.mu);
            EXPECT_TRUE(h.sent.empty());
        }
        a.stop();
        EXPECT_FALSE(a.running());
    }
}

TEST(SessionAudio, OneNumberingAcrossRestartsStopsAndStarts) {
    harness h;
    // Runs 1 and 2 end with a device change; run 3 streams until stopped; run 4 after a new start.
    sessionAudio a(h.options(5, [](int run) -> std::optional<Error> {
        if (run <= 2) return audio::errDeviceChanged();
        return std::nullopt;
    }));
    a.start();
    ASSERT_TRUE(h.waitUntil([&] { return h.sequences.size() == 15; }));
    a.handle("audio-stop", 21);
    EXPECT_FALSE(a.running());
    std::this_thread::sleep_for(50ms);
    a.handle("audio-start", 22);
    ASSERT_TRUE(h.waitUntil([&] { return h.sequences.size() == 20; }));
    a.stop();

    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.runs, 4);
    for (std::size_t i = 1; i < h.sequences.size(); ++i) {
        EXPECT_EQ(static_cast<std::uint16_t>(h.sequences[i] - h.sequences[i - 1]), 1) << i;
        const std::uint32_t step = h.timestamps[i] - h.timestamps[i - 1];
        if (i % 5 == 0) {
            // A new source: at least one frame later, and no more than the real pause allows.
            EXPECT_GE(step, 960u) << i;
            EXPECT_LT(step, 48u * 2000) << i;
        } else {
            EXPECT_EQ(step, 960u) << i;
        }
    }
    // The pause between stop and start (at least 50 ms) is in the timestamps.
    EXPECT_GE(h.timestamps[15] - h.timestamps[14], 48u * 50);
}

TEST(SessionAudio, MessagesThatStartNothing) {
    struct Case {
        const char* name;
        bool track;
        std::string type;
        std::size_t size;
        bool handled;
        std::string error;  // the audio-error text sent, if any
    };
    const Case cases[] = {
        {"no track", false, "audio-start", 22, true, std::string(kAudioUnsupportedText)},
        {"padded beyond 1024 bytes", true, "audio-start", 1025, true, ""},
        {"someone else's", true, "clipboard-get", 30, false, ""},
        {"stop while stopped", true, "audio-stop", 21, true, ""},
    };
    for (const auto& c : cases) {
        harness h;
        sessionAudio a(h.options(1, [](int) { return std::nullopt; }, c.track));
        EXPECT_EQ(a.handle(c.type, c.size), c.handled) << c.name;
        std::this_thread::sleep_for(30ms);
        std::lock_guard lk(h.mu);
        EXPECT_EQ(h.runs, 0) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(h.sent.empty()) << c.name;
        } else {
            ASSERT_EQ(h.sent.size(), 1u) << c.name;
            EXPECT_EQ(errorText(h.sent[0]), c.error) << c.name;
        }
    }
}

TEST(SessionAudio, SecondStartChangesNothingAndAnEndedSessionStartsNone) {
    harness h;
    sessionAudio a(h.options(1, [](int) { return std::nullopt; }));
    a.handle("audio-start", 22);
    ASSERT_TRUE(h.waitUntil([&] { return h.sequences.size() == 1; }));
    a.handle("audio-start", 22);
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lk(h.mu);
        EXPECT_EQ(h.runs, 1);
    }
    // The session ending stops the capture by itself; a start afterwards does nothing.
    h.session->cancel();
    a.stop();
    EXPECT_FALSE(a.running());
    a.handle("audio-start", 22);
    std::this_thread::sleep_for(30ms);
    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.runs, 1);
    EXPECT_TRUE(h.sent.empty());
}

TEST(SessionAudio, AnyOtherFailureIsToldAndEndsTheSound) {
    harness h;
    test::LogCapture logs;
    sessionAudio a(h.options(3, [](int) -> std::optional<Error> { return Error("Opus encoder: exit status 1: boom"); }));
    a.start();
    ASSERT_TRUE(h.waitUntil([&] { return !h.sent.empty(); }));
    EXPECT_EQ(errorText(h.sent[0]), kAudioStoppedText);
    EXPECT_EQ(h.runs, 1);
    EXPECT_EQ(logs.matching("[audio] 系统声音采集停止: Opus encoder: exit status 1: boom").size(), 1u);
    a.stop();
}

}  // namespace
}  // namespace corvantis::host

namespace corvantis::host {
namespace {

TEST(SessionAudio, RoutingIsPreparedOnceAndUndoneOnceEvenWhenTheEndComesFirst) {
    struct Case {
        const char* name;
        bool prepareFirst;
        int applied, undone;
    };
    for (const auto c : {Case{"prepared, then restored", true, 1, 1}, Case{"restored before it was prepared", false, 0, 0}}) {
        harness h;
        std::atomic<int> applied{0}, undone{0};
        auto o = h.options(1, [](int) { return std::nullopt; });
        o.route = [&]() -> std::function<void()> {
            ++applied;
            std::this_thread::sleep_for(50ms);  // a slow sound system
            return [&] { ++undone; };
        };
        {
            sessionAudio a(std::move(o));
            if (c.prepareFirst) {
                a.prepareRouting();
                a.prepareRouting();
                const auto until = std::chrono::steady_clock::now() + 5s;
                while (applied.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            }
            a.restoreRouting();
            a.prepareRouting();  // too late: the session has ended
            a.restoreRouting();
        }
        EXPECT_EQ(applied.load(), c.applied) << c.name;
        EXPECT_EQ(undone.load(), c.undone) << c.name;
    }
}

}  // namespace
}  // namespace corvantis::host
