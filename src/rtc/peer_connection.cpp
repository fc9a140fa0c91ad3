#include <algorithm>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/trace.hpp"
#include "rtc/detail/udp_mux.hpp"
#include "rtc/detail/peer_connection_impl.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/detail/rtcp_xr.hpp"
#include "rtc/rtp.hpp"

namespace corvantis::rtc {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point iceNow(const Settings& st) { return st.iceClock ? st.iceClock() : Clock::now(); }

constexpr auto kTickInterval = std::chrono::milliseconds(200);
// The largest datagram DTLS may emit: room for IP, UDP and the DTLS record around an SCTP packet
// of 1200 bytes stays below the usual 1500-byte MTU.
constexpr std::size_t kDtlsMtu = 1280;
constexpr std::size_t kMaxRemoteTracks = 8;

std::string iceText(std::size_t bytes) {
    // The standard base64 alphabet is made of ice-chars (ALPHA / DIGIT / "+" / "/", RFC 8839).
    auto b = randomBytes(bytes);
    return b ? base64Encode(*b, Base64::Standard, false) : std::string();
}

std::uint32_t randomU32() {
    auto b = randomBytes(4);
    if (!b) return 0x5EED5EED;
    return std::uint32_t((*b)[0]) << 24 | std::uint32_t((*b)[1]) << 16 | std::uint32_t((*b)[2]) << 8 | (*b)[3];
}

}  // namespace

// ---- PeerConnection::Impl ----

PeerConnection::Impl::Impl(std::shared_ptr<Api::Impl> a)
    : api(std::move(a)), tickTimer(api->io), dtlsTimer(api->io), nackTimer(api->io) {}

PeerConnection::Impl::~Impl() = default;

void PeerConnection::Impl::postSelf(std::function<void(Impl&)> fn) {
    api->post([weak = weak_from_this(), fn = std::move(fn)] {
        if (auto self = weak.lock(); self && !self->closed) fn(*self);
    });
}

void PeerConnection::Impl::setState(ConnectionState s) {
    if (state.load() == s) return;
    state = s;
    log::info("[rtc] peer connection {} {}", ufrag, toString(s));
    if (onState) {
        auto cb = onState;  // the callback may replace the handler
        cb(s);
    }
}

void PeerConnection::Impl::updateState() {
    if (closed) return;
    if (failed) {
        setState(ConnectionState::Failed);
        return;
    }
    if (!ice) return;
    switch (ice->state()) {
    case IceAgent::State::New:
        break;
    case IceAgent::State::Connected:
        setState(dtls && dtls->state() == DtlsTransport::State::Connected ? ConnectionState::Connected
                                                                          : ConnectionState::Connecting);
        break;
    case IceAgent::State::Disconnected:
        setState(ConnectionState::Disconnected);
        break;
    case IceAgent::State::Failed:
        failed = true;
        setState(ConnectionState::Failed);
        break;
    case IceAgent::State::Closed:
        break;
    }
}

Status PeerConnection::Impl::setRemote(std::string_view text) {
    if (closed) return Error("peer connection is closed");
    if (offer) return Error("remote description already set");
    if (text.size() > sdp::kMaxDescription) return Error("offer too large");
    auto parsed = sdp::parse(text);
    if (!parsed) return wrap("invalid offer: %w", parsed.error());
    if (parsed->bundle.empty()) return Error("offer without BUNDLE group");
    bool anyIce = false, anyFingerprint = false;
    for (const auto& m : parsed->media) {
        if (!m.iceUfrag.empty() && !m.icePwd.empty()) anyIce = true;
        if (m.fingerprint) anyFingerprint = true;
        if (m.kind != "application" && m.port != 0 && !m.rtcpMux) return Error("offer without rtcp-mux");
    }
    if (!anyIce) return Error("offer without ICE credentials");
    if (!anyFingerprint) return Error("offer without DTLS fingerprint");
    offer = std::move(*parsed);
    return {};
}

