// The track's whole send path as the capture thread runs it for every FFmpeg packet: parse,
// SSRC and payload type, mid / playout-delay / transport-wide sequence extensions, SRTP protect
// (our SrtpSession), a copy into the 4096-packet NACK history, and the sendto on the shared
// socket; and the answer to a NACK (history lookup and resend). One 1200-byte H.264 packet.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/codec.hpp"
#include "rtc/detail/nack_history.hpp"
#include "rtc/rtp.hpp"
#include "rtc/detail/srtp_session.hpp"
#include "rtc/detail/track.hpp"
#include "rtc/detail/udp_mux.hpp"

using namespace corvantis;
using namespace corvantis::rtc;

namespace {

std::vector<std::uint8_t> ffmpegPacket(std::uint16_t seq) {
    std::vector<std::uint8_t> p(1200);
    const std::uint8_t head[] = {0x80, 0x60, 0x1a, 0x2b, 0x00, 0x01, 0x5f, 0x90, 0xde, 0xad, 0xbe, 0xef, 0x7c, 0x85};
    std::memcpy(p.data(), head, sizeof head);
    for (std::size_t i = sizeof head; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31);
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    return p;
}

std::unique_ptr<SrtpSession> session(SrtpProfile profile) {
    auto sizes = srtpKeySizes(profile);
    Bytes key(sizes->key + sizes->salt, 7);
    auto s = SrtpSession::New({profile, key, key});
    return s ? std::move(*s) : nullptr;
}

int loopbackSocket(net::Endpoint* bound) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    bound->address = {127, 0, 0, 1};
    bound->port = ntohs(sa.sin_port);
    return fd;
}

// Extensions, SRTP protect and the history copy, without the socket.
void BM_ProtectAndStore(benchmark::State& state) {
    const auto profile = state.range(0) == 0 ? SrtpProfile::Aes128CmHmacSha1_80 : SrtpProfile::AeadAes128Gcm;
    auto srtp = session(profile);
    if (!srtp) {
        state.SkipWithError("srtp session");
        return;
    }
    NackHistory history(4096);
    std::vector<std::uint8_t> out(1500 + kSrtpMaxTrailer);
    std::uint16_t seq = 0;
    auto p = ffmpegPacket(seq);
    const std::uint8_t mid[] = {'0'};
    const auto delay = rtp::playoutDelay(0, 0);
    for (auto _ : state) {
        p[2] = static_cast<std::uint8_t>(seq >> 8);  // SRTP protects a sequence number once
        p[3] = static_cast<std::uint8_t>(seq);
        auto h = rtp::parse(p);
        const auto twcc = rtp::transportSequence(seq);
        const rtp::Extension ext[] = {{9, mid}, {5, delay}, {4, twcc}};
        auto n = rtp::writePacket(p, *h, {0x11223344, 108, ext}, out);
        auto m = srtp->protectRtp(out, *n);
        if (!m) {
            state.SkipWithError("protect");
            break;
        }
        history.store(seq, std::span(out.data(), *m));
        ++seq;
    }
    state.SetLabel(state.range(0) == 0 ? "AES_CM_128_HMAC_SHA1_80" : "AEAD_AES_128_GCM");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t(p.size()));
}
BENCHMARK(BM_ProtectAndStore)->Arg(0)->Arg(1);

// The whole writeRTP of a bound track, sendto on loopback included.
struct Bound {
    boost::asio::io_context io;
    std::unique_ptr<UdpMux> mux;
    int sink = -1;
    std::shared_ptr<TxContext> tx = std::make_shared<TxContext>();
    std::shared_ptr<LocalStaticRTPTrack> track;

    explicit Bound(SrtpProfile profile) {
        net::Endpoint local, sinkAt;
        auto m = UdpMux::New(io, loopbackSocket(&local));
        mux = std::move(*m);
        sink = loopbackSocket(&sinkAt);  // never read: the kernel drops what overflows
        tx->srtp = session(profile);
        tx->remote = sinkAt;
        tx->mux = mux.get();
        track = LocalStaticRTPTrack::New({"video/H264", 90000, 0, ""}, "desktop", "corvantis");
        track->setPlayoutDelay(std::pair<std::uint16_t, std::uint16_t>{0, 0});
        TrackBinding b;
        b.tx = tx;
        b.payloadType = 108;
        b.mid = std::string(1, '0');
        b.midExt = 9;
        b.playoutDelayExt = 5;
        b.transportCCExt = 4;
        track->impl().bind(b);
    }
    ~Bound() { ::close(sink); }
};

void BM_TrackWriteRtp(benchmark::State& state) {
    Bound b(state.range(0) == 0 ? SrtpProfile::Aes128CmHmacSha1_80 : SrtpProfile::AeadAes128Gcm);
    std::uint16_t seq = 0;
    auto p = ffmpegPacket(seq);
    for (auto _ : state) {
        p[2] = static_cast<std::uint8_t>(seq >> 8);
        p[3] = static_cast<std::uint8_t>(seq);
        ++seq;
        if (!b.track->writeRTP(p)) {
            state.SkipWithError("writeRTP");
            break;
        }
    }
    state.SetLabel(state.range(0) == 0 ? "AES_CM_128_HMAC_SHA1_80" : "AEAD_AES_128_GCM");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t(p.size()));
}
BENCHMARK(BM_TrackWriteRtp)->Arg(0)->Arg(1);

// A NACK for one packet: history lookup and the resend.
void BM_NackRetransmit(benchmark::State& state) {
    Bound b(SrtpProfile::AeadAes128Gcm);
    for (std::uint16_t s = 0; s < 4096; ++s) (void)b.track->writeRTP(ffmpegPacket(s));
    std::uint16_t seq = 0;
    for (auto _ : state) {
        std::uint16_t one[] = {seq};
        seq = static_cast<std::uint16_t>((seq + 97) % 4096);
        benchmark::DoNotOptimize(b.track->impl().retransmit(one));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NackRetransmit);

}  // namespace
