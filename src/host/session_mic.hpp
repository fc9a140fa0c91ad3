// The viewer's voice within one session: the viewer asks with "mic-start" and "mic-stop" on the
// control channel; the host starts or stops a virtual microphone sink to match, forwards the
// voice packets of the viewer's audio track into it, starts it again a few times when it breaks,
// and switches it off when it hears howling. Failures reach the viewer as "mic-error".
//
// Threads: handle() runs on the transport's thread and only starts a task; reconciles run one at a
// time on tasks of this object; onPacket() runs on the transport's thread and takes only the read
// side of the sink's lock. The sink's feedback action hands its work to a task as well.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "audio/mic.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::host {

inline constexpr std::string_view kMicUnavailablePrefix = "远端语音输入暂不可用：";
inline constexpr std::string_view kMicBrokenText = "远端语音输入异常中断，请按 Ctrl+Alt+M 重新开启。";
inline constexpr std::string_view kMicFeedbackText =
    "检测到啸叫回声，已自动关闭麦克风语音输入。两台电脑离得很近时，请给主控电脑戴耳机，或调低主控电脑的扬声器音量后再开启。";
// The name a host with a replacement sink reports.
inline constexpr std::string_view kReplacementMicName = "Virtual Microphone";
// Longer microphone messages are swallowed unread.
inline constexpr std::size_t kMaxMicMessage = 1024;

// {"type":"mic-error","reason":...,"message":...}, "reason" left out when empty.
[[nodiscard]] std::string micErrorMessage(std::string_view reason, std::string_view message);

class sessionMic {
public:
    struct Options {
        Ctx session;              // its end stops the microphone
        audio::StartMicFn start;  // empty: this host has no microphone
        // Sends one text message on the control channel.
        std::function<Status(std::string)> send;
        // A sink that ends by itself is started again after a pause; an end within `quickRun`
        // of its start counts as quick, and more than `quickLimit` quick ends in a row stop it.
        std::chrono::milliseconds restartPause{300};
        std::chrono::milliseconds quickRun{2000};
        int quickLimit = 4;
    };

    explicit sessionMic(Options opts);
    ~sessionMic();
    sessionMic(const sessionMic&) = delete;
    sessionMic& operator=(const sessionMic&) = delete;

    // "mic-start" and "mic-stop" (of `size` bytes): true when the message is this part's.
    bool handle(std::string_view type, std::size_t size);
    // One RTP packet of the viewer's audio track; dropped while no sink runs.
    void onPacket(std::span<const std::uint8_t> packet);
    // Teardown: the viewer no longer wants it; returns once the sink is closed.
    void stop();

    [[nodiscard]] bool wanted() const;
    [[nodiscard]] bool running() const;

private:
    void reconcile();
    void watch(const std::shared_ptr<audio::VoiceSink>& sink);
    void feedback();
    [[nodiscard]] bool ending() const { return opts_.session->done(); }
    void sendError(std::string_view reason, std::string_view message);

    Options opts_;
    std::mutex opMu_;  // one reconcile at a time
    mutable std::mutex wantMu_;
    bool want_ = false;
    bool channelKnown_ = false;  // a request came, so replies have somewhere to go
    int quickExits_ = 0;
    mutable std::shared_mutex sinkMu_;
    std::shared_ptr<audio::VoiceSink> sink_;
    std::atomic<std::uint64_t> packets_{0};
    TaskGroup tasks_;
};

}  // namespace corvantis::host