Status PeerConnection::Impl::add(const std::shared_ptr<LocalStaticRTPTrack>& track) {
    if (closed) return Error("peer connection is closed");
    if (!track) return Error("no track");
    if (!offer) return Error("set the remote description before adding tracks");
    if (answer) return Error("tracks must be added before the answer is created");
    auto& slot = track->kind() == MediaKind::Video ? video : audio;
    if (slot) return Error("the peer connection already has a track of this kind");
    {
        std::lock_guard lk(track->impl().mu);
        if (track->impl().claimed) return Error("track already belongs to a peer connection");
        track->impl().claimed = true;
        track->impl().cname = cname;
    }
    slot = track;
    return {};
}

Result<std::string> PeerConnection::Impl::makeAnswer() {
    if (closed) return Error("peer connection is closed");
    if (!offer) return Error("no remote description");
    if (answer) return localSdp;

    sdp::AnswerOptions o;
    o.sessionId = (std::uint64_t(randomU32()) << 31) ^ randomU32();
    o.iceUfrag = ufrag;
    o.icePwd = pwd;
    o.fingerprint = cert->fingerprint();
    o.address = api->address;
    o.port = api->port;
    auto local = [&](const std::shared_ptr<LocalStaticRTPTrack>& t) {
        sdp::LocalTrack lt;
        lt.ssrc = t->ssrc();
        lt.cname = cname;
        lt.streamId = t->streamId();
        lt.trackId = t->id();
        lt.fmtp = t->codec().fmtp;
        return lt;
    };
    if (video) o.video = local(video);
    if (audio) o.audio = local(audio);
    o.receiveAudio = true;
    o.receiverRtt = true;  // answered in handleRtcp
    o.sctpPort = 5000;
    o.maxMessageSize = static_cast<std::uint32_t>(api->settings.sctpMaxMessageSize);
    auto built = sdp::buildAnswer(*offer, o);
    if (!built) return wrap("build answer: %w", built.error());
    if (built->remoteSetup == "passive") return Error("offer asks us to be the DTLS client");

    const Settings& st = api->settings;
    IceAgent::Config ic;
    ic.disconnectedTimeout = st.iceDisconnectedTimeout;
    ic.failedTimeout = st.iceFailedTimeout;
    ic.keepAliveInterval = st.iceKeepAliveInterval;
    ic.acceptRemote = [accept = st.acceptRemote](const net::Endpoint& e) { return !accept || accept(e.address); };
    auto agent = std::make_unique<IceAgent>(ufrag, pwd, ic, iceNow(api->settings));
    agent->setRemoteCredentials(built->remoteUfrag, built->remotePwd);

    DtlsTransport::Callbacks cb;
    cb.send = [this](std::span<const std::uint8_t> d) {
        if (ice && ice->selected()) api->mux->sendTo(*ice->selected(), d);
    };
    cb.onConnected = [this] { onDtlsConnected(); };
    cb.onData = [this](std::span<const std::uint8_t> d) {
        if (sctp) sctp->handlePacket(d);
    };
    cb.onFailed = [this](const Error& e) {
        log::warn("[rtc] peer connection {}: {}", ufrag, e.text());
        failed = true;
        updateState();
    };
    cb.onClosed = [this] {
        log::info("[rtc] peer connection {}: the peer closed DTLS", ufrag);
        // Not from inside the DTLS callback: closing tears the DTLS transport down.
        postSelf([](Impl& self) { self.closeOnNetwork(); });
    };
    auto d = DtlsTransport::New(DtlsTransport::Role::Server, cert, built->remoteFingerprint, std::move(cb), kDtlsMtu);
    if (!d) return wrap("dtls: %w", d.error());

    ice = std::move(agent);
    dtls = std::move(*d);
    answer = std::move(*built);
    localSdp = answer->sdp;

    tx = std::make_shared<TxContext>();
    tx->mux = api->mux.get();
    tx->keepAlive = api;
    auto bindTrack = [&](const std::shared_ptr<LocalStaticRTPTrack>& t, const sdp::NegotiatedMedia* m) {
        if (!t || !m || !m->accepted || !m->sends() || m->payloadType < 0) return;
        TrackBinding b;
        b.tx = tx;
        b.payloadType = m->payloadType;
        b.mid = m->mid;
        b.midExt = m->midExt;
        b.playoutDelayExt = t->kind() == MediaKind::Video ? m->playoutDelayExt : 0;
        b.transportCCExt = m->transportCCExt;
        b.historySize = st.nackHistory;
        t->impl().bind(std::move(b));
    };
    bindTrack(video, answer->video());
    bindTrack(audio, answer->audio());
    reportSsrc = video ? video->ssrc() : audio ? audio->ssrc() : randomU32();

    api->mux->addUfrag(ufrag, weak_from_this());
    nextReport = Clock::now() + st.senderReportInterval;
    scheduleTick();
    return localSdp;
}

