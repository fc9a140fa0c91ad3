// The system sound capture against a private PulseAudio daemon and the real FFmpeg: Opus packets
// keep coming in silence and carry the sound when something plays, a change of the default sink or
// the loss of the recorded one ends the stream with the device-changed error, and a machine without
// a sound server or without FFmpeg gets an error that says which.
#include <cstdlib>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "audio/routing.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/pulse.hpp"

namespace corvantis::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct packetLog {
    std::mutex mu;
    std::vector<std::pair<Clock::time_point, std::vector<std::uint8_t>>> packets;

    PacketCallback callback() {
        return [this](std::span<std::uint8_t> p) -> Status {
            std::lock_guard lk(mu);
            packets.emplace_back(Clock::now(), std::vector<std::uint8_t>(p.begin(), p.end()));
            return {};
        };
    }
    std::size_t size() {
        std::lock_guard lk(mu);
        return packets.size();
    }
    // Packets that arrived in [from, to).
    std::vector<std::vector<std::uint8_t>> between(Clock::time_point from, Clock::time_point to) {
        std::lock_guard lk(mu);
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& [t, p] : packets) {
            if (t >= from && t < to) out.push_back(p);
        }
        return out;
    }
};

double meanPayload(const std::vector<std::vector<std::uint8_t>>& packets) {
    double sum = 0;
    for (const auto& p : packets) sum += static_cast<double>(p.size() - 12);
    return packets.empty() ? 0 : sum / static_cast<double>(packets.size());
}

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        test::PulseOptions o;
        o.nullSinks = {"speakers", "headset"};
        auto p = test::PulseServer::Start(o);
        ASSERT_TRUE(p) << p.error().text();
        pulse = std::move(*p);
        // libpulse in this process finds the daemon through the environment, as the program does.
        for (const auto& [k, v] : pulse->env()) ::setenv(k.c_str(), v.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PULSE_SERVER");
        ::unsetenv("PULSE_CLIENTCONFIG");
    }

    // Runs StreamAudio on a task of its own; the result arrives in `result`.
    void startStream() {
        ctx = Context::withCancel(Context::background());
        task.start([this] {
            auto st = StreamAudio(ctx, "ffmpeg", log.callback());
            std::lock_guard lk(mu);
            result = st;
            ended = Clock::now();
        });
    }
    std::optional<Status> waitResult(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            {
                std::lock_guard lk(mu);
                if (result) return result;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    std::unique_ptr<test::PulseServer> pulse;
    packetLog log;
    Ctx ctx;
    std::mutex mu;
    std::optional<Status> result;
    Clock::time_point ended;
    TaskGroup task;
};

TEST_F(PulseCapture, OpusEvery20msInSilenceAndWithSound) {
    startStream();
    ScopeExit stop([&] { ctx->cancel(); });
    std::this_thread::sleep_for(1500ms);
    const auto quietFrom = Clock::now() - 1000ms;
    const auto quiet = log.between(quietFrom, Clock::now());

    // A 440 Hz tone played on the default sink for a while.
    auto tone = test::runShell(
        "ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 "
        "-f s16le -ac 2 - | pacat --raw --format=s16le --rate=48000 --channels=2",
        20s, pulse->env());
    const auto toneEnd = Clock::now();
    ASSERT_EQ(tone.exitCode, 0) << tone.output;
    const auto loud = log.between(toneEnd - 1500ms, toneEnd - 300ms);

    ctx->cancel();
    auto st = waitResult(5s);
    ASSERT_TRUE(st);
    ASSERT_FALSE(*st);
    EXPECT_TRUE(st->error().is(errCanceled())) << st->error().text();

    // 20 ms frames: about 50 a second whether or not anything plays.
    EXPECT_GE(quiet.size(), 40u);
    EXPECT_LE(quiet.size(), 60u);
    EXPECT_GE(loud.size(), 48u);
    EXPECT_LE(loud.size(), 72u);
    for (const auto& p : quiet) {
        ASSERT_GE(p.size(), 12u);
        EXPECT_EQ(p[0] >> 6, 2);
        EXPECT_EQ(p[1] & 0x7f, kOpusPayloadType);
    }
    // One source: consecutive sequence numbers, 960 ticks a frame.
    std::lock_guard lk(log.mu);
    for (std::size_t i = 1; i < log.packets.size(); ++i) {
        const auto& a = log.packets[i - 1].second;
        const auto& b = log.packets[i].second;
        ASSERT_EQ(static_cast<std::uint16_t>(((b[2] << 8) | b[3]) - ((a[2] << 8) | a[3])), 1) << i;
    }
    // Silence encodes to a few bytes a frame; the tone needs far more.
    EXPECT_LT(meanPayload(quiet), 20.0);
    EXPECT_GT(meanPayload(loud), 100.0);
}

TEST_F(PulseCapture, TheDefaultSinkChangingOrGoingAwayEndsWithDeviceChanged) {
    struct Case {
        const char* name;
        std::vector<std::string> pactl;
    };
    const Case cases[] = {
        {"another default", {"set-default-sink", "headset"}},
        // The recorded sink goes away: PulseAudio would move the recording elsewhere; it ends instead.
        {"unloaded", {"unload-module", "module-null-sink"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        result.reset();
        startStream();
        ScopeExit stop([&] { ctx->cancel(); });
        const auto until = Clock::now() + 10s;
        while (log.size() < 10 && Clock::now() < until) std::this_thread::sleep_for(20ms);
        ASSERT_GE(log.size(), 10u);
        const auto changed = Clock::now();
        auto r = pulse->pactl(c.pactl);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        auto st = waitResult(5s);
        ASSERT_TRUE(st) << "still streaming after the change";
        ASSERT_FALSE(*st);
        EXPECT_TRUE(st->error().is(errDeviceChanged())) << st->error().text();
        EXPECT_LT(ended - changed, 2s);
        ctx->cancel();
        task.wait();
        log.packets.clear();
    }
}

TEST(StreamAudioFailures, NoSoundServerAndNoFFmpegSayWhich) {
    test::PulseOptions o;
    auto pulse = test::PulseServer::Start(o);
    ASSERT_TRUE(pulse) << pulse.error().text();
    struct Case {
        const char* name;
        std::string server;
        std::string ffmpeg;
        std::string prefix;
    };
    const Case cases[] = {
        {"no sound server", "unix:/nonexistent/corvantis/native", "ffmpeg", "open the sound server: "},
        {"no FFmpeg", (*pulse)->server(), "/nonexistent/ffmpeg", "start Opus encoder: "},
    };
    for (const auto& c : cases) {
        ::setenv("PULSE_SERVER", c.server.c_str(), 1);
        ::setenv("PULSE_CLIENTCONFIG", (*pulse)->env().at("PULSE_CLIENTCONFIG").c_str(), 1);
        auto ctx = Context::withTimeout(Context::background(), 15s);
        int packets = 0;
        auto st = StreamAudio(ctx, c.ffmpeg, [&](std::span<std::uint8_t>) -> Status {
            ++packets;
            return {};
        });
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << st.error().text();
        EXPECT_FALSE(ctx->done()) << c.name << ": it should fail at once, not wait";
        EXPECT_EQ(packets, 0) << c.name;
    }
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_CLIENTCONFIG");
}

}  // namespace
}  // namespace corvantis::audio

namespace corvantis::audio {
namespace {

// The process-wide routing over a real daemon: the cable (by its device names) is the default and
// a stream plays on it. A session gives its sound a silent sink of its own (muting the speaker would
// silence its monitor, which is what is recorded) and moves the stream there; afterwards the stream
// and the default are back on the cable, or the default stays where the user put it.
TEST(PulseRouting, ASessionSoundsOnASinkOfItsOwnAndGivesBack) {
    test::PulseOptions o;
    o.nullSinks = {"speakers", "headset"};
    // Cable names as its driver gives them; the recording side is the cable's monitor, remapped.
    o.modules = {"module-null-sink sink_name=cable_in "
                 "sink_properties='device.description=\"CABLE Input (VB-Audio Virtual Cable)\"'",
                 "module-remap-source master=cable_in.monitor source_name=cable_out "
                 "source_properties='device.description=\"CABLE Output (VB-Audio Virtual Cable)\"'"};
    auto started = test::PulseServer::Start(o);
    ASSERT_TRUE(started) << started.error().text();
    auto& pulse = **started;
    for (const auto& [k, v] : pulse.env()) ::setenv(k.c_str(), v.c_str(), 1);
    test::TempDir data("corvantis-routing-data");
    ::setenv("XDG_DATA_HOME", data.str().c_str(), 1);
    const auto stateFile = data.path() / "Tavimor" / "audio-routing.json";

    const auto defaultSink = [&] {
        auto d = pulse.pactl({"get-default-sink"});
        return d.output.substr(0, d.output.find_last_not_of("\n ") + 1);
    };
    // Sink names by index, and the sink of each playing stream.
    const auto sinkOfStreams = [&] {
        std::map<std::string, std::string> names;
        std::istringstream sinks(pulse.pactl({"list", "short", "sinks"}).output);
        for (std::string line; std::getline(sinks, line);) {
            std::istringstream f(line);
            std::string index, name;
            f >> index >> name;
            names[index] = name;
        }
        std::vector<std::string> out;
        std::istringstream inputs(pulse.pactl({"list", "short", "sink-inputs"}).output);
        for (std::string line; std::getline(inputs, line);) {
            std::istringstream f(line);
            std::string index, sink;
            f >> index >> sink;
            out.push_back(names[sink]);
        }
        return out;
    };
    ASSERT_EQ(pulse.pactl({"set-default-sink", "cable_in"}).exitCode, 0);
    test::SpawnOptions player;
    player.argv = {"sh", "-c", "exec pacat --raw --format=s16le --rate=48000 --channels=2 < /dev/zero"};
    player.env = pulse.env();
    auto playing = test::Process::Spawn(player);
    ASSERT_TRUE(playing) << playing.error().text();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (sinkOfStreams().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(sinkOfStreams(), std::vector<std::string>{"cable_in"});

    for (const bool userPicks : {false, true}) {
        SCOPED_TRACE(userPicks ? "the user picks the headset" : "nobody touches it");
        ASSERT_EQ(pulse.pactl({"set-default-sink", "cable_in"}).exitCode, 0);
        auto release = PrepareSessionAudio();
        EXPECT_TRUE(SessionAudioActive());
        EXPECT_EQ(defaultSink(), "corvantis_session");
        EXPECT_EQ(sinkOfStreams(), std::vector<std::string>{"corvantis_session"});
        EXPECT_TRUE(std::filesystem::exists(stateFile));
        if (userPicks) {
            ASSERT_EQ(pulse.pactl({"set-default-sink", "headset"}).exitCode, 0);
        }
        release();
        EXPECT_FALSE(SessionAudioActive());
        EXPECT_EQ(defaultSink(), userPicks ? "headset" : "cable_in");
        EXPECT_EQ(sinkOfStreams(), std::vector<std::string>{userPicks ? "headset" : "cable_in"});
        EXPECT_EQ(pulse.pactl({"list", "short", "sinks"}).output.find("corvantis_session"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(stateFile));
    }

    // A run that ends without its release (as when killed) leaves the state file; the repair at
    // the next start gives everything back.
    ASSERT_EQ(pulse.pactl({"set-default-sink", "cable_in"}).exitCode, 0);
    auto abandoned = PrepareSessionAudio();
    ASSERT_EQ(defaultSink(), "corvantis_session");
    ASSERT_TRUE(std::filesystem::exists(stateFile));
    RestorePendingAudioRouting();
    EXPECT_EQ(defaultSink(), "cable_in");
    EXPECT_EQ(sinkOfStreams(), std::vector<std::string>{"cable_in"});
    EXPECT_EQ(pulse.pactl({"list", "short", "sinks"}).output.find("corvantis_session"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
    abandoned();
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_CLIENTCONFIG");
}

}  // namespace
}  // namespace corvantis::audio
