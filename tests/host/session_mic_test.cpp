// The session's microphone with stand-in sinks: the viewer's messages start one sink and stop it,
// voice packets reach only a running sink, a sink that cannot start is told to the viewer, sinks
// that die soon after each start are started again four times and the fifth death ends it with
// the Ctrl+Alt+M message, a long run resets that count, and howling ends it with reason "feedback".
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/session_mic.hpp"
#include "support/log_capture.hpp"

namespace corvantis::host {
namespace {

using namespace std::chrono_literals;

struct harness;

// A sink that records what it gets; it may end by itself after `lifetime`.
class fakeSink final : public audio::VoiceSink {
public:
    fakeSink(harness& h, std::chrono::milliseconds lifetime);
    ~fakeSink() override { Close(); }
    Status WriteRTP(std::span<const std::uint8_t> packet) override;
    void Close() override;
    [[nodiscard]] Ctx Done() const override { return done_; }

    std::function<void()> feedback;

private:
    harness& h_;
    Ctx done_ = Context::withCancel(Context::background());
    std::thread dies_;
    std::once_flag once_;
};

struct harness {
    std::mutex mu;
    std::condition_variable cv;
    int starts = 0, closes = 0;
    std::vector<std::size_t> written;  // sizes of the packets the sinks got
    std::vector<std::string> sent;
    std::vector<std::shared_ptr<fakeSink>> sinks;
    Ctx session = Context::withCancel(Context::background());