void PeerConnection::Impl::handleDatagram(PacketKind kind, std::span<std::uint8_t> data, const net::Endpoint& from) {
    if (closed) return;
    ++datagramsReceived;
    switch (kind) {
    case PacketKind::Stun:
        handleStun(data, from);
        break;
    case PacketKind::Dtls:
        handleDtls(data);
        break;
    case PacketKind::Rtp:
        handleRtp(data);
        break;
    case PacketKind::Rtcp:
        handleRtcp(data);
        break;
    case PacketKind::Unknown:
        break;
    }
}

void PeerConnection::Impl::handleStun(std::span<std::uint8_t> data, const net::Endpoint& from) {
    if (!ice) return;
    auto r = ice->handleStun(data, from, iceNow(api->settings));
    if (!r.reply.empty()) api->mux->sendTo(from, r.reply);
    if (!r.verified) return;
    // From now on DTLS, SRTP and SCTP from this address reach us.
    api->mux->bindAddress(from, weak_from_this());
    {
        std::lock_guard lk(tx->mu);
        tx->remote = ice->selected();
    }
    updateState();
}

void PeerConnection::Impl::handleDtls(std::span<std::uint8_t> data) {
    if (!dtls) return;
    dtls->handleDatagram(data);
    scheduleDtlsTimer();
}

void PeerConnection::Impl::scheduleDtlsTimer() {
    if (!dtls) return;
    auto t = dtls->timeout();
    if (!t) {
        dtlsTimer.cancel();
        return;
    }
    dtlsTimer.expires_after(*t);
    dtlsTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self || self->closed || !self->dtls) return;
        self->dtls->handleTimeout();
        self->scheduleDtlsTimer();
    });
}

void PeerConnection::Impl::onDtlsConnected() {
    auto keys = dtls->exportSrtpKeys();
    if (!keys) {
        log::warn("[rtc] peer connection {}: {}", ufrag, keys.error().text());
        failed = true;
        updateState();
        return;
    }
    auto s = SrtpSession::New(*keys);
    if (!s) {
        log::warn("[rtc] peer connection {}: {}", ufrag, s.error().text());
        failed = true;
        updateState();
        return;
    }
    srtp = std::shared_ptr<SrtpSession>(std::move(*s));
    {
        std::lock_guard lk(tx->mu);
        tx->srtp = srtp;
    }
    startSctp();
    updateState();
}

void PeerConnection::Impl::startSctp() {
    const auto* app = answer ? answer->application() : nullptr;
    if (!app || !app->accepted) return;
    SctpTransport::Callbacks cb;
    // usrsctp calls these on its own threads: everything goes to the network thread.
    std::weak_ptr<Impl> weak = weak_from_this();
    auto post = [weak](std::function<void(Impl&)> fn) {
        if (auto self = weak.lock()) self->postSelf(std::move(fn));
    };
    cb.send = [weak](std::span<const std::uint8_t> p) {
        if (auto self = weak.lock()) self->queueSctpPacket(p);
    };
    cb.onMessage = [post](std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> m) {
        trace::ReceiveTimes times;
        if (trace::inputEnabled()) {
            // usrsctp delivers inside the input of the datagram that completed the message, on the
            // network thread; on its own timer thread the datagram's times are unknown (zero).
            times = UdpMux::currentDatagram();
            times.delivered = std::chrono::system_clock::now();
        }
        post([stream, ppid, msg = Bytes(m.begin(), m.end()), times](Impl& self) {
            if (self.channels) self.channels->handleMessage(stream, ppid, msg, times);
        });
    };
    cb.onStreamReset = [post](std::uint16_t stream) {
        post([stream](Impl& self) {
            if (self.channels) self.channels->handleStreamReset(stream);
        });
    };
    cb.onClosed = [post](const std::string& reason) {
        post([reason](Impl& self) {
            log::info("[rtc] peer connection {}: {}", self.ufrag, reason);
            if (self.channels) self.channels->closeAll();
        });
    };
    const std::uint16_t remotePort = app->remoteSctpPort ? app->remoteSctpPort : 5000;
    auto t = SctpTransport::New(std::move(cb), api->settings.sctpMaxMessageSize, 5000, remotePort);
    if (!t) {
        log::warn("[rtc] peer connection {}: {}", ufrag, t.error().text());
        return;
    }
    sctp = std::shared_ptr<SctpTransport>(std::move(*t));
    channels = std::make_unique<DataChannels>(
        sctp, channelCounters, [weak](std::function<void()> fn) {
            if (auto self = weak.lock()) self->api->post(std::move(fn));
        },
        [weak](std::uint16_t stream) {
            if (auto self = weak.lock()) {
                self->api->run([&] {
                    if (!self->closed && self->channels) self->channels->close(stream);
                });
            }
        },
        [weak](std::shared_ptr<DataChannel> ch) {
            auto self = weak.lock();
            if (self && self->onChannel) {
                auto handler = self->onChannel;
                handler(std::move(ch));
            }
        });
    if (auto st = sctp->connect(); !st) log::warn("[rtc] peer connection {}: {}", ufrag, st.error().text());
}

