#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/control.hpp"
#include "host/control_fakes.hpp"
#include "input/recording_backend.hpp"

using namespace corvantis;
using namespace corvantis::host;
using Calls = std::vector<std::string>;

TEST(Capabilities, MembersInWireOrder) {
    EXPECT_EQ(capabilitiesMessage({}),
              R"({"type":"capabilities","clipboard":false,"clipboardFiles":false,"positionedWheel":true,)"
              R"("files":false,"fileReceive":false,"audio":false,"mic":false,"hostLink":"unknown",)"
              R"("liveQuality":true})");

    Capabilities c;
    c.clipboard = true;
    c.audio = true;
    c.mic = false;
    c.micDevice = "CABLE Input";
    c.micProblem = "未安装虚拟声卡";
    c.hostLink = "wired";
    EXPECT_EQ(capabilitiesMessage(c),
              R"({"type":"capabilities","clipboard":true,"clipboardFiles":false,"positionedWheel":true,)"
              R"("files":false,"fileReceive":false,"audio":true,"mic":false,"micDevice":"CABLE Input",)"
              R"("micProblem":"未安装虚拟声卡","hostLink":"wired","liveQuality":true})");

    // A device name that is not UTF-8 still gives valid JSON.
    Capabilities bad;
    bad.micDevice = "mic\xff";
    const auto text = capabilitiesMessage(bad);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(parsed["micDevice"], "mic\xEF\xBF\xBD");
}

namespace {

class Channels : public ::testing::Test {
protected:
    void SetUp() override {
        opts.hostLink = "wifi";
        opts.send = [this](std::string text) -> Status {
            steps.push_back("send " + text);
            return {};
        };
        for (auto [name, slot] : {std::pair{"clipboard", &opts.clipboard}, std::pair{"audio", &opts.audio},
                                  std::pair{"mic", &opts.mic}, std::pair{"quality", &opts.quality},
                                  std::pair{"telemetry", &opts.telemetry}}) {
            *slot = [this, n = std::string(name)](const ControlMessage& m) {
                offered.push_back(fmt::format("{}:{}:{}", n, m.type, m.id));
                return takes.contains(n + ":" + std::string(m.type));
            };
        }
    }

    ChannelHandler& handler() {
        if (!h) h = std::make_unique<ChannelHandler>(session, device, opts);
        return *h;
    }

    Ctx session = Context::withCancel(Context::background());
    test::RecordingDevice device;
    ChannelHandler::Options opts;
    std::unique_ptr<ChannelHandler> h;
    Calls steps;
    Calls offered;
    std::set<std::string> takes;  // "handler:type" pairs a handler takes
};

std::string padded(std::string head, std::size_t size) {
    // {"type":..., "pad":"xxx"} of exactly `size` bytes.
    std::string text = head + R"(,"pad":"")" + "}";
    text.insert(text.size() - 2, std::string(size - text.size(), 'x'));
    return text;
}

}  // namespace

TEST_F(Channels, OpeningControlPreparesAudioAsksTheMicrophoneGreetsThenHandsTheChannelOn) {
    opts.audioTrack = true;
    opts.prepareAudio = [this] { steps.push_back("prepareAudio"); };
    opts.micInfo = [this] {
        steps.push_back("micInfo");
        return MicInfo{.usable = true, .device = "CABLE Input"};
    };
    opts.controlReady = [this] { steps.push_back("controlReady"); };
    device.clipboard = true;
    handler().controlOpened();
    EXPECT_EQ(steps, (Calls{
                         "prepareAudio",
                         "micInfo",
                         R"(send {"type":"capabilities","clipboard":true,"clipboardFiles":false,)"
                         R"("positionedWheel":true,"files":false,"fileReceive":false,"audio":true,)"
                         R"("mic":true,"micDevice":"CABLE Input","hostLink":"wifi","liveQuality":true})",
                         "controlReady",
                     }));
}

TEST_F(Channels, WithoutAudioOrMicrophoneTheGreetingSaysSo) {
    handler().controlOpened();
    ASSERT_EQ(steps.size(), 1u);
    auto msg = nlohmann::json::parse(steps[0].substr(5));
    EXPECT_EQ(msg["audio"], false);
    EXPECT_EQ(msg["mic"], false);
    EXPECT_EQ(msg["clipboard"], false);
    EXPECT_FALSE(msg.contains("micDevice"));
    EXPECT_FALSE(msg.contains("micProblem"));
    // No file transfer or file clipboard exists on this host: the greeting must not offer them.
    EXPECT_EQ(msg["files"], false);
    EXPECT_EQ(msg["fileReceive"], false);
    EXPECT_EQ(msg["clipboardFiles"], false);
}

TEST_F(Channels, TheGreetingAnnouncesFileRoutesOnlyWhenServed) {
    opts.files = true;
    opts.fileReceive = true;
    handler().controlOpened();
    ASSERT_EQ(steps.size(), 1u);
    auto msg = nlohmann::json::parse(steps[0].substr(5));
    EXPECT_EQ(msg["files"], true);
    EXPECT_EQ(msg["fileReceive"], true);
    EXPECT_EQ(msg["positionedWheel"], true);
}

TEST_F(Channels, TheGreetingAnnouncesClipboardFilesOnlyWhenEveryPartHasThem) {
    struct Case {
        bool option, clipboard, files, announced;
    };
    for (const auto& c : std::vector<Case>{{true, true, true, true},
                                           {false, true, true, false},
                                           {true, false, true, false},
                                           {true, true, false, false}}) {
        steps.clear();
        h.reset();
        opts.clipboardFiles = c.option;
        device.clipboard = c.clipboard;
        device.clipboardFiles = c.files;
        handler().controlOpened();
        ASSERT_EQ(steps.size(), 1u);
        auto msg = nlohmann::json::parse(steps[0].substr(5));
        EXPECT_EQ(msg["clipboardFiles"], c.announced) << c.option << c.clipboard << c.files;
    }
}

