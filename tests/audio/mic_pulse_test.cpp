// The virtual microphone against a private PulseAudio daemon and the real FFmpeg: Opus RTP of a
// tone, as a viewer's sender makes it, comes out of the cable's recording side, which is the
// default recording device while the sink plays and gives that role back when it closes; loud
// sound that goes on mutes the sink and runs the feedback action once; without a cable (or a sound
// server) the sink does not start and says why.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/cable.hpp"
#include "audio/mic.hpp"
#include "audio/routing.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/pulse.hpp"

namespace corvantis::audio {
namespace {

using namespace std::chrono_literals;

const std::string kCableModules[] = {
    "module-null-sink sink_name=tavimor_cable_input sink_properties='device.description=\"" +
        std::string(kOwnCableInput) + "\"'",
    "module-remap-source master=tavimor_cable_input.monitor source_name=tavimor_cable_output "
    "source_properties='device.description=\"" + std::string(kOwnCableOutput) + "\"'",
};

// A daemon with `sinks` (the first the default) and, when asked, our cable.
std::unique_ptr<test::PulseServer> startPulse(std::vector<std::string> sinks, bool cable, test::TempDir& data) {
    test::PulseOptions o;
    o.nullSinks = std::move(sinks);
    if (cable) o.modules = {kCableModules[0], kCableModules[1]};
    auto p = test::PulseServer::Start(o);
    if (!p) {
        ADD_FAILURE() << p.error().text();
        return nullptr;
    }
    for (const auto& [k, v] : (*p)->env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.str().c_str(), 1);
    return std::move(*p);
}

std::string firstLine(const test::RunResult& r) { return r.output.substr(0, r.output.find_first_of("\r\n")); }

// Opus RTP from FFmpeg (as a browser's sender makes it) of `filter`, handed to `sink` packet by
// packet as it arrives, until the encoder ends.
void feed(VoiceSink& sink, const std::string& filter, std::atomic<int>& packets) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    timeval tv{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    test::SpawnOptions enc;
    enc.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", filter, "-c:a", "libopus",
                "-b:a", "64k", "-frame_duration", "20", "-payload_type", "109", "-f", "rtp",
                "rtp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "?pkt_size=1200"};
    auto encoder = test::Process::Spawn(enc);
    ASSERT_TRUE(encoder) << encoder.error().text();
    std::uint8_t buf[1500];
    while ((*encoder)->running() || packets == 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (!(*encoder)->running()) break;
            continue;
        }
        if (sink.WriteRTP({buf, static_cast<std::size_t>(n)})) ++packets;
    }
    ::close(fd);
}

// Reads `seconds` of mono 48 kHz s16 from `source`.
std::vector<std::int16_t> record(const test::PulseServer& pulse, const std::string& source, double seconds) {
    const std::size_t bytes = static_cast<std::size_t>(seconds * 48000) * 2;
    test::TempDir dir("corvantis-mic-rec");
    const auto file = dir.path() / "rec.raw";
    auto r = test::runShell("parec --raw --format=s16le --rate=48000 --channels=1 --latency-msec=20 -d " + source +
                                " | head -c " + std::to_string(bytes) + " > " + file.string(),
                            20s, pulse.env());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::ifstream in(file, std::ios::binary);
    std::vector<std::int16_t> out(bytes / 2);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
    out.resize(static_cast<std::size_t>(in.gcount()) / 2);
    return out;
}

double rms(const std::vector<std::int16_t>& s) {
    double sum = 0;
    for (auto v : s) sum += (v / 32768.0) * (v / 32768.0);
    return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// The strength of `hz` relative to the signal's power (Goertzel), the median over 100 ms blocks, so
// that a short gap in the playback does not blur the whole recording.
double share(const std::vector<std::int16_t>& s, double hz) {
    constexpr std::size_t kBlock = 4800;
    const double k = 2 * std::cos(2 * M_PI * hz / 48000);
    std::vector<double> shares;
    for (std::size_t from = 0; from + kBlock <= s.size(); from += kBlock) {
        double s1 = 0, s2 = 0, total = 0;
        for (std::size_t i = from; i < from + kBlock; ++i) {
            const double x = s[i] / 32768.0;
            total += x * x;
            const double s0 = x + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
        shares.push_back(total == 0 ? 0 : power / (total * static_cast<double>(kBlock) / 2));
    }
    if (shares.empty()) return 0;
    std::nth_element(shares.begin(), shares.begin() + static_cast<std::ptrdiff_t>(shares.size() / 2), shares.end());
    return shares[shares.size() / 2];
}

class PulseMic : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* k : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "XDG_DATA_HOME"}) ::unsetenv(k);
    }
    test::TempDir data{"corvantis-mic-data"};
};

