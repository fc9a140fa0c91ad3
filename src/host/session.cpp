#include "host/session.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "capture/display.hpp"
#include "video/video_rtcp.hpp"
#include "host/clipboard.hpp"
#include "host/request.hpp"
#include "host/video_run.hpp"
#include "video/video_send_path.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/sdp.hpp"
#include "signaling/signaling.hpp"

namespace corvantis::host {

namespace {

std::string ipText(const net::Ipv4& a) { return net::Endpoint{a, 0}.addressText(); }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// A device that does nothing, for a host run without input (tests of the API alone).
class noInput final : public input::Device {
public:
    Status Apply(const input::Event&) override { return Error("input not available"); }
    void ReleaseAll() override {}
    [[nodiscard]] bool ClipboardAvailable() const override { return false; }
};

input::Device& deviceOf(const Host& host) {
    static noInput none;
    return host.input ? *host.input : none;
}

}  // namespace

std::string h264Fmtp(int level) {
    return fmt::format("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e0{:02x}",
                       static_cast<unsigned>(level) & 0xffu);
}

int videoExtMapID(std::string_view sdpText, std::string_view uri) {
    auto parsed = rtc::sdp::parse(sdpText);
    if (!parsed) return 0;
    for (const auto& m : parsed->media) {
        if (m.kind != "video") continue;
        for (const auto& a : m.attributes) {
            if (a.name != "extmap") continue;
            std::string_view v = a.value;
            const auto firstEnd = v.find_first_of(" \t");
            if (firstEnd == std::string_view::npos) continue;
            std::string_view first = v.substr(0, firstEnd);
            std::string_view rest = v.substr(firstEnd);
            const auto secondStart = rest.find_first_not_of(" \t");
            if (secondStart == std::string_view::npos) continue;
            rest = rest.substr(secondStart);
            std::string_view second = rest.substr(0, rest.find_first_of(" \t"));
            if (second != uri) continue;
            first = first.substr(0, first.find('/'));
            int id = 0;
            auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), id);
            if (ec != std::errc() || p != first.data() + first.size()) continue;
            if (id >= 1 && id <= 14) return id;
        }
    }
    return 0;
}

std::optional<std::string> videoSdpLogLine(std::string_view sdpText, std::string_view from, int playoutDelayExt) {
    auto parsed = rtc::sdp::parse(sdpText);
    if (!parsed) return std::nullopt;
    int h264 = 0, rtx = 0;
    std::vector<std::string> fb;
    for (const auto& m : parsed->media) {
        if (m.kind != "video") continue;
        for (const auto& a : m.attributes) {
            if (a.name == "rtpmap") {
                const auto v = lower(a.value);
                if (v.find("h264") != std::string::npos) ++h264;
                else if (v.find("rtx") != std::string::npos) ++rtx;
            } else if (a.name == "rtcp-fb" && fb.size() < 6) {
                fb.push_back(a.value);
            }
        }
        break;
    }
    return fmt::format("[video-sdp] from={} h264={} rtx={} playoutDelayExt={} fb=[{}]", from, h264, rtx,
                       playoutDelayExt, fmt::join(fb, ","));
}

void controlChannel::open(std::shared_ptr<rtc::DataChannel> dc) {
    std::lock_guard lk(mu_);
    if (!closed_) dc_ = std::move(dc);
}

void controlChannel::ready() {
    {
        std::lock_guard lk(mu_);
        ready_ = dc_ != nullptr;
    }
    cv_.notify_all();
}

void controlChannel::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    ready_ = false;
    dc_.reset();
}

std::shared_ptr<rtc::DataChannel> controlChannel::get() const {
    std::lock_guard lk(mu_);
    return dc_;
}

std::shared_ptr<rtc::DataChannel> controlChannel::waitReady(const Ctx& ctx, std::chrono::milliseconds timeout) {
    ContextHook wake(ctx, [this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return ready_ || ctx->done(); });
    return ready_ ? dc_ : nullptr;
}

