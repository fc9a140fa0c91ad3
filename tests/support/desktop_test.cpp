// The private desktop and sound servers that capture, input and audio tests run against.
#include <gtest/gtest.h>

#include <regex>

#include "support/process.hpp"
#include "support/pulse.hpp"
#include "support/xvfb.hpp"

using namespace corvantis::test;
using namespace std::chrono_literals;

namespace {

std::string screenDimensions(const std::string& display) {
    auto r = run({"xdpyinfo", "-display", display}, 20s);
    std::smatch m;
    static const std::regex re(R"(dimensions:\s+(\d+x\d+) pixels)");
    if (r.exitCode == 0 && std::regex_search(r.output, m, re)) return m[1];
    return "xdpyinfo failed: " + r.output;
}

}  // namespace

TEST(Xvfb, ServesTheRequestedScreenOnItsOwnDisplay) {
    auto a = XvfbServer::Start({.screen = "1280x720x24"});
    ASSERT_TRUE(a.ok()) << a.error().text();
    auto b = XvfbServer::Start({.screen = "800x600x24"});
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_NE((*a)->display(), (*b)->display());
    EXPECT_EQ((*a)->display(), ":" + std::to_string((*a)->number()));
    EXPECT_EQ(screenDimensions((*a)->display()), "1280x720");
    EXPECT_EQ(screenDimensions((*b)->display()), "800x600");
    EXPECT_EQ((*a)->env().at("DISPLAY"), (*a)->display());

    std::string display = (*a)->display();
    std::string socket = "/tmp/.X11-unix/X" + std::to_string((*a)->number());
    a->reset();
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the server cleans up when it ends";
    EXPECT_EQ(run({"xdpyinfo", "-display", display}, 20s).exitCode == 0, false);
}

TEST(Xvfb, BadScreenIsAnError) {
    for (const char* bad : {"", "1280", "1280x", "wide x tall", "1280x720x24;rm"}) {
        auto x = XvfbServer::Start({.screen = bad});
        ASSERT_FALSE(x.ok()) << bad;
        EXPECT_NE(x.error().text().find("bad screen"), std::string::npos);
    }
}

TEST(Pulse, AnswersWithItsNullSinksAndPlaysIntoThem) {
    auto p = PulseServer::Start({.nullSinks = {"corvantis_null", "second_sink"}});
    ASSERT_TRUE(p.ok()) << p.error().text();

    auto info = (*p)->pactl({"info"});
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find("Server String: " + (*p)->server()), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Default Sink: corvantis_null"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Default Source: corvantis_null.monitor"), std::string::npos);

    auto sinks = (*p)->pactl({"list", "short", "sinks"});
    ASSERT_EQ(sinks.exitCode, 0);
    EXPECT_NE(sinks.output.find("corvantis_null"), std::string::npos);
    EXPECT_NE(sinks.output.find("second_sink"), std::string::npos);

    // What is played into a sink comes out of its monitor (the loopback path capture relies on):
    // an idle monitor records only zero bytes, a played one records the noise.
    auto nonZeroBytes = [&](bool play) {
        std::string cmd = play ? "paplay --raw --latency-msec=20 --rate=48000 --channels=1 --format=s16le "
                                 "-d second_sink /dev/urandom & "
                               : "";
        cmd += "sleep 0.3; timeout 3 parec --raw --latency-msec=50 -d second_sink.monitor | tr -d '\\000' | wc -c";
        auto r = runShell(cmd, 20s, (*p)->env());
        std::smatch m;
        static const std::regex count(R"((^|\n)\s*(\d+)\s*$)");
        if (!std::regex_search(r.output, m, count)) return -1L;
        return std::stol(m[2]);
    };
    EXPECT_EQ(nonZeroBytes(false), 0);
    EXPECT_GT(nonZeroBytes(true), 1000);
}

TEST(Pulse, ServersAreIndependentAndEndWithTheirOwner) {
    auto a = PulseServer::Start();
    ASSERT_TRUE(a.ok()) << a.error().text();
    auto b = PulseServer::Start({.nullSinks = {"only_b"}});
    ASSERT_TRUE(b.ok()) << b.error().text();
    auto sinksA = (*a)->pactl({"list", "short", "sinks"});
    EXPECT_EQ(sinksA.output.find("only_b"), std::string::npos) << sinksA.output;

    auto env = (*a)->env();
    a->reset();
    // With the daemon gone a client fails; it must not start a daemon of its own instead.
    auto after = run({"pactl", "info"}, 20s, env);
    EXPECT_NE(after.exitCode, 0) << after.output;
    EXPECT_EQ((*b)->pactl({"info"}).exitCode, 0);
}

TEST(Pulse, BadSinkNameIsAnError) {
    auto p = PulseServer::Start({.nullSinks = {"ok", "bad name"}});
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().text().find("bad sink name"), std::string::npos);
}