void PeerConnection::Impl::queueSctpPacket(std::span<const std::uint8_t> packet) {
    bool post = false;
    {
        std::lock_guard lk(sctpOutMu);
        sctpOut.emplace_back(packet.begin(), packet.end());
        post = !sctpOutPosted;
        sctpOutPosted = true;
    }
    if (post) postSelf([](Impl& self) { self.flushSctpPackets(); });
}

void PeerConnection::Impl::flushSctpPackets() {
    std::vector<Bytes> batch;
    {
        std::lock_guard lk(sctpOutMu);
        batch.swap(sctpOut);
        sctpOutPosted = false;
    }
    for (const auto& p : batch) {
        if (dtls) (void)dtls->send(p);
    }
}

void PeerConnection::Impl::scheduleTick() {
    tickTimer.expires_after(kTickInterval);
    tickTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self || self->closed) return;
        self->tick();
        if (!self->closed) self->scheduleTick();
    });
}

void PeerConnection::Impl::tick() {
    const auto now = Clock::now();
    if (ice) {
        if (auto keepAlive = ice->tick(iceNow(api->settings)); keepAlive && ice->selected()) {
            api->mux->sendTo(*ice->selected(), *keepAlive);
        }
        updateState();
    }
    if (closed) return;
    if (now >= nextReport) {
        nextReport = now + api->settings.senderReportInterval;
        if (srtp && state.load() == ConnectionState::Connected) sendReports(now);
    }
}

LocalStaticRTPTrack::Impl* PeerConnection::Impl::localBySsrc(std::uint32_t ssrc) const {
    if (video && video->ssrc() == ssrc) return &video->impl();
    if (audio && audio->ssrc() == ssrc) return &audio->impl();
    return nullptr;
}

