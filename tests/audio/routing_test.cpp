// The host's routing during sessions over an in-memory sound system: the speaker muted and unmuted,
// the default moved off the cable and back only where the user left it, the state file written
// before any change and repaired after a crash (unless its owner still runs), overlapping sessions
// applying it once; and the cable's recognition by its device names.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "audio/routing.hpp"
#include "support/files.hpp"

namespace corvantis::audio {
namespace {

// Playback devices with a mute each, one default; recording devices by name only.
struct fakeSystem {
    std::vector<soundDevice> playback, recording;
    std::string defaultPlayback;
    std::string defaultRecording;
    bool failRecording = false;
    std::map<std::string, bool> muted;
    std::vector<std::string> calls;  // changes, in order
    // What the state file held when each change was made.
    std::vector<bool> fileAtChange;
    std::filesystem::path stateFile;
    bool failDefault = false;
    // A system whose recording is silenced by a mute (PulseAudio) and which has a session sink.
    bool isolate = false;
};

class fakeDevices final : public soundDevices {
public:
    explicit fakeDevices(fakeSystem& s) : s_(s) {}
    std::vector<soundDevice> playback() override { return s_.playback; }
    std::vector<soundDevice> recording() override { return s_.recording; }
    std::string defaultPlayback() override { return s_.defaultPlayback; }
    Status setDefaultPlayback(const std::string& id) override {
        s_.fileAtChange.push_back(std::filesystem::exists(s_.stateFile));
        if (s_.failDefault) return Error("refused");
        s_.calls.push_back("default " + id);
        s_.defaultPlayback = id;
        return {};
    }
    bool muted(const std::string& id) override { return s_.muted[id]; }
    std::string defaultRecording() override { return s_.defaultRecording; }
    Status setDefaultRecording(const std::string& id) override {
        s_.fileAtChange.push_back(std::filesystem::exists(s_.stateFile));
        if (s_.failRecording) return Error("refused");
        s_.calls.push_back("microphone " + id);
        s_.defaultRecording = id;
        return {};
    }
    bool recordsWhileMuted() const override { return !s_.isolate; }
    std::string sessionSinkID() const override { return s_.isolate ? "session" : ""; }
    Status openSessionSink(const std::string& from) override {
        s_.fileAtChange.push_back(std::filesystem::exists(s_.stateFile));
        s_.calls.push_back("open session from " + from);
        s_.playback.push_back({"session", "Session sound"});
        s_.defaultPlayback = "session";
        return {};
    }
    void closeSessionSink(const std::string& id) override {
        if (id != "session") return;
        s_.calls.push_back("close session");
        std::erase_if(s_.playback, [](const soundDevice& d) { return d.id == "session"; });
    }
    Status setMute(const std::string& id, bool mute) override {
        s_.fileAtChange.push_back(std::filesystem::exists(s_.stateFile));
        s_.calls.push_back((mute ? "mute " : "unmute ") + id);
        s_.muted[id] = mute;
        return {};
    }

private:
    fakeSystem& s_;
};

const soundDevice kSpeaker{"alsa_output.pci.analog-stereo", "Built-in Audio Analog Stereo"};
const soundDevice kHeadset{"bluez_sink.headset", "WH-1000 Headset"};
const soundDevice kCableIn{"cable_input", "CABLE Input (VB-Audio Virtual Cable)"};
const soundDevice kCableOut{"cable_output", "CABLE Output (VB-Audio Virtual Cable)"};

struct routingFixture {
    test::TempDir dir{"corvantis-routing"};
    fakeSystem sys;
    int otherAlive = 0;  // a pid the alive check reports as running
    audioRouting routing;

    explicit routingFixture(int pid = 100)
        : routing([&, pid] {
              sys.stateFile = dir.path() / "Tavimor" / "audio-routing.json";
              audioRouting::Options o;
              o.open = [this]() -> Result<std::unique_ptr<soundDevices>> { return std::unique_ptr<soundDevices>(new fakeDevices(sys)); };
              o.stateFile = [this] { return sys.stateFile; };
              o.pid = pid;
              o.alive = [this](int p) { return p == otherAlive; };
              return o;
          }()) {}

