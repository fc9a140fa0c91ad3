#include "rtc/detail/track.hpp"

#include <algorithm>
#include <cmath>

#include "base/codec.hpp"
#include "rtc/rtp.hpp"
#include "rtc/sdp.hpp"
#include "rtc/detail/udp_mux.hpp"

namespace corvantis::rtc {

namespace {

std::uint32_t randomSsrc() {
    for (;;) {
        auto b = randomBytes(4);
        if (!b) continue;
        std::uint32_t v = std::uint32_t((*b)[0]) << 24 | std::uint32_t((*b)[1]) << 16 |
                          std::uint32_t((*b)[2]) << 8 | (*b)[3];
        if (v != 0) return v;
    }
}

MediaKind kindOf(const Codec& c) {
    return c.mimeType.size() >= 6 && (c.mimeType.compare(0, 6, "audio/") == 0 || c.mimeType.compare(0, 6, "AUDIO/") == 0)
               ? MediaKind::Audio
               : MediaKind::Video;
}

}  // namespace

bool TxContext::sendRtcp(std::span<std::uint8_t> buf, std::size_t size) {
    std::lock_guard lk(mu);
    if (!srtp || !remote || !mux) return false;
    auto n = srtp->protectRtcp(buf, size);
    if (!n) return false;
    ++datagramsSent;
    return mux->sendTo(*remote, buf.first(*n));
}

// ---- LocalStaticRTPTrack ----

std::shared_ptr<LocalStaticRTPTrack> LocalStaticRTPTrack::New(Codec codec, std::string trackId,
                                                              std::string streamId) {
    auto impl = std::make_unique<Impl>();
    impl->kind = kindOf(codec);
    impl->codec = std::move(codec);
    impl->id = std::move(trackId);
    impl->streamId = std::move(streamId);
    impl->ssrc = randomSsrc();
    impl->stats.trackId = impl->id;
    impl->stats.kind = impl->kind;
    impl->stats.ssrc = impl->ssrc;
    return std::shared_ptr<LocalStaticRTPTrack>(new LocalStaticRTPTrack(std::move(impl)));
}

LocalStaticRTPTrack::LocalStaticRTPTrack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStaticRTPTrack::~LocalStaticRTPTrack() = default;

const Codec& LocalStaticRTPTrack::codec() const { return impl_->codec; }
MediaKind LocalStaticRTPTrack::kind() const { return impl_->kind; }
const std::string& LocalStaticRTPTrack::id() const { return impl_->id; }
const std::string& LocalStaticRTPTrack::streamId() const { return impl_->streamId; }
std::uint32_t LocalStaticRTPTrack::ssrc() const { return impl_->ssrc; }

Status LocalStaticRTPTrack::writeRTP(std::span<const std::uint8_t> packet) { return impl_->write(packet); }

void LocalStaticRTPTrack::setPlayoutDelay(std::optional<std::pair<std::uint16_t, std::uint16_t>> delay) {
    std::lock_guard lk(impl_->mu);
    impl_->playoutDelay = delay;
}

int LocalStaticRTPTrack::extensionId(std::string_view uri) const {
    std::lock_guard lk(impl_->mu);
    const auto& b = impl_->binding;
    if (uri == sdp::kMidUri) return b.midExt;
    if (uri == sdp::kPlayoutDelayUri) return b.playoutDelayExt;
    if (uri == sdp::kTransportCCUri) return b.transportCCExt;
    return 0;
}

int LocalStaticRTPTrack::payloadType() const {
    std::lock_guard lk(impl_->mu);
    return impl_->binding.payloadType;
}

void LocalStaticRTPTrack::onRTCP(std::function<void(std::span<const std::uint8_t>)> cb) {
    std::lock_guard lk(impl_->mu);
    impl_->onRtcp = std::move(cb);
}

TrackStats LocalStaticRTPTrack::stats() const {
    std::lock_guard lk(impl_->mu);
    return impl_->stats;
}

void LocalStaticRTPTrack::Impl::bind(TrackBinding b) {
    std::lock_guard lk(mu);
    if (b.historySize != history.capacity()) history = NackHistory(b.historySize);
    binding = std::move(b);
}

void LocalStaticRTPTrack::Impl::unbind() {
    std::lock_guard lk(mu);
    binding.tx.reset();
    history.clear();
}

Status LocalStaticRTPTrack::Impl::write(std::span<const std::uint8_t> packet) {
    auto h = rtp::parse(packet);
    if (!h) return wrap("invalid rtp packet: %w", h.error());

    std::lock_guard lk(mu);
    const auto& b = binding;
    if (!b.tx || b.payloadType < 0) return {};  // nobody listens yet (or any more)

    // Our extensions; the data they point to lives until the packet is written.
    std::array<rtp::Extension, 3> ext{};
    std::size_t count = 0;
    std::array<std::uint8_t, 2> twcc{};
    std::array<std::uint8_t, 3> delay{};
    if (b.midExt > 0 && !b.mid.empty()) {
        ext[count++] = {std::uint8_t(b.midExt),
                        {reinterpret_cast<const std::uint8_t*>(b.mid.data()), b.mid.size()}};
    }
    if (b.playoutDelayExt > 0 && playoutDelay) {
        delay = rtp::playoutDelay(playoutDelay->first, playoutDelay->second);
        ext[count++] = {std::uint8_t(b.playoutDelayExt), delay};
    }
    const std::size_t twccIndex = count;
    if (b.transportCCExt > 0) ext[count++] = {std::uint8_t(b.transportCCExt), twcc};
    std::span<const rtp::Extension> exts(ext.data(), count);

    const std::size_t need = rtp::writtenSize(*h, exts) + kSrtpMaxTrailer;
    if (scratch.size() < need) scratch.resize(std::max<std::size_t>(need, 1500 + kSrtpMaxTrailer));

    std::size_t plain = 0, wire = 0;
    {
        std::lock_guard tl(b.tx->mu);
        TxContext& tx = *b.tx;
        if (!tx.srtp || !tx.remote || !tx.mux) return {};
        if (b.transportCCExt > 0) {
            // The transport-wide number is assigned in send order across all tracks.
            twcc = rtp::transportSequence(++tx.transportSequence);
            ext[twccIndex].data = twcc;
        }
        auto n = rtp::writePacket(packet, *h, rtp::Outgoing{ssrc, std::uint8_t(b.payloadType), exts}, scratch);
        if (!n) return wrap("write rtp packet: %w", n.error());
        plain = *n;
        auto p = tx.srtp->protectRtp(scratch, plain);
        if (!p) return wrap("protect rtp packet: %w", p.error());
        wire = *p;
        ++tx.datagramsSent;
        tx.mux->sendTo(*tx.remote, std::span(scratch.data(), wire));
    }
    history.store(h->sequence, std::span(scratch.data(), wire));
    ++stats.packetsSent;
    stats.bytesSent += plain;
    payloadOctets += h->payloadSize;
    sentAny = true;
    lastTimestamp = h->timestamp;
    lastPacketAt = std::chrono::steady_clock::now();
    return {};
}

std::size_t LocalStaticRTPTrack::Impl::retransmit(std::span<const std::uint16_t> sequences) {
    std::lock_guard lk(mu);
    stats.nackedSequences += sequences.size();
    if (!binding.tx) return 0;
    std::size_t sent = 0;
    std::lock_guard tl(binding.tx->mu);
    TxContext& tx = *binding.tx;
    if (!tx.remote || !tx.mux) return 0;
    for (std::uint16_t seq : sequences) {
        // The stored packet is already protected: it goes out again byte for byte.
        auto p = history.find(seq);
        if (p.empty()) continue;
        ++tx.datagramsSent;
        if (tx.mux->sendTo(*tx.remote, p)) ++sent;
    }
    stats.retransmittedPackets += sent;
    return sent;
}

// ---- RemoteTrack ----

RemoteTrack::RemoteTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteTrack::~RemoteTrack() = default;
MediaKind RemoteTrack::kind() const { return impl_->kind; }
const std::string& RemoteTrack::mid() const { return impl_->mid; }
const Codec& RemoteTrack::codec() const { return impl_->codec; }
int RemoteTrack::payloadType() const { return impl_->payloadType; }
std::uint32_t RemoteTrack::ssrc() const { return impl_->ssrc; }

void RemoteTrack::onRTP(std::function<void(std::span<const std::uint8_t>)> cb) {
    std::lock_guard lk(impl_->mu);
    impl_->onRtp = std::move(cb);
}

TrackStats RemoteTrack::stats() const {
    std::lock_guard lk(impl_->mu);
    return impl_->stats;
}

void ReceptionStats::onPacket(std::uint16_t seq, std::uint32_t rtpTimestamp, std::uint32_t clockRate,
                              std::chrono::steady_clock::time_point arrival) {
    // RFC 3550 A.1, simplified: no probation; a jump of more than 3000 resynchronises.
    if (!started) {
        started = true;
        maxSeq = seq;
        baseSeq = seq;
        cycles = 0;
        received = 1;
    } else {
        std::uint16_t delta = std::uint16_t(seq - maxSeq);
        if (delta < 3000) {
            if (seq < maxSeq) cycles += 65536;
            maxSeq = seq;
        } else if (delta > 65536 - 100) {
            // A late or duplicate packet: counted, the maximum stays.
        } else {
            baseSeq = seq;
            maxSeq = seq;
            cycles = 0;
            expectedPrior = receivedPrior = 0;
            received = 0;
        }
        ++received;
    }
    // A.8 interarrival jitter in timestamp units.
    if (clockRate) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch()).count();
        auto arrivalTs = static_cast<std::uint32_t>(us * std::int64_t(clockRate) / 1000000);
        std::uint32_t transit = arrivalTs - rtpTimestamp;  // modulo 2^32, like the timestamps
        if (lastTransit) {
            auto d = static_cast<std::int32_t>(transit - static_cast<std::uint32_t>(*lastTransit));
            jitter += (std::fabs(double(d)) - jitter) / 16.0;
        }
        lastTransit = transit;
    }
}

}  // namespace corvantis::rtc
