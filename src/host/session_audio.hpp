// The session's system sound: the viewer asks for it with "audio-start" and "audio-stop" on the
// control channel; the capture runs on a task of its own, restarts when the playback device
// changes, and puts every Opus packet on the session's audio track with the track's own,
// continuous numbering. A capture that cannot go on is told to the viewer with "audio-error".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "audio/audio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::host {

inline constexpr std::string_view kAudioUnsupportedText = "当前远控会话不支持系统声音。";
inline constexpr std::string_view kAudioStoppedText = "系统声音采集已停止。请检查被控设备的播放设备后重试。";
// Longer audio messages are swallowed unread.
inline constexpr std::size_t kMaxAudioMessage = 1024;

// {"type":"audio-error","message":...}
[[nodiscard]] std::string audioErrorMessage(std::string_view message);

class sessionAudio {
public:
    struct Options {
        Ctx session;               // its end stops the sound
        audio::CaptureFn capture;  // empty: the session has no sound
        std::string ffmpeg;
        // The session's audio track; absent (empty) when the offer could not receive Opus.
        std::function<Status(std::span<const std::uint8_t> packet)> write;
        // Sends one text message on the control channel.
        std::function<Status(std::string)> send;
        // Mutes the host's speaker and the like for the session (audio::PrepareSessionAudio); the
        // action it returns undoes that. Empty: the host does no routing.
        std::function<std::function<void()>()> route;
        // Device changes restart the capture after a pause; this many quick ones in a row end it.
        std::chrono::milliseconds restartPause{150};
        std::chrono::milliseconds quickRun{1000};
        int quickRestarts = 8;
    };

    explicit sessionAudio(Options opts);
    ~sessionAudio();
    sessionAudio(const sessionAudio&) = delete;
    sessionAudio& operator=(const sessionAudio&) = delete;

    // "audio-start" and "audio-stop" (of `size` bytes): true when the message is this part's.
    bool handle(std::string_view type, std::size_t size);
    void start();
    // Stops the capture and waits for its task; the track's numbering is kept for a later start.
    void stop();
    [[nodiscard]] bool running() const;
    // Routing is prepared once, on a task of its own when the control channel opens, and never
    // after the restore, which the teardown calls once audio (and the microphone) have stopped; a
    // restore that comes while the routing is being prepared waits for it and undoes it.
    void prepareRouting();
    void restoreRouting();

private:
    void runCapture(const Ctx& ctx);

    Options opts_;
    mutable std::mutex mu_;
    Ctx running_;  // the capture task's cancellation while it runs
    Ctx done_;     // ended when that task has let go
    audio::rtpClock clock_;  // touched only by the capture task
    std::mutex routingMu_;
    bool routingDone_ = false;
    std::function<void()> routingRelease_;
    TaskGroup tasks_;
};

}  // namespace corvantis::host