void PeerConnection::Impl::sendReports(Clock::time_point now) {
    const auto wallNow = std::chrono::system_clock::now();
    const std::uint64_t ntp = rtcp::toNtp(wallNow);
    for (const auto& t : {video, audio}) {
        if (!t) continue;
        auto& ti = t->impl();
        Bytes compound;
        {
            std::lock_guard lk(ti.mu);
            if (!ti.sentAny || !ti.binding.tx) continue;
            rtcp::SenderReport sr;
            sr.ssrc = ti.ssrc;
            sr.ntpTime = ntp;
            // The RTP time that corresponds to `now`: the last packet's timestamp advanced by the
            // time since it was written, at the codec's clock rate.
            auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - ti.lastPacketAt).count();
            sr.rtpTime = ti.lastTimestamp +
                         static_cast<std::uint32_t>(since * std::int64_t(ti.codec.clockRate) / 1000000);
            sr.packetCount = static_cast<std::uint32_t>(ti.stats.packetsSent);
            sr.octetCount = static_cast<std::uint32_t>(ti.payloadOctets);
            compound = rtcp::buildSenderReport(sr);
            auto sdes = rtcp::buildSdesCname(ti.ssrc, cname);
            compound.insert(compound.end(), sdes.begin(), sdes.end());
        }
        compound.resize(compound.size() + kSrtpMaxTrailer);
        tx->sendRtcp(compound, compound.size() - kSrtpMaxTrailer);
    }

    // Receiver reports about the viewer's streams (the microphone).
    rtcp::ReceiverReport rr;
    rr.ssrc = reportSsrc;
    for (const auto& r : remotes) {
        auto& rs = r->reception;
        if (!rs.started) continue;
        rtcp::ReportBlock b;
        b.ssrc = r->ssrc;
        const std::uint32_t expected = rs.extendedMax() - rs.baseSeq + 1;
        const std::int64_t lost = std::int64_t(expected) - rs.received;
        b.cumulativeLost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
        const std::uint32_t expectedInterval = expected - rs.expectedPrior;
        const std::uint32_t receivedInterval = rs.received - rs.receivedPrior;
        rs.expectedPrior = expected;
        rs.receivedPrior = rs.received;
        const std::int64_t lostInterval = std::int64_t(expectedInterval) - receivedInterval;
        b.fractionLost = (expectedInterval == 0 || lostInterval <= 0)
                             ? 0
                             : static_cast<std::uint8_t>(std::min<std::int64_t>(255, (lostInterval << 8) / expectedInterval));
        b.highestSequence = rs.extendedMax();
        b.jitter = static_cast<std::uint32_t>(rs.jitter);
        if (rs.lastSrAt) {
            b.lastSR = rs.lastSrMiddle;
            auto d = std::chrono::duration_cast<std::chrono::microseconds>(now - *rs.lastSrAt).count();
            b.delaySinceLastSR = static_cast<std::uint32_t>(d * 65536 / 1000000);
        }
        rr.reports.push_back(b);
    }
    if (rr.reports.empty()) return;
    sendReceiverCompound(rr, {});
}

bool PeerConnection::Impl::sendReceiverCompound(const rtcp::ReceiverReport& rr, std::span<const std::uint8_t> feedback) {
    // A compound as RFC 3550 6.1 and RFC 4585 3.1 want it: report, CNAME, then any feedback.
    Bytes compound = rtcp::buildReceiverReport(rr);
    auto sdes = rtcp::buildSdesCname(reportSsrc, cname);
    compound.insert(compound.end(), sdes.begin(), sdes.end());
    compound.insert(compound.end(), feedback.begin(), feedback.end());
    compound.resize(compound.size() + kSrtpMaxTrailer);
    return tx->sendRtcp(compound, compound.size() - kSrtpMaxTrailer);
}

void PeerConnection::Impl::handleRtp(std::span<std::uint8_t> data) {
    if (!srtp) return;
    auto n = srtp->unprotectRtp(data, data.size());
    if (!n) return;  // forged, damaged or replayed
    auto packet = data.first(*n);
    auto h = rtp::parse(packet);
    if (!h) return;
    auto track = remoteFor(h->ssrc, h->payloadType, packet);
    if (!track) return;
    const auto now = Clock::now();
    track->reception.onPacket(h->sequence, h->timestamp, track->codec.clockRate, now);
    if (track->nack) track->nack->onPacket(h->sequence, now);
    std::function<void(std::span<const std::uint8_t>)> cb;
    {
        std::lock_guard lk(track->mu);
        ++track->stats.packetsReceived;
        track->stats.bytesReceived += packet.size();
        if (track->nack) {
            const auto& c = track->nack->counters();
            track->stats.nackRecovered = c.recovered;
            track->stats.nackGivenUp = c.givenUp;
        }
        cb = track->onRtp;
    }
    if (track->nack && track->nack->missing() > 0) scheduleNack();
    if (cb) cb(packet);
}

std::optional<std::chrono::milliseconds> PeerConnection::Impl::roundTrip() const {
    for (const auto& t : {video, audio}) {
        if (!t) continue;
        std::lock_guard lk(t->impl().mu);
        if (const auto& rtt = t->impl().stats.rttMs) {
            return std::chrono::milliseconds(static_cast<std::int64_t>(*rtt + 0.5));
        }
    }
    return std::nullopt;
}

