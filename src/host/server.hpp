// The host's API server run: binds the TCP and UDP pair on one LAN address, makes the run's invite
// and TLS identity, serves HTTPS until its context ends, and drains. Also the admission rules every
// route shares: the LAN-only rule and the bearer token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/audio.hpp"
#include "audio/mic.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "diag/report.hpp"
#include "http/http_types.hpp"
#include "http/router.hpp"
#include "pairing/invite.hpp"

namespace corvantis::input {
class Device;
}
namespace corvantis::capture {
struct Config;
}
namespace corvantis::rtc {
class Api;
}
namespace corvantis::update {
class DesktopUpdater;
}

namespace corvantis::host {

struct Session;  // the live session record (session setup and its run)
struct Grant;    // the one outstanding one-time connection grant

inline constexpr std::string_view kListenNotLanText = "只能监听具体的局域网 IPv4 地址";
inline constexpr std::string_view kNotLanRequesterText = "被控端仅接受局域网连接";

struct Options {
    net::Endpoint Listen;  // a LAN address; port 0 lets the system choose
    std::string FFmpeg;        // FFmpeg executable handed to every capture
    std::string Encoder;       // encoder choice for capture ("auto")
    std::string downloads;     // folder for received files; empty: the user's Downloads folder
    std::string deviceName;    // this computer's display name
    // Called with (true, "") when a session connects and with (false, problem) when it ends.
    std::function<void(bool active, const std::string& problem)> onSession;
    // For node reports: the devices discovery sees, and the one-line display diagnostics.
    std::function<std::vector<diag::PeerInfo>()> peers;
    std::function<std::string()> display;
    // The system sound capture (audio::StreamAudio); none: sessions have no sound.
    audio::CaptureFn audio;
    // The running build's version, and this node's update controller (asked on every request: it
    // may be registered after sharing started); none: GET /update answers "unconfigured".
    std::string version;
    std::function<std::shared_ptr<update::DesktopUpdater>()> updater;
    // The host's sound routing for a session (audio::PrepareSessionAudio), which returns its undo;
    // none: sessions leave the host's devices alone.
    std::function<std::function<void()>()> routeAudio;
    // The virtual microphone: starts a sink that plays the viewer's voice (audio::StartMicSink
    // with the FFmpeg above), and the cable's state (audio::MicStatus). No start: sessions have no
    // microphone; a start without a status is a replacement sink that is always usable.
    std::function<Result<std::shared_ptr<audio::VoiceSink>>(const Ctx&, const std::string& ffmpeg,
                                                            std::function<void()> onFeedback)>
        startMic;
    std::function<audio::MicStatusInfo()> micStatus;
};

// The screen capture operation (capture::Start): runs until `ctx` ends or capture fails, handing
// each RTP packet to the callback.
using CaptureFn = std::function<Status(const Ctx& ctx, capture::Config cfg,
                                       const std::function<Status(std::span<std::uint8_t> packet)>& onPacket)>;

// The host record of one server run, shared by its handlers and sessions.
struct Host {
    Ctx ctx;  // ends when the server stops
    pairing::Invite invite;
    Options options;
    net::Endpoint listen;       // the bound address and port
    std::string link = "unknown";  // "wired", "wifi", "virtual" or "unknown"
    std::shared_ptr<input::Device> input;  // Apply (event) and ReleaseAll
    CaptureFn capture;

    // The WebRTC stack of this run, on the UDP socket of the listen port (ICE, DTLS, SRTP and SCTP
    // of every session pass through it); every session's peer connection is made from it.
    std::shared_ptr<rtc::Api> api;

    // Guards `active` and `grant`; held only for short checks, never across I/O or waits.
    std::mutex mu;
    std::shared_ptr<Session> active;
    std::shared_ptr<Grant> grant;

    // A session adds itself here when it becomes the active one and calls done() once its
    // teardown has finished, so that serve returns only after the last session has fully ended.
    WaitGroup sessions;
    // The sessions' run threads; the server's drain joins them once `sessions` is empty.
    TaskGroup runs;

    [[nodiscard]] bool stopping() const { return ctx->done(); }
};

// The requester's IPv4 address when it is a LAN address (an IPv4-mapped IPv6 form is converted
// first). Otherwise `res` is set to 403 "被控端仅接受局域网连接" and nothing is returned.
std::optional<net::Ipv4> localRequester(const http::HttpRequest& req, http::HttpResponse& res);

// The "Authorization" value without a leading "Bearer " (capital B, one space); a value without
// that prefix is taken whole; no header gives empty text.
std::string bearer(const http::HttpRequest& req);

// The invite token admits the request (constant-time comparison; an empty token never admits).
bool inviteAdmits(const Host& host, const http::HttpRequest& req);

// A host route's handler: runs after the LAN-only rule with the requester's IPv4 address.
using HostHandler = std::function<void(const http::HttpRequest&, const net::Ipv4& requester, http::HttpResponse&)>;

// Registers a host route: every route first applies the LAN-only rule.
Status addRoute(http::Router& router, std::string_view method, std::string_view path, HostHandler handler,
                http::RouteOptions options = {});

// Receives the host record and the run's invite after everything is bound and before the first
// request is served.
using OnReady = std::function<void(const std::shared_ptr<Host>&, const pairing::Invite&)>;

// Seams for tests; the program passes none.
struct ServeHooks {
    // After each TCP listen of the port pair, with the port it got.
    std::function<void(std::uint16_t port)> tcpBound;
    // More routes, registered after the host's own.
    std::function<Status(http::Router&, const std::shared_ptr<Host>&)> routes;
};

// Runs the API server until `ctx` ends: success when stopped through the context, otherwise the
// error that ended or prevented it. Returns only after the server has shut down (gracefully for
// up to 3 s, then by force) and the last session has ended.
Status serve(const Ctx& ctx, std::shared_ptr<input::Device> input, CaptureFn capture, const OnReady& onReady,
             const Options& options, const ServeHooks& hooks = {});

}  // namespace corvantis::host