std::string Session::address() const { return ipText(source); }

void Session::setProblem(std::string text) {
    std::lock_guard lk(mu);
    problem = std::move(text);
}

std::string Session::getProblem() {
    std::lock_guard lk(mu);
    return problem;
}

Status Session::sendControl(std::string_view text) {
    const auto dc = control.get();
    if (!dc || !dc->isOpen()) return Error("control channel not open");
    return dc->sendText(text);
}

bool acceptChannel(Session& s, const channelInfo& ch) {
    std::lock_guard lk(s.mu);
    if (ch.label == "control") {
        if (s.controlSeen || !ch.ordered || ch.maxRetransmits || ch.maxPacketLifeTime) return false;
        s.controlSeen = true;
        return true;
    }
    if (ch.label == "pointer") {
        if (s.pointerSeen) return false;
        s.pointerSeen = true;
        return true;
    }
    return false;
}

video::profileFacts sessionProfileFacts(const Host& host) {
    video::profileFacts f;
    f.ffmpeg = host.options.FFmpeg;
    f.encoder = host.options.Encoder.empty() ? "auto" : host.options.Encoder;
    f.hostLink = host.link;
    f.display = [ffmpeg = host.options.FFmpeg] {
        const auto info = capture::PrimaryDisplayInfo(ffmpeg);
        video::displayFacts d;
        d.width = info.width;
        d.height = info.height;
        d.gpuClass = info.vendor;
        d.adapters = capture::displayAdapters();
        return d;
    };
    return f;
}

