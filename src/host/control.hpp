// The session's two data channels: `control` (reliable, ordered; every kind of JSON message, both
// ways) and `pointer` (unordered, no retransmission; pointer moves only). This is the logic between
// the channels and the rest of the host: the capabilities greeting, the dispatch of each message to
// the part that handles it, and input ordering (control_input.hpp). It knows no WebRTC types: the
// session feeds channel events in and hands a function that sends text on `control`.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "host/control_input.hpp"
#include "input/controller.hpp"

namespace corvantis::host {

enum class Channel { control, pointer };

// A message on `control`, offered to the handlers of other parts. `value` is the parsed object.
struct ControlMessage {
    std::string_view type;
    std::string_view id;
    std::string_view text;
    const nlohmann::json& value;
};
// Takes the message (true) or leaves it to the next handler (false).
using MessageHandler = std::function<bool(const ControlMessage&)>;

struct MicInfo {
    bool usable = false;
    std::string device;   // name of the virtual microphone
    std::string problem;  // why it is unusable
};

// The greeting sent once when `control` opens.
struct Capabilities {
    bool clipboard = false;       // the input device's clipboard is available
    bool clipboardFiles = false;  // files on the clipboard
    bool positionedWheel = true;
    bool files = false;           // sending files to the host (not offered yet)
    bool fileReceive = false;     // taking files from the host (not offered yet)
    bool audio = false;           // the session has a system-sound track
    bool mic = false;             // the virtual microphone is usable
    std::string micDevice;        // omitted when empty
    std::string micProblem;       // omitted when empty
    std::string hostLink = "unknown";
    bool liveQuality = true;
};

// {"type":"capabilities", ...} with the members in their wire order.
[[nodiscard]] std::string capabilitiesMessage(const Capabilities& caps);

class ChannelHandler {
public:
    struct Options {
        std::string hostLink = "unknown";
        bool audioTrack = false;
        // Whether the file routes (sending to the host, the host's file offer) are served; the
        // greeting must promise only what works.
        bool files = false;
        bool fileReceive = false;
        // Whether files on the clipboard are offered (with a device that handles file lists).
        bool clipboardFiles = false;
        // Sends one text message on `control`; safe to call from any thread.
        std::function<Status(std::string)> send;
        // When `control` opens, in this order: prepare audio routing, read the microphone state,
        // (greeting), then `controlReady` (the session keeps the channel and wakes its waiters).
        std::function<void()> prepareAudio;
        std::function<MicInfo()> micInfo;
        std::function<void()> controlReady;
        // Handlers of the other message types on `control`, offered in this order.
        MessageHandler clipboard, audio, mic, quality, telemetry;
    };

    ChannelHandler(Ctx session, input::Device& device, Options opts);

    void controlOpened();
    // The page closing `control` ends the session.
    void controlClosed();
    // One message as it arrived; non-text messages are ignored. A `control` message may wait (a
    // clipboard request, for its deadline): the session calls this for `control` on its control
    // task, in channel order, and for `pointer` on the network thread (moves never wait).
    // `times`: where the transport had it when, if known (for the input trace).
    void message(Channel channel, bool isText, std::string_view data, const trace::ReceiveTimes& times = {});
    // Whether the session has a system-sound track, when negotiation has decided it (before the
    // channel can open); the greeting says so.
    void setAudioTrack(bool has) { audioTrack_ = has; }
    // Teardown: release whatever the viewer holds.
    void releaseAll() { input_.releaseAll(); }

    [[nodiscard]] SessionInput& input() { return input_; }

private:
    Ctx session_;
    input::Device& device_;
    Options opts_;
    SessionInput input_;
    std::atomic<bool> audioTrack_;
};

}  // namespace corvantis::host