TEST_F(PulseMic, TheViewersToneComesOutOfTheCableWhichIsTheMicrophoneMeanwhile) {
    auto pulse = startPulse({"speakers"}, true, data);
    ASSERT_TRUE(pulse);
    const auto defaultSource = [&] { return firstLine(pulse->pactl({"get-default-source"})); };
    ASSERT_EQ(pulse->pactl({"set-default-source", "speakers.monitor"}).exitCode, 0);
    EXPECT_EQ(MicStatus().name, kOwnCableFamily);
    EXPECT_EQ(MicStatus().problem, "");

    std::atomic<int> feedbacks{0};
    auto sink = StartMicSink(Context::background(), "ffmpeg", [&] { ++feedbacks; });
    ASSERT_TRUE(sink) << sink.error().text();
    EXPECT_EQ(defaultSource(), "tavimor_cable_output");
    EXPECT_TRUE(std::filesystem::exists(data.path() / "Tavimor" / "audio-routing.json"));

    std::atomic<int> packets{0};
    std::thread sender([&] { feed(**sink, "sine=frequency=440:sample_rate=48000:duration=4", packets); });
    std::this_thread::sleep_for(1200ms);
    const auto heard = record(*pulse, "tavimor_cable_output", 1.5);
    sender.join();
    EXPECT_GT(packets.load(), 100);
    const double level = rms(heard);
    const double at440 = share(heard, 440), at1000 = share(heard, 1000);
    EXPECT_GT(level, 0.03) << "rms";
    EXPECT_GT(at440, 0.5) << "440 Hz share";
    EXPECT_LT(at1000, 0.05) << "1000 Hz share";
    EXPECT_EQ(feedbacks.load(), 0);
    EXPECT_FALSE((*sink)->Done()->done());

    (*sink)->Close();
    EXPECT_TRUE((*sink)->Done()->done());
    EXPECT_EQ(defaultSource(), "speakers.monitor");
    EXPECT_FALSE(std::filesystem::exists(data.path() / "Tavimor" / "audio-routing.json"));
    const std::vector<std::uint8_t> late(40, 0x80);
    EXPECT_FALSE((*sink)->WriteRTP(late));
}

TEST_F(PulseMic, LoudSoundThatGoesOnMutesTheSinkAndRunsTheFeedbackOnce) {
    auto pulse = startPulse({"speakers"}, true, data);
    ASSERT_TRUE(pulse);
    std::atomic<int> feedbacks{0};
    auto sink = StartMicSink(Context::background(), "ffmpeg", [&] { ++feedbacks; });
    ASSERT_TRUE(sink) << sink.error().text();
    std::atomic<int> packets{0};
    // A full-scale tone for five seconds: howling after about 1.2 s of it.
    std::thread sender([&] { feed(**sink, "sine=frequency=700:sample_rate=48000:duration=5,volume=7.5", packets); });
    for (int i = 0; i < 200 && feedbacks == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(feedbacks.load(), 1);
    std::this_thread::sleep_for(200ms);  // what was queued before has played
    const auto after = record(*pulse, "tavimor_cable_output", 0.8);
    sender.join();
    EXPECT_EQ(feedbacks.load(), 1);
    EXPECT_LT(rms(after), 0.01) << "muted after howling";
    (*sink)->Close();
}

TEST_F(PulseMic, WithoutACableNoSinkStarts) {
    auto pulse = startPulse({"speakers"}, false, data);
    ASSERT_TRUE(pulse);
    EXPECT_EQ(MicStatus().name, "");
    auto sink = StartMicSink(Context::background(), "ffmpeg", [] {});
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error().text(), kNoCableText);
    EXPECT_EQ(firstLine(pulse->pactl({"get-default-source"})), "speakers.monitor");
    // Without a sound server at all.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    EXPECT_EQ(MicStatus().name, "");
    auto none = StartMicSink(Context::background(), "ffmpeg", [] {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), kNoCableText);
}

// Setting the cable up: the modules are loaded now (the defaults stay where they were), the user's
// script gets them for later logins (a daemon started with that script has the cable), and a
// second set-up changes nothing.
TEST_F(PulseMic, SettingUpTheCableLoadsItNowAndForLaterLogins) {
    auto pulse = startPulse({"speakers"}, false, data);
    ASSERT_TRUE(pulse);
    ASSERT_EQ(pulse->pactl({"set-default-source", "speakers.monitor"}).exitCode, 0);
    test::TempDir config("corvantis-mic-config");
    ::setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
    ScopeExit unset([] { ::unsetenv("XDG_CONFIG_HOME"); });
    ASSERT_EQ(MicStatus().name, "");

    ASSERT_TRUE(InstallVirtualCable(Context::background()));
    EXPECT_EQ(MicStatus().name, kOwnCableFamily);
    EXPECT_EQ(MicStatus().problem, "");
    EXPECT_EQ(firstLine(pulse->pactl({"get-default-sink"})), "speakers");
    EXPECT_EQ(firstLine(pulse->pactl({"get-default-source"})), "speakers.monitor");
    const auto script = config.path() / "pulse" / "default.pa";
    ASSERT_TRUE(std::filesystem::exists(script));
    std::ifstream in(script);
    const std::string text((std::istreambuf_iterator<char>(in)), {});

    ASSERT_TRUE(InstallVirtualCable(Context::background()));
    std::ifstream again(script);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), text);
    const auto modules = pulse->pactl({"list", "short", "modules"}).output;
    std::size_t sinks = 0;
    for (auto at = modules.find("tavimor_cable_input "); at != std::string::npos; at = modules.find("tavimor_cable_input ", at + 1)) ++sinks;
    EXPECT_EQ(sinks, 1u) << modules;

    // The module lines of the script, as the next login's daemon runs them.
    test::PulseOptions next;
    next.nullSinks = {"speakers"};
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("load-module ", 0) == 0) next.modules.push_back(line.substr(12));
    }
    ASSERT_EQ(next.modules.size(), 2u) << text;
    auto later = test::PulseServer::Start(next);
    ASSERT_TRUE(later) << later.error().text();
    for (const auto& [k, v] : (*later)->env()) ::setenv(k.c_str(), v.c_str(), 1);
    EXPECT_EQ(MicStatus().name, kOwnCableFamily);
}

}  // namespace
}  // namespace corvantis::audio