    // Sinks start with `failure` (none: they run), and end by themselves after `lifetime` (0: never).
    sessionMic::Options options(std::optional<Error> failure = std::nullopt,
                                std::function<std::chrono::milliseconds(int start)> lifetime = nullptr) {
        sessionMic::Options o;
        o.session = session;
        o.restartPause = 5ms;
        o.quickRun = 200ms;
        o.start = [this, failure, lifetime](const Ctx&, std::function<void()> onFeedback)
            -> Result<std::shared_ptr<audio::VoiceSink>> {
            int n;
            {
                std::lock_guard lk(mu);
                n = ++starts;
                cv.notify_all();
            }
            if (failure) return *failure;
            auto s = std::make_shared<fakeSink>(*this, lifetime ? lifetime(n) : 0ms);
            s->feedback = std::move(onFeedback);
            std::lock_guard lk(mu);
            sinks.push_back(s);
            cv.notify_all();
            return std::shared_ptr<audio::VoiceSink>(s);
        };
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

fakeSink::fakeSink(harness& h, std::chrono::milliseconds lifetime) : h_(h) {
    if (lifetime > 0ms) {
        dies_ = std::thread([done = done_, lifetime] {
            if (!done->waitFor(lifetime)) done->cancel();
        });
    }
}

Status fakeSink::WriteRTP(std::span<const std::uint8_t> packet) {
    if (done_->done()) return Error("io: read/write on closed pipe");
    std::lock_guard lk(h_.mu);
    h_.written.push_back(packet.size());
    return {};
}

void fakeSink::Close() {
    std::call_once(once_, [this] {
        done_->cancel();
        if (dies_.joinable()) dies_.join();
        std::lock_guard lk(h_.mu);
        ++h_.closes;
        h_.cv.notify_all();
    });
}

nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

TEST(SessionMic, StartTwiceRunsOneSinkThatTakesThePacketsAndStopClosesIt) {
    harness h;
    test::LogCapture logs;
    sessionMic m(h.options());
    const std::vector<std::uint8_t> packet(40, 0x80);
    m.onPacket(packet);  // before any start: dropped
    EXPECT_TRUE(m.handle("mic-start", 19));
    EXPECT_TRUE(m.handle("mic-start", 19));
    ASSERT_TRUE(h.waitUntil([&] { return h.starts == 1; }));
    for (int i = 0; i < 50 && !m.running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(m.running());
    std::this_thread::sleep_for(50ms);
    m.onPacket(packet);
    m.onPacket(std::vector<std::uint8_t>(60, 0x80));
    EXPECT_TRUE(m.handle("mic-stop", 18));
    ASSERT_TRUE(h.waitUntil([&] { return h.closes == 1; }));
    // The count is logged once the sink has closed.
    const std::string stopped = "[mic] 已停止远端语音输入（共转发 2 个音频包）";
    for (int i = 0; i < 200 && logs.matching(stopped).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(m.running());
    m.onPacket(packet);  // after the stop: dropped

    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.starts, 1);
    EXPECT_EQ(h.written, (std::vector<std::size_t>{40, 60}));
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(logs.matching("[mic] 已转发首个主控端语音包 (40 bytes)").size(), 1u);
    EXPECT_EQ(logs.matching(stopped).size(), 1u);
}

TEST(SessionMic, MessagesThatStartNothing) {
    struct Case {
        const char* name;
        std::string type;
        std::size_t size;
        bool handled;
    };
    const Case cases[] = {
        {"someone else's", "audio-start", 21, false},
        {"padded beyond 1024 bytes", "mic-start", 1025, true},
        {"stop while stopped", "mic-stop", 18, true},
    };
    for (const auto& c : cases) {
        harness h;
        sessionMic m(h.options());
        EXPECT_EQ(m.handle(c.type, c.size), c.handled) << c.name;
        std::this_thread::sleep_for(30ms);
        std::lock_guard lk(h.mu);
        EXPECT_EQ(h.starts, 0) << c.name;
        EXPECT_TRUE(h.sent.empty()) << c.name;
    }
    // A session that is ending starts nothing either.
    harness h;
    sessionMic m(h.options());
    h.session->cancel();
    EXPECT_TRUE(m.handle("mic-start", 19));
    std::this_thread::sleep_for(30ms);
    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.starts, 0);
}

TEST(SessionMic, ASinkThatCannotStartIsToldWithItsCause) {
    harness h;
    test::LogCapture logs;
    sessionMic m(h.options(Error("未检测到虚拟麦克风驱动（如 VB-Audio Virtual Cable）\n")));
    m.handle("mic-start", 19);
    ASSERT_TRUE(h.waitUntil([&] { return !h.sent.empty(); }));
    const auto msg = parsed(h.sent.front());
    EXPECT_EQ(msg.at("type"), "mic-error");
    EXPECT_FALSE(msg.contains("reason"));
    EXPECT_EQ(msg.at("message"), "远端语音输入暂不可用：未检测到虚拟麦克风驱动（如 VB-Audio Virtual Cable）");
    EXPECT_FALSE(m.wanted());
    EXPECT_EQ(logs.matching("[mic] 启动远端语音输入失败: 未检测到虚拟麦克风驱动").size(), 1u);
}

TEST(SessionMic, QuickDeathsRestartFourTimesAndTheFifthEndsIt) {
    harness h;
    test::LogCapture logs;
    sessionMic m(h.options(std::nullopt, [](int) { return 20ms; }));
    m.handle("mic-start", 19);
    ASSERT_TRUE(h.waitUntil([&] { return !h.sent.empty(); }));
    std::this_thread::sleep_for(100ms);  // nothing more starts
    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.starts, 5);
    ASSERT_EQ(h.sent.size(), 1u);
    const auto msg = parsed(h.sent.front());
    EXPECT_EQ(msg.at("message"), kMicBrokenText);
    EXPECT_FALSE(msg.contains("reason"));
    EXPECT_FALSE(m.wanted());
    EXPECT_EQ(logs.matching("[mic] 远端语音输入意外中断，正在自动恢复").size(), 4u);
    EXPECT_EQ(logs.matching("[mic] 远端语音输入连续异常中断，已停止自动重试").size(), 1u);
}

TEST(SessionMic, ALongRunResetsTheCountOfQuickDeaths) {
    harness h;
    // Four quick deaths, one long run, then four quick deaths again: still running after them.
    sessionMic m(h.options(std::nullopt, [](int start) { return start == 5 ? 400ms : start <= 9 ? 20ms : 0ms; }));
    m.handle("mic-start", 19);
    ASSERT_TRUE(h.waitUntil([&] { return h.starts == 10; }, 10s));
    for (int i = 0; i < 50 && !m.running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(m.running());
    EXPECT_TRUE(m.wanted());
    std::lock_guard lk(h.mu);
    EXPECT_TRUE(h.sent.empty());
}

TEST(SessionMic, HowlingEndsItWithReasonFeedbackAndANewStartWorks) {
    harness h;
    test::LogCapture logs;
    sessionMic m(h.options());
    m.handle("mic-start", 19);
    ASSERT_TRUE(h.waitUntil([&] { return h.sinks.size() == 1; }));
    std::function<void()> feedback;
    {
        std::lock_guard lk(h.mu);
        feedback = h.sinks[0]->feedback;
    }
    ASSERT_TRUE(feedback);
    feedback();  // as the sink does from its own thread
    ASSERT_TRUE(h.waitUntil([&] { return !h.sent.empty() && h.closes == 1; }));
    {
        std::lock_guard lk(h.mu);
        const auto msg = parsed(h.sent.front());
        EXPECT_EQ(msg.at("reason"), "feedback");
        EXPECT_EQ(msg.at("message"), kMicFeedbackText);
    }
    EXPECT_FALSE(m.wanted());
    EXPECT_EQ(logs.matching("[mic] 检测到啸叫回声，已自动关闭远端语音输入").size(), 1u);

    m.handle("mic-start", 19);
    ASSERT_TRUE(h.waitUntil([&] { return h.starts == 2; }));
    for (int i = 0; i < 50 && !m.running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(m.running());
}

TEST(SessionMic, TheSessionsEndClosesTheSink) {
    harness h;
    auto m = std::make_unique<sessionMic>(h.options());
    m->handle("mic-start", 19);
    ASSERT_TRUE(h.waitUntil([&] { return h.sinks.size() == 1; }));
    for (int i = 0; i < 50 && !m->running(); ++i) std::this_thread::sleep_for(10ms);
    h.session->cancel();
    m->stop();
    EXPECT_FALSE(m->running());
    m.reset();
    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.closes, 1);
    EXPECT_TRUE(h.sent.empty());
}

TEST(SessionMic, ErrorMessageLeavesAnEmptyReasonOut) {
    EXPECT_EQ(micErrorMessage("", "x"), R"({"type":"mic-error","message":"x"})");
    EXPECT_EQ(micErrorMessage("feedback", "y"), R"({"type":"mic-error","reason":"feedback","message":"y"})");
}

}  // namespace
}  // namespace corvantis::host