void PeerConnection::Impl::scheduleNack() {
    std::optional<Clock::time_point> next;
    const auto rtt = roundTrip();
    for (const auto& r : remotes) {
        if (!r->nack) continue;
        if (auto d = r->nack->nextDue(rtt); d && (!next || *d < *next)) next = d;
    }
    if (next == nackAt) return;
    nackAt = next;
    if (!next) {
        nackTimer.cancel();
        return;
    }
    nackTimer.expires_at(*next);
    nackTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self || self->closed) return;
        self->nackAt.reset();
        self->sendNacks(Clock::now());
        if (!self->closed) self->scheduleNack();
    });
}

void PeerConnection::Impl::sendNacks(Clock::time_point now) {
    if (!srtp || !tx) return;
    const auto rtt = roundTrip();
    for (const auto& r : remotes) {
        if (!r->nack) continue;
        const auto lost = r->nack->due(now, rtt);
        bool sent = false;
        if (!lost.empty()) {
            rtcp::ReceiverReport rr;
            rr.ssrc = reportSsrc;
            sent = sendReceiverCompound(rr, rtcp::buildNack(reportSsrc, r->ssrc, lost));
        }
        const auto& c = r->nack->counters();
        std::lock_guard lk(r->mu);
        if (sent) ++r->stats.nacksSent;
        r->stats.nackRequested = c.requested;
        r->stats.nackRecovered = c.recovered;
        r->stats.nackGivenUp = c.givenUp;
    }
}

std::shared_ptr<RemoteTrack::Impl> PeerConnection::Impl::remoteFor(std::uint32_t ssrc, int payloadType,
                                                                    std::span<const std::uint8_t>) {
    for (const auto& r : remotes) {
        if (r->ssrc == ssrc) return r;
    }
    if (!answer || !offer) return nullptr;
    // Every SSRC would otherwise make a track: the viewer sends one microphone, a handful is plenty.
    if (remotes.size() >= kMaxRemoteTracks) return nullptr;
    // A new stream: it belongs to a section the viewer sends on, named by its SSRC in the offer, or
    // else by the payload type negotiated there.
    const sdp::NegotiatedMedia* found = nullptr;
    for (const auto& m : answer->media) {
        if (!m.accepted || !m.receives() || m.kind == "application") continue;
        if (std::find(m.remoteSsrcs.begin(), m.remoteSsrcs.end(), ssrc) != m.remoteSsrcs.end()) {
            found = &m;
            break;
        }
    }
    if (!found) {
        for (const auto& m : answer->media) {
            if (m.accepted && m.receives() && m.kind != "application" && m.payloadType == payloadType) {
                found = &m;
                break;
            }
        }
    }
    if (!found || found->index >= offer->media.size()) return nullptr;
    const auto& section = offer->media[found->index];
    auto r = std::make_shared<RemoteTrack::Impl>();
    r->kind = found->kind == "video" ? MediaKind::Video : MediaKind::Audio;
    r->mid = found->mid;
    r->payloadType = payloadType;
    r->ssrc = ssrc;
    if (const auto* c = section.codec(payloadType)) {
        r->codec.mimeType = found->kind + "/" + c->name;
        r->codec.clockRate = c->clockRate;
        r->codec.channels = static_cast<std::uint16_t>(c->channels);
        r->codec.fmtp = c->fmtp;
    }
    r->stats.trackId = r->mid;
    r->stats.kind = r->kind;
    r->stats.ssrc = ssrc;
    if (found->nack) r->nack.emplace();
    remotes.push_back(r);
    log::info("[rtc] peer connection {}: remote track mid={} ssrc={} pt={} nack={}", ufrag, r->mid, ssrc, payloadType,
              r->nack ? "on" : "off");
    if (onTrack) {
        auto cb = onTrack;
        cb(std::make_shared<RemoteTrack>(r));
    }
    return closed ? nullptr : r;
}