    std::string stateText() {
        std::ifstream in(sys.stateFile);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(AudioRouting, SessionsMuteTheSpeakerAndGiveItBack) {
    struct Case {
        const char* name;
        bool alreadyMuted;
        std::vector<std::string> during, after;
        bool fileDuring;
    };
    const Case cases[] = {
        {"speaker muted for the session", false, {"mute " + kSpeaker.id}, {"mute " + kSpeaker.id, "unmute " + kSpeaker.id}, true},
        {"a speaker already muted is left alone", true, {}, {}, false},
    };
    for (const auto& c : cases) {
        routingFixture f;
        f.sys.playback = {kSpeaker, kHeadset};
        f.sys.defaultPlayback = kSpeaker.id;
        f.sys.muted[kSpeaker.id] = c.alreadyMuted;
        auto release = f.routing.prepare();
        EXPECT_TRUE(f.routing.active()) << c.name;
        EXPECT_EQ(f.sys.calls, c.during) << c.name;
        EXPECT_EQ(std::filesystem::exists(f.sys.stateFile), c.fileDuring) << c.name;
        if (c.fileDuring) {
            EXPECT_EQ(f.stateText(), R"({"ownerPid":100,"prevConsole":"alsa_output.pci.analog-stereo","mutedId":"alsa_output.pci.analog-stereo"})")
                << c.name;
            // The file was there before the first change.
            EXPECT_EQ(f.sys.fileAtChange, std::vector<bool>{true}) << c.name;
        }
        release();
        release();  // only the first release counts
        EXPECT_FALSE(f.routing.active()) << c.name;
        EXPECT_EQ(f.sys.calls, c.after) << c.name;
        EXPECT_EQ(f.sys.muted[kSpeaker.id], c.alreadyMuted) << c.name;
        EXPECT_FALSE(std::filesystem::exists(f.sys.stateFile)) << c.name;
    }
}

TEST(AudioRouting, TheCableAsDefaultMovesToTheSpeakerAndBackUnlessTheUserChoseAnother) {
    struct Case {
        const char* name;
        std::string userPicks;  // the default the user sets during the session; empty: none
        std::string defaultAfter;
    };
    const Case cases[] = {
        {"back to the cable", "", kCableIn.id},
        {"the user's choice stays", kHeadset.id, kHeadset.id},
    };
    for (const auto& c : cases) {
        routingFixture f;
        // The virtual headset scores below the real speaker.
        f.sys.playback = {kCableIn, {"virt", "Virtual Surround Sink"}, kSpeaker, kHeadset};
        f.sys.recording = {kCableOut, {"mic", "Built-in Microphone"}};
        f.sys.defaultPlayback = kCableIn.id;
        auto release = f.routing.prepare();
        EXPECT_EQ(f.sys.defaultPlayback, kSpeaker.id) << c.name;
        EXPECT_TRUE(f.sys.muted[kSpeaker.id]) << c.name;
        EXPECT_EQ(f.stateText(),
                  R"({"ownerPid":100,"prevConsole":"cable_input","sinkId":"alsa_output.pci.analog-stereo","mutedId":"alsa_output.pci.analog-stereo"})")
            << c.name;
        if (!c.userPicks.empty()) f.sys.defaultPlayback = c.userPicks;
        release();
        EXPECT_EQ(f.sys.defaultPlayback, c.defaultAfter) << c.name;
        EXPECT_FALSE(f.sys.muted[kSpeaker.id]) << c.name;
        EXPECT_FALSE(std::filesystem::exists(f.sys.stateFile)) << c.name;
    }
}

TEST(AudioRouting, WhereAMuteSilencesTheRecordingTheSessionGetsASinkOfItsOwn) {
    struct Case {
        const char* name;
        std::string before;     // the default when the session starts
        std::string userPicks;  // the default the user sets during the session; empty: none
        std::string after;
    };
    const Case cases[] = {
        {"speaker back", kSpeaker.id, "", kSpeaker.id},
        {"off the cable and back", kCableIn.id, "", kCableIn.id},
        {"the user's choice stays", kSpeaker.id, kHeadset.id, kHeadset.id},
    };
    for (const auto& c : cases) {
        routingFixture f;
        f.sys.isolate = true;
        f.sys.playback = {kCableIn, kSpeaker, kHeadset};
        f.sys.recording = {kCableOut};
        f.sys.defaultPlayback = c.before;
        auto release = f.routing.prepare();
        EXPECT_EQ(f.sys.defaultPlayback, "session") << c.name;
        EXPECT_EQ(f.sys.calls, std::vector<std::string>{"open session from " + c.before}) << c.name;
        EXPECT_EQ(f.sys.fileAtChange, std::vector<bool>{true}) << c.name;
        EXPECT_EQ(f.stateText(), R"({"ownerPid":100,"prevConsole":")" + c.before + R"(","sinkId":"session"})") << c.name;
        EXPECT_FALSE(f.sys.muted[kSpeaker.id]) << c.name;
        if (!c.userPicks.empty()) f.sys.defaultPlayback = c.userPicks;
        release();
        EXPECT_EQ(f.sys.defaultPlayback, c.after) << c.name;
        EXPECT_EQ(f.sys.calls.back(), "close session") << c.name;
        EXPECT_EQ(f.sys.playback.size(), 3u) << c.name;
        EXPECT_FALSE(std::filesystem::exists(f.sys.stateFile)) << c.name;
    }

    // Left behind by a crash: repaired the same way.
    routingFixture f;
    f.sys.isolate = true;
    f.sys.playback = {kSpeaker, {"session", "Session sound"}};
    f.sys.defaultPlayback = "session";
    std::filesystem::create_directories(f.sys.stateFile.parent_path());
    ASSERT_TRUE(test::writeFile(f.sys.stateFile, R"({"ownerPid":4242,"prevConsole":"alsa_output.pci.analog-stereo","sinkId":"session"})"));
    f.routing.restorePending();
    EXPECT_EQ(f.sys.defaultPlayback, kSpeaker.id);
    EXPECT_EQ(f.sys.playback.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(f.sys.stateFile));
}

TEST(AudioRouting, OverlappingSessionsApplyOnceAndUndoWithTheLast) {
    routingFixture f;
    f.sys.playback = {kSpeaker};
    f.sys.defaultPlayback = kSpeaker.id;
    auto first = f.routing.prepare();
    auto second = f.routing.prepare();
    EXPECT_EQ(f.sys.calls, std::vector<std::string>{"mute " + kSpeaker.id});
    first();
    first();
    EXPECT_TRUE(f.sys.muted[kSpeaker.id]);
    EXPECT_TRUE(f.routing.active());
    second();
    EXPECT_FALSE(f.sys.muted[kSpeaker.id]);
    EXPECT_FALSE(f.routing.active());
}

TEST(AudioRouting, AStateFileLeftByACrashIsRepairedUnlessItsOwnerRuns) {
    struct Case {
        const char* name;
        std::string file;
        bool ownerRuns;
        bool repaired;
        bool fileStays;
    };
    const std::string state =
        R"({"ownerPid":4242,"prevConsole":"cable_input","sinkId":"alsa_output.pci.analog-stereo","mutedId":"alsa_output.pci.analog-stereo"})";
    const Case cases[] = {
        {"owner gone", state, false, true, false},
        {"owner still runs", state, true, false, true},
        {"unparsable", "{\"ownerPid\":", false, false, false},
        {"unknown member", R"({"sinkId":"x","extra":1})", false, false, false},
    };
    for (const auto& c : cases) {
        routingFixture f;
        f.sys.playback = {kCableIn, kSpeaker};
        f.sys.defaultPlayback = kSpeaker.id;
        f.sys.muted[kSpeaker.id] = true;
        f.otherAlive = c.ownerRuns ? 4242 : 0;
        std::filesystem::create_directories(f.sys.stateFile.parent_path());
        ASSERT_TRUE(test::writeFile(f.sys.stateFile, c.file));
        f.routing.restorePending();
        EXPECT_EQ(f.sys.defaultPlayback, c.repaired ? kCableIn.id : kSpeaker.id) << c.name;
        EXPECT_EQ(f.sys.muted[kSpeaker.id], !c.repaired) << c.name;
        EXPECT_EQ(std::filesystem::exists(f.sys.stateFile), c.fileStays) << c.name;
    }
}

TEST(AudioRouting, AFailedMoveIsDroppedFromTheState) {
    routingFixture f;
    f.sys.playback = {kCableIn, kSpeaker};
    f.sys.recording = {kCableOut};
    f.sys.defaultPlayback = kCableIn.id;
    f.sys.failDefault = true;
    auto release = f.routing.prepare();
    EXPECT_EQ(f.stateText(), R"({"ownerPid":100,"prevConsole":"cable_input","mutedId":"alsa_output.pci.analog-stereo"})");
    release();
    EXPECT_EQ(f.sys.defaultPlayback, kCableIn.id);
    EXPECT_FALSE(f.sys.muted[kSpeaker.id]);
}

TEST(AudioRouting, TheCableComingBackDuringASessionIsMovedOffAgain) {
    routingFixture f;
    f.sys.playback = {kCableIn, kSpeaker};
    f.sys.recording = {kCableOut};
    f.sys.defaultPlayback = kSpeaker.id;
    EXPECT_FALSE(f.routing.ensurePlaybackOffCable());  // not the default: nothing to do
    auto release = f.routing.prepare();
    EXPECT_TRUE(f.sys.muted[kSpeaker.id]);
    f.sys.defaultPlayback = kCableIn.id;  // something made the cable the default again
    EXPECT_TRUE(f.routing.ensurePlaybackOffCable());
    EXPECT_EQ(f.sys.defaultPlayback, kSpeaker.id);
    release();
    EXPECT_EQ(f.sys.defaultPlayback, kCableIn.id);
    EXPECT_FALSE(f.sys.muted[kSpeaker.id]);
}

TEST(VirtualMicPair, FamiliesByName) {
    struct Case {
        const char* name;
        std::vector<soundDevice> playback, recording;
        std::optional<std::string> family, render, capture;
    };
    const soundDevice cable16{"c16", "CABLE In 16ch (VB-Audio Virtual Cable)"};
    const Case cases[] = {
        {"the plain cable", {kSpeaker, kCableIn}, {kCableOut}, "VB-Audio Virtual Cable", kCableIn.id, kCableOut.id},
        {"16 channels score below the plain input", {cable16, kCableIn}, {kCableOut}, "VB-Audio Virtual Cable",
         kCableIn.id, kCableOut.id},
        {"16 channels alone", {cable16}, {kCableOut}, "VB-Audio Virtual Cable", "c16", kCableOut.id},
        {"cable B", {{"b_in", "CABLE-B Input (VB-Audio Cable B)"}}, {{"b_out", "CABLE-B Output (VB-Audio Cable B)"}},
         "VB-Audio Cable B", "b_in", "b_out"},
        {"line 1", {{"l1", "Line 1 (Virtual Audio Cable)"}}, {{"l1m", "Line 1 (Virtual Audio Cable)"}},
         "Virtual Audio Cable", "l1", "l1m"},
        {"no recording side", {kCableIn}, {}, std::nullopt, std::nullopt, std::nullopt},
        {"nothing like a cable", {kSpeaker}, {{"mic", "Built-in Microphone"}}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = matchVirtualMicPair(c.playback, c.recording);
        ASSERT_EQ(m.has_value(), c.family.has_value()) << c.name;
        if (!m) continue;
        EXPECT_EQ(m->Name, *c.family) << c.name;
        EXPECT_EQ(m->RenderID, *c.render) << c.name;
        EXPECT_EQ(m->CaptureID, *c.capture) << c.name;
    }
}

TEST(RoutingState, MembersInOrderEmptyOnesLeftOut) {
    routingState s;
    EXPECT_EQ(routingStateJSON(s), "{}");
    s.ownerPid = 7;
    s.prevConsole = "a";
    s.mutedId = "b";
    EXPECT_EQ(routingStateJSON(s), R"({"ownerPid":7,"prevConsole":"a","mutedId":"b"})");
    auto back = parseRoutingState(routingStateJSON(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ownerPid, 7);
    EXPECT_EQ(back->prevConsole, "a");
    EXPECT_EQ(back->mutedId, "b");
    EXPECT_TRUE(back->sinkId.empty());
    EXPECT_FALSE(parseRoutingState(R"({"ownerPid":"7"})"));
    EXPECT_FALSE(parseRoutingState("[]"));
}

}  // namespace
}  // namespace corvantis::audio

namespace corvantis::audio {
namespace {

const soundDevice kMic{"alsa_input.pci.analog-stereo", "Built-in Audio Analog Stereo"};

TEST(AudioRouting, TheCableIsTheMicrophoneWhileTheVoicePlaysAndTheFormerOneComesBack) {
    struct Case {
        const char* name;
        std::string before;      // the default recording device at the start
        std::string userPicks;   // what the user picks meanwhile; empty: nothing
        bool failSwitch;
        std::vector<std::string> calls;
        std::string after;
    };
    const Case cases[] = {
        {"switched and given back", kMic.id, "", false, {"microphone cable_output", "microphone " + kMic.id}, kMic.id},
        {"the user's choice stays", kMic.id, "headset_mic", false, {"microphone cable_output"}, "headset_mic"},
        {"already the cable: neither switched nor restored", kCableOut.id, "", false, {}, kCableOut.id},
        {"a refused switch changes nothing", kMic.id, "", true, {}, kMic.id},
    };
    for (const auto& c : cases) {
        routingFixture f;
        f.sys.playback = {kCableIn, kSpeaker};
        f.sys.recording = {kCableOut, kMic};
        f.sys.defaultRecording = c.before;
        f.sys.failRecording = c.failSwitch;
        auto release = f.routing.useMicrophone(kCableOut.id);
        EXPECT_EQ(release != nullptr, c.calls.size() > 0) << c.name;
        if (release) {
            EXPECT_EQ(f.sys.defaultRecording, kCableOut.id) << c.name;
            // Written before the change, with the former default.
            EXPECT_EQ(f.sys.fileAtChange.front(), true) << c.name;
            EXPECT_EQ(f.stateText(), R"({"ownerPid":100,"prevMic":")" + c.before + R"(","micId":"cable_output"})") << c.name;
            if (!c.userPicks.empty()) f.sys.defaultRecording = c.userPicks;
            release();
            release();  // only the first counts
        }
        EXPECT_EQ(f.sys.calls, c.calls) << c.name;
        EXPECT_EQ(f.sys.defaultRecording, c.after) << c.name;
        EXPECT_FALSE(std::filesystem::exists(f.sys.stateFile)) << c.name;
    }
}

TEST(AudioRouting, TheMicrophoneSharesTheStateFileWithTheSessionAndACrashGivesBothBack) {
    routingFixture f;
    f.sys.playback = {kSpeaker};
    f.sys.recording = {kCableOut, kMic};
    f.sys.defaultPlayback = kSpeaker.id;
    f.sys.defaultRecording = kMic.id;
    auto session = f.routing.prepare();
    auto mic = f.routing.useMicrophone(kCableOut.id);
    ASSERT_TRUE(mic);
    const std::string both =
        R"({"ownerPid":100,"prevConsole":"alsa_output.pci.analog-stereo","mutedId":"alsa_output.pci.analog-stereo","prevMic":"alsa_input.pci.analog-stereo","micId":"cable_output"})";
    EXPECT_EQ(f.stateText(), both);
    mic();
    EXPECT_EQ(f.stateText(), R"({"ownerPid":100,"prevConsole":"alsa_output.pci.analog-stereo","mutedId":"alsa_output.pci.analog-stereo"})");
    session();
    EXPECT_FALSE(std::filesystem::exists(f.sys.stateFile));

    // The same file left by a run that died: the next one gives the speaker and the microphone back.
    routingFixture next(200);
    next.sys.playback = {kSpeaker};
    next.sys.recording = {kCableOut, kMic};
    next.sys.defaultPlayback = kSpeaker.id;
    next.sys.muted[kSpeaker.id] = true;
    next.sys.defaultRecording = kCableOut.id;
    std::filesystem::create_directories(next.sys.stateFile.parent_path());
    ASSERT_TRUE(test::writeFile(next.sys.stateFile, both));
    next.routing.restorePending();
    EXPECT_EQ(next.sys.defaultRecording, kMic.id);
    EXPECT_FALSE(next.sys.muted[kSpeaker.id]);
    EXPECT_FALSE(std::filesystem::exists(next.sys.stateFile));
}

TEST(AudioRouting, OurOwnCableIsRecognisedByItsNames) {
    const std::vector<soundDevice> playback = {kSpeaker, {"tavimor_cable_input", std::string(kOwnCableInput)}};
    const std::vector<soundDevice> recording = {kMic, {"tavimor_cable_output", std::string(kOwnCableOutput)}};
    const auto cable = matchVirtualMicPair(playback, recording);
    ASSERT_TRUE(cable);
    EXPECT_EQ(cable->Name, kOwnCableFamily);
    EXPECT_EQ(cable->RenderID, "tavimor_cable_input");
    EXPECT_EQ(cable->CaptureID, "tavimor_cable_output");
    // Sound is never moved onto it.
    EXPECT_EQ(pickSessionSink(playback, cable->RenderID), kSpeaker.id);
}

}  // namespace
}  // namespace corvantis::audio
