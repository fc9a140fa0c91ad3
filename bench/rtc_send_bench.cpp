// The per-packet work between FFmpeg's RTP packet and the socket: parse the header, put it on the
// track (SSRC and payload type, mid, playout-delay and transport-wide sequence extensions) into the
// send buffer, and SRTP-protect it there. One 1200-byte H.264 packet, as FFmpeg sends them.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtc/rtp.hpp"

using namespace corvantis;
using namespace corvantis::rtc;

namespace {

constexpr std::size_t kPacketSize = 1200;

std::vector<std::uint8_t> ffmpegPacket() {
    std::vector<std::uint8_t> p(kPacketSize);
    const std::uint8_t head[] = {0x80, 0x60, 0x1a, 0x2b, 0x00, 0x01, 0x5f, 0x90, 0xde, 0xad, 0xbe, 0xef, 0x7c, 0x85};
    std::memcpy(p.data(), head, sizeof head);
    for (std::size_t i = sizeof head; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31);
    return p;
}

void bumpSequence(std::vector<std::uint8_t>& p, std::uint16_t seq) {
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
}

// Parse + write with the three extensions; returns the written size.
std::size_t sendStep(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint16_t twcc) {
    auto h = rtp::parse(in);
    if (!h.ok()) std::abort();
    const auto delay = rtp::playoutDelay(0, 0);
    const auto seq = rtp::transportSequence(twcc);
    const std::uint8_t mid[] = {'0'};
    const rtp::Extension set[] = {{9, mid}, {5, delay}, {4, seq}};
    auto n = rtp::writePacket(in, *h, {0x11223344, 108, set}, out);
    if (!n.ok()) std::abort();
    return *n;
}

void BM_Parse(benchmark::State& state) {
    auto p = ffmpegPacket();
    for (auto _ : state) {
        auto h = rtp::parse(p);
        benchmark::DoNotOptimize(h);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t(p.size()));
}
BENCHMARK(BM_Parse);

void BM_RewriteInPlace(benchmark::State& state) {
    auto p = ffmpegPacket();
    std::uint32_t ssrc = 1;
    for (auto _ : state) {
        rtp::rewriteInPlace(p, ssrc++, 108);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RewriteInPlace);

void BM_ParseAndWriteWithExtensions(benchmark::State& state) {
    auto p = ffmpegPacket();
    std::array<std::uint8_t, 1500> out{};
    std::uint16_t twcc = 0;
    for (auto _ : state) {
        auto n = sendStep(p, out, twcc++);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t(p.size()));
}
BENCHMARK(BM_ParseAndWriteWithExtensions);

// The whole send step including SRTP protect in the send buffer, for both profiles Chromium takes.
void BM_SendPathWithSrtp(benchmark::State& state) {
    static bool initialised = srtp_init() == srtp_err_status_ok;
    if (!initialised) {
        state.SkipWithError("srtp_init failed");
        return;
    }
    srtp_policy_t policy{};
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    if (state.range(0) == 0) {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    } else {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    }
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = key.data();
    policy.window_size = 1024;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) {
        state.SkipWithError("srtp_create failed");
        return;
    }
    auto p = ffmpegPacket();
    std::array<std::uint8_t, 1500 + SRTP_MAX_TRAILER_LEN> out{};
    std::uint16_t seq = 0;
    for (auto _ : state) {
        bumpSequence(p, seq);  // SRTP refuses to protect one sequence number twice
        auto n = static_cast<int>(sendStep(p, out, seq));
        ++seq;
        if (srtp_protect(session, out.data(), &n) != srtp_err_status_ok) {
            state.SkipWithError("srtp_protect failed");
            break;
        }
        benchmark::DoNotOptimize(n);
    }
    srtp_dealloc(session);
    state.SetLabel(state.range(0) == 0 ? "AES_CM_128_HMAC_SHA1_80" : "AEAD_AES_128_GCM");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t(p.size()));
}
BENCHMARK(BM_SendPathWithSrtp)->Arg(0)->Arg(1);

}  // namespace
