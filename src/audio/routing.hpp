// The host's sound during a session: while a viewer is connected the host's own speaker is muted
// (the recording of the system sound still hears everything), and when the virtual microphone's
// cable has become the default playback device the default moves to a real device, so that system
// sound does not flow into the microphone. When the last session ends every change is undone where
// the user has not changed things meanwhile. Changes are written to a state file before they are
// made, so that a crash is repaired at the next start.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvantis::audio {

// A playback or recording device: `id` what the system calls it, `name` what users see.
struct soundDevice {
    std::string id;
    std::string name;
};

// The operations routing needs from the sound system (PulseAudio's sinks and sources on Linux;
// there is one default playback device, not one per role).
class soundDevices {
public:
    virtual ~soundDevices() = default;
    virtual std::vector<soundDevice> playback() = 0;
    virtual std::vector<soundDevice> recording() = 0;  // monitors of playback devices left out
    virtual std::string defaultPlayback() = 0;         // empty when unknown
    virtual Status setDefaultPlayback(const std::string& id) = 0;
    virtual bool muted(const std::string& id) = 0;     // false when unknown
    virtual Status setMute(const std::string& id, bool mute) = 0;
    // The default recording device, which applications take as their microphone.
    virtual std::string defaultRecording() { return {}; }
    virtual Status setDefaultRecording(const std::string& id) { (void)id; return Error("no default recording device"); }
    // Whether the system sound is still recorded from a muted device. PulseAudio records a sink's
    // monitor after its mute, so muting the speaker there would silence the viewer too.
    [[nodiscard]] virtual bool recordsWhileMuted() const { return true; }
    // Where a session's sound goes instead where muting is no option: a playback device of the
    // session's own that nobody hears. Its id (empty: this system has none); opening makes it the
    // default and moves the streams of `from` onto it; closing moves its streams to the default and
    // removes it, and leaves any other id alone.
    [[nodiscard]] virtual std::string sessionSinkID() const { return {}; }
    virtual Status openSessionSink(const std::string& from) { (void)from; return Error("no session sink on this system"); }
    virtual void closeSessionSink(const std::string& id) { (void)id; }
};

// One virtual cable: its playback side (sound played into it comes out of its recording side) and
// its recording side, which applications use as a microphone.
struct VirtualMicInfo {
    std::string Name;
    std::string RenderID, RenderName;
    std::string CaptureID, CaptureName;
};

// The cable this program sets up on Linux (a null sink and its monitor remapped as a source), by
// its device names; matchVirtualMicPair knows it as the family kOwnCableFamily.
inline constexpr std::string_view kOwnCableFamily = "Tavimor Virtual Cable";
inline constexpr std::string_view kOwnCableInput = "CABLE Input (Tavimor Virtual Cable)";
inline constexpr std::string_view kOwnCableOutput = "CABLE Output (Tavimor Virtual Cable)";

// The first cable family whose best playback and best recording device both score above 0.
[[nodiscard]] std::optional<VirtualMicInfo> matchVirtualMicPair(const std::vector<soundDevice>& playback,
                                                                const std::vector<soundDevice>& recording);

// The real playback device that sound should move to off the cable, or empty.
[[nodiscard]] std::string pickSessionSink(const std::vector<soundDevice>& playback, std::string_view cableID);

// What a session changed, also the state file's JSON (members left out when zero or empty). Only
// the console role's former default is used: PulseAudio has one default for every role.
struct routingState {
    int ownerPid = 0;
    std::string prevConsole, prevMultimedia, prevComm;
    std::string sinkId;   // made the default for the session; empty when the default was left alone
    std::string mutedId;  // muted for the session; empty when none was muted
    // The virtual microphone's recording side made the default recording device while the
    // viewer's voice plays into the cable, and the default before it.
    std::string prevMic;
    std::string micId;
};
[[nodiscard]] std::string routingStateJSON(const routingState& s);
[[nodiscard]] Result<routingState> parseRoutingState(std::string_view json);

class audioRouting {
public:
    struct Options {
        // A fresh handle on the sound system per operation; an error skips the operation.
        std::function<Result<std::unique_ptr<soundDevices>>()> open;
        // Where the state file is, asked at each use (the environment may name it later).
        std::function<std::filesystem::path()> stateFile;
        int pid = 0;                         // this process
        std::function<bool(int pid)> alive;  // another process still runs
    };
    explicit audioRouting(Options opts);

    // The first session applies the routing; the release undoes it when the last one ends. The
    // release may be called from any thread, any number of times.
    [[nodiscard]] std::function<void()> prepare();
    // A session's routing is in force.
    [[nodiscard]] bool active() const;
    // Repairs routing left by a run that ended without undoing it.
    void restorePending();
    // Moves the default playback off the cable when the cable has become it again; true when moved.
    bool ensurePlaybackOffCable();

    // What the virtual microphone needs to know of the sound system: the cable, whether it is the
    // default playback, and whether sound has somewhere else to go.
    struct micProbe {
        std::optional<VirtualMicInfo> cable;
        bool cableIsDefaultPlayback = false;
        bool otherSinkExists = false;
    };
    [[nodiscard]] micProbe probeMic();
    // Makes `captureID` the default recording device while the viewer's voice plays; written to
    // the state file first. The release gives the former default back, unless the user picked
    // another meanwhile; it may be called from any thread, any number of times. Returns no release
    // when nothing was changed (already the default, or the change failed).
    [[nodiscard]] std::function<void()> useMicrophone(const std::string& captureID);

private:
    void release();
    void releaseMicrophone(const std::string& prev, const std::string& mic);
    void restorePendingLocked();
    // Writes what is in force (session routing and microphone) to the state file, or removes the
    // file when nothing is.
    void persistLocked();
    routingState apply(soundDevices& dev);
    void undo(soundDevices& dev, const routingState& s);
    void writeState(const routingState& s);

    Options opts_;
    mutable std::mutex mu_;  // the routing mutex: every change of default devices and mutes
    int count_ = 0;
    std::optional<routingState> current_;
    std::string prevMic_, micId_;  // the microphone's default while it is switched
};

// The process-wide routing over PulseAudio, with its state file "audio-routing.json" in the folder
// Tavimor of $XDG_DATA_HOME (~/.local/share).
audioRouting& sessionRouting();
std::function<void()> PrepareSessionAudio();
bool SessionAudioActive();
bool EnsurePlaybackOffCable();
void RestorePendingAudioRouting();
// Opens the process's sound system (PulseAudio) for one operation.
Result<std::unique_ptr<soundDevices>> OpenSoundDevices();

}  // namespace corvantis::audio