TEST_F(Channels, ClosingControlEndsTheSession) {
    handler().controlClosed();
    EXPECT_TRUE(session->done());
}

TEST_F(Channels, ControlMessagesGoToTheFirstHandlerThatTakesThem) {
    takes = {"mic:mic-start", "quality:quality-set", "telemetry:quality-set"};
    handler().message(Channel::control, true, R"({"type":"mic-start"})");
    handler().message(Channel::control, true, R"({"type":"quality-set","preset":"wired","id":"q1"})");
    EXPECT_EQ(offered, (Calls{"clipboard:mic-start:", "audio:mic-start:", "mic:mic-start:",
                              "clipboard:quality-set:q1", "audio:quality-set:q1", "mic:quality-set:q1",
                              "quality:quality-set:q1"}));
    EXPECT_TRUE(device.calls().empty());
}

TEST_F(Channels, InputOnControlReachesTheDeviceAfterTheHandlersDeclined) {
    handler().message(Channel::control, true,
                      R"({"type":"button","x":0.5,"y":0.25,"button":2,"down":true,"seq":1})");
    handler().message(Channel::control, true, R"({"type":"key","code":"KeyA","down":true})");
    handler().message(Channel::control, true, R"({"type":"release"})");
    EXPECT_EQ(offered.size(), 15u);
    EXPECT_EQ(device.calls(), (Calls{"button 2 true 0.5 0.25", "key KeyA true", "release"}));
}

TEST_F(Channels, WhatCannotBeReadIsDroppedWithoutAReply) {
    test::LogCapture logs;
    for (const char* text : {"{", "not json", "[1,2]", "42", R"({"type":7})", R"({"type":"move","id":3})",
                             R"({"type":"move","x":0.5,"y":0.5,"seq":"1"})"}) {
        handler().message(Channel::control, true, text);
    }
    handler().message(Channel::control, false, R"({"type":"release"})");  // binary
    handler().message(Channel::pointer, false, R"({"type":"move","x":0.5,"y":0.5})");
    // Only the last control text decoded as far as the handlers.
    EXPECT_EQ(offered.size(), 5u);
    EXPECT_TRUE(device.calls().empty());
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(logs.matching("键鼠输入失败").empty());
}

TEST_F(Channels, LongInputMessagesAreDroppedButHandlersStillSeeTheirs) {
    takes = {"telemetry:telemetry"};
    handler().message(Channel::control, true, padded(R"({"type":"telemetry")", 2000));
    EXPECT_EQ(offered.back(), "telemetry:telemetry:");
    offered.clear();

    handler().message(Channel::control, true, padded(R"({"type":"unknown-kind")", 2000));
    EXPECT_EQ(offered.size(), 5u);  // no handler took it
    handler().message(Channel::control, true, padded(R"({"type":"move","x":0.5,"y":0.5)", 1025));
    handler().message(Channel::pointer, true, padded(R"({"type":"move","x":0.5,"y":0.5)", 1025));
    EXPECT_TRUE(device.calls().empty());

    handler().message(Channel::control, true, padded(R"({"type":"move","x":0.5,"y":0.5)", 1024));
    handler().message(Channel::pointer, true, padded(R"({"type":"move","x":0.25,"y":0.5)", 1024));
    EXPECT_EQ(device.calls(), (Calls{"move 0.5 0.5", "move 0.25 0.5"}));
}

TEST_F(Channels, ABadMoveIsRefusedByTheDeviceAndLoggedOnce) {
    input::Controller real(std::make_unique<test::RecordingBackend>(
        std::make_shared<test::RecordingBackend::Shared>()));
    ChannelHandler ch(session, real, opts);
    test::LogCapture logs;
    const std::string msg = padded(R"({"type":"move","x":1.5,"y":0.5,"seq":1)", 500);
    ASSERT_EQ(msg.size(), 500u);
    ch.message(Channel::control, true, msg);
    ch.message(Channel::control, true, padded(R"({"type":"move","x":1.5,"y":0.5,"seq":2)", 500));
    const auto lines = logs.matching("键鼠输入失败");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("键鼠输入失败: pointer coordinates must be between 0 and 1"), std::string::npos);
}

TEST_F(Channels, ThePointerChannelCarriesOnlyMoves) {
    for (const char* text : {R"({"type":"button","x":0.5,"y":0.5,"button":0,"down":true,"seq":1})",
                             R"({"type":"key","code":"KeyA","down":true})", R"({"type":"release"})",
                             R"({"type":"wheel","deltaY":100})", R"({"type":"quality-set"})"}) {
        handler().message(Channel::pointer, true, text);
    }
    EXPECT_TRUE(device.calls().empty());
    EXPECT_TRUE(offered.empty());  // the handlers of control messages never see pointer traffic
    handler().message(Channel::pointer, true, R"({"type":"move","x":0.75,"y":0.5,"seq":2,"afterControl":0})");
    EXPECT_EQ(device.calls(), (Calls{"move 0.75 0.5"}));
}

TEST_F(Channels, TeardownReleasesWhatTheViewerHolds) {
    handler().releaseAll();
    EXPECT_EQ(device.calls(), (Calls{"releaseAll"}));
}