void PeerConnection::Impl::handleRtcp(std::span<std::uint8_t> data) {
    if (!srtp) return;
    auto n = srtp->unprotectRtcp(data, data.size());
    if (!n) return;
    auto compound = data.first(*n);
    auto packets = rtcp::parse(compound);
    if (!packets) return;

    const auto arrival = rtcp::ntpMiddle(rtcp::toNtp(std::chrono::system_clock::now()));
    bool concernsVideo = false, concernsAudio = false;
    auto mark = [&](std::uint32_t ssrc) {
        if (video && video->ssrc() == ssrc) concernsVideo = true;
        if (audio && audio->ssrc() == ssrc) concernsAudio = true;
    };
    auto reportBlocks = [&](const std::vector<rtcp::ReportBlock>& blocks) {
        for (const auto& b : blocks) {
            auto* t = localBySsrc(b.ssrc);
            if (!t) continue;
            mark(b.ssrc);
            std::lock_guard lk(t->mu);
            ++t->stats.receiverReports;
            t->stats.fractionLost = b.fractionLost;
            t->stats.cumulativeLost = b.cumulativeLost;
            t->stats.jitter = b.jitter;
            if (auto rtt = rtcp::roundTripTime(arrival, b)) t->stats.rttMs = double(rtt->count()) / 1000.0;
        }
    };
    for (const auto& p : *packets) {
        if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
            for (const auto& r : remotes) {
                if (r->ssrc == sr->ssrc) {
                    r->reception.lastSrMiddle = rtcp::ntpMiddle(sr->ntpTime);
                    r->reception.lastSrAt = Clock::now();
                }
            }
            reportBlocks(sr->reports);
        } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
            reportBlocks(rr->reports);
        } else if (const auto* nack = std::get_if<rtcp::Nack>(&p)) {
            if (auto* t = localBySsrc(nack->mediaSsrc)) {
                mark(nack->mediaSsrc);
                {
                    std::lock_guard lk(t->mu);
                    ++t->stats.nackPackets;
                }
                auto lost = nack->lostSequences();
                t->retransmit(lost);
            }
        } else if (const auto* pli = std::get_if<rtcp::Pli>(&p)) {
            if (auto* t = localBySsrc(pli->mediaSsrc)) {
                mark(pli->mediaSsrc);
                std::lock_guard lk(t->mu);
                ++t->stats.pliCount;
            }
        } else if (const auto* fir = std::get_if<rtcp::Fir>(&p)) {
            for (const auto& e : fir->entries) {
                if (auto* t = localBySsrc(e.ssrc)) {
                    mark(e.ssrc);
                    std::lock_guard lk(t->mu);
                    ++t->stats.firCount;
                }
            }
        } else if (const auto* remb = std::get_if<rtcp::Remb>(&p)) {
            for (auto s : remb->ssrcs) mark(s);
        } else if (const auto* other = std::get_if<rtcp::Other>(&p); other && other->type == rtcpxr::kPacketType) {
            // Answer each receiver reference time at once with a DLRR (delay ~0): the browser
            // then knows the round trip.
            std::vector<rtcpxr::DlrrItem> items;
            for (const auto& rrtr : rtcpxr::receiverReferenceTimes(other->body)) {
                items.push_back({rrtr.ssrc, rtcp::ntpMiddle(rrtr.ntp), 0});
            }
            if (!items.empty()) {
                Bytes xr = rtcpxr::buildDlrr(reportSsrc, items);
                xr.resize(xr.size() + kSrtpMaxTrailer);
                tx->sendRtcp(xr, xr.size() - kSrtpMaxTrailer);
            }
        } else if (std::holds_alternative<rtcp::TransportCC>(p)) {
            // Transport-wide: it speaks of every sender's packets.
            concernsVideo = video != nullptr;
            concernsAudio = audio != nullptr;
        }
    }
    for (auto [t, concerned] : {std::pair{video.get(), concernsVideo}, std::pair{audio.get(), concernsAudio}}) {
        if (!t || !concerned) continue;
        std::function<void(std::span<const std::uint8_t>)> cb;
        {
            std::lock_guard lk(t->impl().mu);
            cb = t->impl().onRtcp;
        }
        if (cb) cb(compound);
        if (closed) return;
    }
}

