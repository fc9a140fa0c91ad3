// The live session: `POST /connect` admits one viewer's offer at a time, negotiates the peer
// connection on the run's WebRTC stack, and starts the session's run task (video_run.hpp);
// `POST /disconnect` ends it. Teardown runs exactly once per session, in a fixed order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "capture/config.hpp"
#include "host/control.hpp"
#include "host/message_strand.hpp"
#include "host/session_audio.hpp"
#include "host/session_mic.hpp"
#include "video/quality.hpp"
#include "http/router.hpp"
#include "host/server.hpp"
#include "video/video_window.hpp"
#include "pairing/invite.hpp"
#include "host/files.hpp"
#include "host/clipboard.hpp"

namespace corvantis::rtc {
class PeerConnection;
class LocalStaticRTPTrack;
class DataChannel;
}  // namespace corvantis::rtc

namespace corvantis::host {

inline constexpr std::string_view kGrantInvalidText = "配对授权已失效，请重新请求连接或复制配对链接";
inline constexpr std::string_view kBadOfferText = "画质选项或连接描述无效";
inline constexpr std::string_view kStoppingText = "被控端正在停止，请重新开启后连接";
inline constexpr std::string_view kBusyText = "被控端已有连接，请先断开该连接";
inline constexpr std::string_view kNegotiationFailedText = "连接协商失败，请检查浏览器的 H.264 和局域网连接支持";
inline constexpr std::string_view kBadSessionIdText = "会话编号无效";
inline constexpr std::string_view kConnectTimeoutText =
    "画面连接超时。请确认两台设备在同一局域网，并允许 Corvantis 通过专用网络防火墙。";

// The longest a viewer's offer may take to be answered.
inline constexpr std::chrono::seconds kNegotiationBound{8};

inline constexpr std::string_view kPlayoutDelayURI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The video track's H.264 format parameters for a level times ten (31 → "...42e01f").
std::string h264Fmtp(int level);

// The identifier (1–14) of the header extension `uri` in the first video section that names it,
// or 0 (also for a description that does not parse).
int videoExtMapID(std::string_view sdp, std::string_view uri);

// The "[video-sdp]" line for a local description; nothing for one that does not parse.
std::optional<std::string> videoSdpLogLine(std::string_view sdp, std::string_view from, int playoutDelayExt);

// The session's control channel: kept for sending from the moment it is accepted; waiters are
// woken once it is ready (the greeting has gone out). Closed for good by the teardown.
class controlChannel {
public:
    void open(std::shared_ptr<rtc::DataChannel> dc);
    void ready();
    void close();
    [[nodiscard]] std::shared_ptr<rtc::DataChannel> get() const;
    // The ready channel, or nothing when `ctx` ends or `timeout` passes first.
    std::shared_ptr<rtc::DataChannel> waitReady(const Ctx& ctx, std::chrono::milliseconds timeout);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<rtc::DataChannel> dc_;
    bool ready_ = false;
    bool closed_ = false;
};

struct Session {
    std::shared_ptr<Host> host;
    std::string id;
    Ctx ctx;        // child of the server's; cancelling it ends everything of the session
    Ctx done;       // ended when teardown has finished
    Ctx connected;  // ended the first time the peer connection is connected
    // Set while /connect builds and negotiates the session, before its run starts; read-only after.
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::LocalStaticRTPTrack> track;
    std::shared_ptr<rtc::LocalStaticRTPTrack> audioTrack;  // absent when the offer takes no Opus
    std::unique_ptr<sessionAudio> audio;
    std::unique_ptr<sessionMic> mic;  // set at connect, before negotiation
    MicInfo micInfo;                  // the cable's state when the session was negotiated
    net::Ipv4 source{};
    std::string token;
    int playoutDelayExt = 0;
    std::string preset;  // afterwards the run's alone (quality switches)

    controlChannel control;  // locks itself
    SessionFiles files;      // uploads and the offered file; locks itself
    clipboardFileStore clipboardFiles;  // locks itself

    // What the network thread, the run and the teardown share: one lock, taken only through the
    // functions below and acceptChannel.
    std::mutex mu;
    std::string problem;
    bool controlSeen = false;  // data-channel admission
    bool pointerSeen = false;

    video::videoRTCPStats rtcpStats;
    // A PLI or FIR from the viewer raises it (RTCP reader); every capture run gets it.
    std::shared_ptr<capture::keyFrameRequests> keyFrames = std::make_shared<capture::keyFrameRequests>();
    video::viewerStats viewer;
    video::qualitySwitch quality;

    std::unique_ptr<ChannelHandler> channels;  // set at connect, before negotiation
    // Runs the messages of `control` in channel order, off the network thread (a clipboard request
    // may wait seconds); `pointer` moves never wait and stay on the network thread. Set at connect,
    // stopped by the teardown.
    std::unique_ptr<messageStrand> controlTask;

    std::once_flag closeOnce;
    bool counted = false;  // added to the host's `sessions` group

    [[nodiscard]] std::string address() const;
    void setProblem(std::string text);
    [[nodiscard]] std::string getProblem();
    // Sends text on the open control channel; fails when none is open.
    Status sendControl(std::string_view text);
};

// One channel the viewer opened, as the admission rule sees it.
struct channelInfo {
    std::string label;
    bool ordered = true;
    std::optional<std::uint16_t> maxRetransmits;
    std::optional<std::uint16_t> maxPacketLifeTime;
};

// `control` once per session, ordered and fully reliable; `pointer` once per session; nothing else.
bool acceptChannel(Session& s, const channelInfo& ch);


// Builds the peer connection for the offer and returns the complete answer.
Result<std::string> negotiate(const std::shared_ptr<Session>& s, const Ctx& requestCtx, std::string_view offer,
                              const capture::Config& cfg);

// What the capabilities say of the virtual microphone on this host.
MicInfo hostMicInfo(const Options& options);

// The teardown; the first call does the work, every later one returns at once.
void closeSession(const std::shared_ptr<Session>& s);

// How a session reaches the desktop facts and the capture configuration of a preset.
video::profileFacts sessionProfileFacts(const Host& host);

// POST /connect and POST /disconnect.
Status registerSessionRoutes(http::Router& router, const std::shared_ptr<Host>& host);

}  // namespace corvantis::host