namespace {

// An Opus track when the host has a sound capture and the viewer can receive Opus; the session
// goes on without sound when the track cannot be added. Either way "audio-start" is answered.
void negotiateAudio(Session& s, std::string_view offer) {
    sessionAudio::Options o;
    o.session = s.ctx;
    o.capture = s.host->options.audio;
    o.ffmpeg = s.host->options.FFmpeg;
    o.route = s.host->options.routeAudio;
    // The session owns its sound, so it outlives every call.
    o.send = [self = &s](std::string text) { return self->sendControl(text); };
    auto parsed = rtc::sdp::parse(offer);
    if (o.capture && parsed && rtc::sdp::offersOpus(*parsed)) {
        auto track = rtc::LocalStaticRTPTrack::New(rtc::Codec{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1"},
                                                   "system-audio", "corvantis");
        if (auto st = s.pc->addTrack(track); st) {
            s.audioTrack = track;
            o.write = [track](std::span<const std::uint8_t> p) { return track->writeRTP(p); };
        } else {
            log::warn("[audio] 无法添加系统声音轨道: {}", st.error().text());
        }
    }
    s.channels->setAudioTrack(s.audioTrack != nullptr);
    s.audio = std::make_unique<sessionAudio>(std::move(o));
}

void onChannel(const std::weak_ptr<Session>& weak, const std::shared_ptr<rtc::DataChannel>& dc) {
    auto s = weak.lock();
    if (!s) {
        dc->close();
        return;
    }
    const channelInfo info{dc->label(), dc->ordered(), dc->maxRetransmits(), dc->maxPacketLifeTime()};
    if (!acceptChannel(*s, info)) {
        log::info("[host] refused data channel {} from {}", quoteText(info.label), s->address());
        dc->close();
        return;
    }
    if (info.label == "control") {
        s->control.open(dc);
        dc->onMessage([weak](const rtc::DataChannelMessage& m) {
            auto self = weak.lock();
            if (!self || m.binary) return;
            std::string text(m.text());
            const std::size_t size = text.size();
            // The job keeps the session for as long as it runs, so the handler never outlives it.
            (void)self->controlTask->post(
                [weak, text = std::move(text)] {
                    if (auto session = weak.lock()) session->channels->message(Channel::control, true, text);
                },
                size);
        });
        dc->onClose([weak] {
            if (auto self = weak.lock()) self->channels->controlClosed();
        });
        s->channels->controlOpened();
        return;
    }
    dc->onMessage([weak](const rtc::DataChannelMessage& m) {
        if (auto self = weak.lock()) self->channels->message(Channel::pointer, !m.binary, m.text(), m.times);
    });
}

}  // namespace

Result<std::string> negotiate(const std::shared_ptr<Session>& s, const Ctx& requestCtx, std::string_view offer,
                              const capture::Config& cfg) {
    if (!s->host->api) return Error("no WebRTC stack in this run");
    auto pc = rtc::PeerConnection::New(s->host->api);
    if (!pc) return pc.error();
    s->pc = *pc;
    std::weak_ptr<Session> weak = s;

    // The first connected report closes `connected`; losing the connection ends the session
    // at once (the ICE time-outs already are the grace period).
    s->pc->onConnectionStateChange([weak](rtc::ConnectionState st) {
        auto self = weak.lock();
        if (!self) return;
        switch (st) {
            case rtc::ConnectionState::Connected:
                self->connected->cancel();
                // The capture sends only when the screen changes: a frame asked for now carries
                // the held ones to the viewer at once instead of with the next change or repeat.
                self->keyFrames->request();
                break;
            case rtc::ConnectionState::Disconnected:
            case rtc::ConnectionState::Failed:
            case rtc::ConnectionState::Closed: self->ctx->cancel(); break;
            default: break;
        }
    });
    // The viewer's voice: packets go to the session's microphone sink while one runs.
    s->pc->onTrack([weak](std::shared_ptr<rtc::RemoteTrack> t) {
        if (t->kind() != rtc::MediaKind::Audio) return;
        log::info("[mic] 收到主控端语音轨道 codec={} pt={}", t->codec().mimeType, t->payloadType());
        t->onRTP([weak](std::span<const std::uint8_t> p) {
            if (auto self = weak.lock(); self && self->mic) self->mic->onPacket(p);
        });
    });
    s->pc->onDataChannel([weak](std::shared_ptr<rtc::DataChannel> dc) { onChannel(weak, dc); });

    if (auto st = s->pc->setRemoteDescription(offer); !st) return st.error();

    rtc::Codec codec{"video/H264", 90000, 0, h264Fmtp(cfg.H264Level)};
    s->track = rtc::LocalStaticRTPTrack::New(codec, "desktop", "corvantis");
    if (auto st = s->pc->addTrack(s->track); !st) return st.error();
    s->track->onRTCP([weak](std::span<const std::uint8_t> compound) {
        auto self = weak.lock();
        if (!self) return;
        const auto lost = [&s = self->rtcpStats] { return s.pli.load() + s.fir.load(); };
        const auto before = lost();
        (void)video::countVideoRTCP(compound, self->rtcpStats);
        // The viewer cannot decode until a key frame: ask the capture for one now rather than
        // leave it to the next periodic one.
        if (lost() != before) self->keyFrames->request();
    });
    negotiateAudio(*s, offer);
    // Asked here, on the request's thread, so that the transport's thread never waits for the
    // sound system when the control channel opens.
    s->micInfo = hostMicInfo(s->host->options);

    // Our answer is complete when createAnswer returns (one host candidate, no trickle, nothing to
    // gather), so it is made in place; an answer that comes after the bound, or after the session
    // or the request has ended, is not used.
    const auto asked = std::chrono::steady_clock::now();
    auto answer = s->pc->createAnswer();
    if (s->ctx->done()) return *s->ctx->err();
    if (requestCtx->done()) return *requestCtx->err();
    if (std::chrono::steady_clock::now() - asked > kNegotiationBound) return Error("ICE gathering timed out");
    if (!answer) return answer.error();

    // The playout-delay extension is used only when the answer kept it.
    const std::string local = s->pc->localDescription();
    s->playoutDelayExt = videoExtMapID(local, kPlayoutDelayURI);
    s->track->setPlayoutDelay(video::playoutDelayFor(s->playoutDelayExt));
    if (auto line = videoSdpLogLine(local, s->address(), s->playoutDelayExt)) log::info("{}", *line);
    return local;
}

MicInfo hostMicInfo(const Options& options) {
    if (!options.startMic) return {};
    if (!options.micStatus) return {true, std::string(kReplacementMicName), ""};
    const auto st = options.micStatus();
    return {st.problem.empty() && !st.name.empty(), st.name, st.problem};
}

namespace {

// What the viewer's voice track received, with what asking for lost packets brought back.
void logVoiceReception(const rtc::Stats& st) {
    for (const auto& r : st.remote) {
        if (r.kind != rtc::MediaKind::Audio) continue;
        log::info("[mic] viewer voice ssrc={} packets={} nack: sent={} requested={} recovered={} givenUp={}", r.ssrc,
                  r.packetsReceived, r.nacksSent, r.nackRequested, r.nackRecovered, r.nackGivenUp);
    }
}

}  // namespace

void closeSession(const std::shared_ptr<Session>& s) {
    std::call_once(s->closeOnce, [&] {
        s->ctx->cancel();
        if (s->audio) s->audio->stop();
        if (s->mic) s->mic->stop();
        if (s->audio) s->audio->restoreRouting();
        // The control task ends its running message first: a clipboard request's context ends
        // with the session's, and no later message may press a key after the release below.
        if (s->controlTask) s->controlTask->stop();
        if (s->channels) s->channels->releaseAll();
        if (s->pc) {
            logVoiceReception(s->pc->stats());
            s->pc->close();
        }
        s->control.close();
        // Uploads, downloads and the offered file hang on the session context cancelled above.
        // The listener (desktop status, standard output) is called without the host lock, so a slow
        // one never holds up a request; the session stays the active one until the listener has
        // been told, so its end is reported before a next session can begin.
        if (s->host->options.onSession) s->host->options.onSession(false, s->getProblem());
        {
            std::lock_guard lk(s->host->mu);
            if (s->host->active == s) s->host->active.reset();
        }
        s->done->cancel();
        if (s->counted) s->host->sessions.done();
    });
}

namespace {

// /connect: the invite, or the outstanding grant for this requester (checked again under the lock
// when the session is made).
bool connectAdmits(Host& host, const http::HttpRequest& req, const net::Ipv4& requester) {
    if (inviteAdmits(host, req)) return true;
    std::lock_guard lk(host.mu);
    return validGrant(host, requester, bearer(req));
}

// /disconnect: the invite, or the active session's own token from the address that opened it.
bool disconnectAdmits(Host& host, const http::HttpRequest& req, const net::Ipv4& requester) {
    if (inviteAdmits(host, req)) return true;
    std::shared_ptr<Session> active;
    {
        std::lock_guard lk(host.mu);
        active = host.active;
    }
    const std::string token = bearer(req);
    return active && !token.empty() && tokenEqual(token, active->token) && requester == active->source;
}

// The route's check from the header, before its body is read; the handler checks again.
http::RouteOptions admittedBy(const std::shared_ptr<Host>& host,
                              bool (*admits)(Host&, const http::HttpRequest&, const net::Ipv4&)) {
    http::RouteOptions o;
    o.credential = true;
    o.admit = [host, admits](const http::HttpRequest& head) -> std::optional<http::HttpResponse> {
        auto requester = net::unmapIpv4(head.remoteAddress);
        if (requester && admits(*host, head, *requester)) return std::nullopt;
        log::info("[host] {} 拒绝 ({}): 配对授权已失效或无效", head.path, head.remoteAddress);
        return http::errorResponse(401, kGrantInvalidText);
    };
    return o;
}

void handleConnect(const std::shared_ptr<Host>& host, const http::HttpRequest& req, const net::Ipv4& requester,
                   http::HttpResponse& res) {
    const std::string from = ipText(requester);
    const std::string token = bearer(req);
    if (!connectAdmits(*host, req, requester)) {
        log::info("[host] /connect 拒绝 ({}): 配对授权已失效或无效", from);
        res = http::errorResponse(401, kGrantInvalidText);
        return;
    }
    // Not by the invite: by the grant, which is checked again under the lock below.
    const bool byGrant = !inviteAdmits(*host, req);

    signaling::Offer offer;
    if (auto st = signaling::ReadJSON(req.headers.get("Content-Type"), req.body, offer); !st) {
        log::info("[host] /connect 解析失败 ({}): {}", from, st.error().text());
        res = http::errorResponse(400, st.error().text());
        return;
    }

    auto cfg = video::profile(offer.preset, sessionProfileFacts(*host));
    if (!cfg || offer.offer.type != signaling::SdpType::Offer || offer.offer.sdp.empty()) {
        log::info("[host] /connect 参数无效 ({}): preset={} sdpType={} err={}", from, quoteText(offer.preset),
                  quoteText(signaling::sdpTypeName(offer.offer.type)), cfg ? "<nil>" : cfg.error().text());
        res = http::errorResponse(400, kBadOfferText);
        return;
    }

    // The session is built whole before it can become the active one.
    auto s = std::make_shared<Session>();
    s->host = host;
    auto id = randomID();
    if (!id) {
        res = http::errorResponse(500, "session id: " + id.error().text());
        return;
    }
    s->id = *id;
    s->ctx = Context::withCancel(host->ctx);
    s->done = Context::withCancel(Context::background());
    s->connected = Context::withCancel(Context::background());
    s->source = requester;
    s->token = token;
    s->preset = offer.preset;
    std::weak_ptr<Session> weak = s;
    ChannelHandler::Options copts;
    copts.hostLink = host->link;
    copts.files = true;
    copts.fileReceive = true;
    copts.clipboardFiles = true;
    copts.clipboard = [weak](const ControlMessage& m) {
        auto self = weak.lock();
        if (!self) return false;
        return handleClipboard(
            self->ctx, deviceOf(*self->host), self->channels->input(), m,
            [self](std::string text) { return self->sendControl(text); }, &self->clipboardFiles);
    };
    copts.send = [weak](std::string text) -> Status {
        auto self = weak.lock();
        if (!self) return Error("session ended");
        return self->sendControl(text);
    };
    copts.controlReady = [weak] {
        if (auto self = weak.lock()) self->control.ready();
    };
    copts.prepareAudio = [weak] {
        if (auto self = weak.lock(); self && self->audio) self->audio->prepareRouting();
    };
    copts.audio = [weak](const ControlMessage& m) {
        auto self = weak.lock();
        return self && self->audio && self->audio->handle(m.type, m.text.size());
    };
    copts.mic = [weak](const ControlMessage& m) {
        auto self = weak.lock();
        return self && self->mic && self->mic->handle(m.type, m.text.size());
    };
    copts.micInfo = [weak]() -> MicInfo {
        auto self = weak.lock();
        return self ? self->micInfo : MicInfo{};
    };
    copts.quality = [weak](const ControlMessage& m) {
        auto self = weak.lock();
        return self && video::handleQuality(m.type, m.text, self->quality);
    };
    copts.telemetry = [weak](const ControlMessage& m) {
        auto self = weak.lock();
        return self && video::handleTelemetry(m.type, m.text, self->viewer, video::qualityClock::now());
    };
    s->channels = std::make_unique<ChannelHandler>(s->ctx, deviceOf(*host), std::move(copts));
    // A viewer that outruns the host by a thousand messages loses the newest; a lost key or button
    // release must not leave it held, so everything is released where the loss happened.
    s->controlTask = std::make_unique<messageStrand>(s->ctx, messageStrand::Limits{}, [weak](std::size_t dropped) {
        auto self = weak.lock();
        if (!self) return;
        log::warn("[host] control channel backlog full: {} message(s) from {} dropped, held keys and buttons released",
                  dropped, self->address());
        self->channels->releaseAll();
    });
    sessionMic::Options mopts;
    mopts.session = s->ctx;
    if (host->options.startMic) {
        mopts.start = [start = host->options.startMic, ffmpeg = host->options.FFmpeg](
                          const Ctx& ctx, std::function<void()> onFeedback) { return start(ctx, ffmpeg, std::move(onFeedback)); };
    }
    // The session owns its microphone, so it outlives every call.
    mopts.send = [self = s.get()](std::string text) { return self->sendControl(text); };
    s->mic = std::make_unique<sessionMic>(std::move(mopts));

    // Stopping, busy and the grant are decided in one critical section, so two offers at once
    // admit exactly one.
    {
        std::unique_lock lk(host->mu);
        if (host->stopping()) {
            lk.unlock();
            s->ctx->cancel();
            res = http::errorResponse(503, kStoppingText);
            return;
        }
        if (host->active) {
            const std::string other = host->active->address();
            lk.unlock();
            s->ctx->cancel();
            log::info("[host] /connect 冲突 ({}): 当前已有来自 {} 的活跃会话", from, other);
            res = http::errorResponse(409, kBusyText);
            return;
        }
        if (byGrant) {
            if (!validGrant(*host, requester, token)) {
                lk.unlock();
                s->ctx->cancel();
                log::info("[host] /connect 拒绝 ({}): 授权在加锁后失效", from);
                res = http::errorResponse(401, kGrantInvalidText);
                return;
            }
            host->grant.reset();
        }
        host->active = s;
        host->sessions.add(1);
        s->counted = true;
    }

    auto answer = negotiate(s, req.ctx, offer.offer.sdp, *cfg);
    if (!answer) {
        log::info("连接协商失败: {}", answer.error().text());
        closeSession(s);
        res = http::errorResponse(400, kNegotiationFailedText);
        return;
    }

    startRun(s, *cfg);

    signaling::Answer out{s->id, signaling::SessionDescription{signaling::SdpType::Answer, *answer}};
    res = http::toHttp(signaling::JSON(200, out));
}

void handleDisconnect(const std::shared_ptr<Host>& host, const http::HttpRequest& req, const net::Ipv4& requester,
                      http::HttpResponse& res) {
    const std::string from = ipText(requester);
    if (!disconnectAdmits(*host, req, requester)) {
        res = http::errorResponse(401, kGrantInvalidText);
        return;
    }
    std::shared_ptr<Session> active;
    signaling::Disconnect body;
    if (auto st = signaling::ReadJSON(req.headers.get("Content-Type"), req.body, body); !st || body.session.empty()) {
        res = http::errorResponse(400, kBadSessionIdText);
        return;
    }
    // Read again: the session may have ended while the body was read; an old identifier is no error.
    {
        std::lock_guard lk(host->mu);
        active = host->active;
    }
    if (active && body.session == active->id) {
        log::info("[host] 收到主控端主动断开请求 ({})", from);
        active->ctx->cancel();
        waitFirst(req.ctx, active->done, std::chrono::hours(24));
        if (!active->done->done()) return;  // the request ended first: nothing is written
    }
    res = http::HttpResponse{};
    res.status = 204;
}

}  // namespace

Status registerSessionRoutes(http::Router& router, const std::shared_ptr<Host>& host) {
    if (auto st = addRoute(router, "POST", "/connect",
                           [host](const http::HttpRequest& req, const net::Ipv4& from, http::HttpResponse& res) {
                               handleConnect(host, req, from, res);
                           },
                           admittedBy(host, connectAdmits));
        !st)
        return st;
    return addRoute(router, "POST", "/disconnect",
                    [host](const http::HttpRequest& req, const net::Ipv4& from, http::HttpResponse& res) {
                        handleDisconnect(host, req, from, res);
                    },
                    admittedBy(host, disconnectAdmits));
}

}  // namespace corvantis::host