void PeerConnection::Impl::closeOnNetwork() {
    if (closed) return;
    closed = true;
    tickTimer.cancel();
    dtlsTimer.cancel();
    nackTimer.cancel();
    if (channels) channels->closeAll();
    if (sctp) sctp->close();
    flushSctpPackets();       // the ABORT that closing produced
    if (dtls) dtls->close();  // close_notify, while the peer's address is still known
    if (tx) {
        std::lock_guard lk(tx->mu);
        tx->srtp.reset();
        tx->remote.reset();
        tx->mux = nullptr;
        tx->keepAlive.reset();
    }
    for (const auto& t : {video, audio}) {
        if (t) t->impl().unbind();
    }
    if (ice) ice->close();
    api->mux->remove(this);
    std::erase_if(api->peers, [this](const std::weak_ptr<Impl>& w) {
        auto p = w.lock();
        return !p || p.get() == this;
    });
    state = ConnectionState::Closed;
    log::info("[rtc] peer connection {} closed", ufrag);
    auto cb = std::move(onState);
    onState = nullptr;
    onChannel = nullptr;
    onTrack = nullptr;
    if (cb) cb(ConnectionState::Closed);
}

Stats PeerConnection::Impl::collectStats() const {
    Stats s;
    s.state = state.load();
    for (const auto& t : {video, audio}) {
        if (t) s.local.push_back(t->stats());
    }
    for (const auto& r : remotes) {
        std::lock_guard lk(r->mu);
        s.remote.push_back(r->stats);
    }
    if (tx) {
        std::lock_guard lk(tx->mu);
        s.datagramsSent = tx->datagramsSent;
    }
    s.datagramsReceived = datagramsReceived;
    s.dataChannelMessagesSent = channelCounters->sent;
    s.dataChannelMessagesReceived = channelCounters->received;
    return s;
}

// ---- PeerConnection ----

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() { close(); }

Result<std::shared_ptr<PeerConnection>> PeerConnection::New(const std::shared_ptr<Api>& api) {
    if (!api) return Error("no webrtc api");
    auto cert = DtlsCertificate::Generate();
    if (!cert) return wrap("dtls certificate: %w", cert.error());
    auto impl = std::make_shared<Impl>(api->impl_);
    impl->cert = std::move(*cert);
    impl->pwd = iceText(18);
    impl->cname = iceText(12);
    if (impl->pwd.empty() || impl->cname.empty()) return Error("no random source for ICE credentials");
    Status st;
    api->impl_->run([&] {
        if (api->impl_->closing) {
            st = Error("webrtc api is closed");
            return;
        }
        // The ufrag routes STUN to this peer connection: it must be unique within the Api.
        for (;;) {
            impl->ufrag = iceText(6);
            bool taken = false;
            for (const auto& w : api->impl_->peers) {
                if (auto p = w.lock(); p && p->ufrag == impl->ufrag) taken = true;
            }
            if (!taken && !impl->ufrag.empty()) break;
        }
        api->impl_->peers.push_back(impl);
    });
    if (!st) return st.error();
    return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

Status PeerConnection::setRemoteDescription(std::string_view offerSdp) {
    Status st;
    impl_->api->run([&] { st = impl_->setRemote(offerSdp); });
    return st;
}

Status PeerConnection::addTrack(const std::shared_ptr<LocalStaticRTPTrack>& track) {
    Status st;
    impl_->api->run([&] { st = impl_->add(track); });
    return st;
}

Result<std::string> PeerConnection::createAnswer() {
    Result<std::string> r = Error("not run");
    impl_->api->run([&] { r = impl_->makeAnswer(); });
    return r;
}

std::string PeerConnection::localDescription() const {
    std::string s;
    impl_->api->run([&] { s = impl_->localSdp; });
    return s;
}

ConnectionState PeerConnection::connectionState() const { return impl_->state.load(); }

void PeerConnection::onConnectionStateChange(std::function<void(ConnectionState)> cb) {
    impl_->api->run([&] {
        if (!impl_->closed) impl_->onState = std::move(cb);
    });
}

void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
    impl_->api->run([&] {
        if (!impl_->closed) impl_->onChannel = std::move(cb);
    });
}

void PeerConnection::onTrack(std::function<void(std::shared_ptr<RemoteTrack>)> cb) {
    impl_->api->run([&] {
        if (!impl_->closed) impl_->onTrack = std::move(cb);
    });
}

Stats PeerConnection::stats() const {
    Stats s;
    impl_->api->run([&] { s = impl_->collectStats(); });
    return s;
}

void PeerConnection::close() {
    impl_->api->run([&] { impl_->closeOnNetwork(); });
}

}  // namespace corvantis::rtc
