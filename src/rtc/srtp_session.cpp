#include "rtc/detail/srtp_session.hpp"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <climits>
#include <mutex>

#include <fmt/format.h>

namespace corvantis::rtc {

static_assert(kSrtpMaxTrailer == SRTP_MAX_TRAILER_LEN);

namespace {

Status initLibrary() {
    // libsrtp keeps process-wide crypto kernel state; it is set up once and never torn down,
    // because sessions of several peer connections may live at any time.
    static std::once_flag once;
    static srtp_err_status_t status = srtp_err_status_ok;
    std::call_once(once, [] { status = srtp_init(); });
    if (status != srtp_err_status_ok) return Error(fmt::format("srtp init failed: {}", int(status)));
    return {};
}

bool setPolicy(SrtpProfile profile, srtp_policy_t& p) {
    switch (profile) {
    case SrtpProfile::Aes128CmHmacSha1_80:
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
        return true;
    case SrtpProfile::Aes128CmHmacSha1_32:
        // RFC 5764: the 32-bit tag applies to SRTP only; SRTCP keeps the 80-bit tag.
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
        return true;
    case SrtpProfile::AeadAes128Gcm:
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
        return true;
    case SrtpProfile::AeadAes256Gcm:
        srtp_crypto_policy_set_aes_gcm_256_16_auth(&p.rtp);
        srtp_crypto_policy_set_aes_gcm_256_16_auth(&p.rtcp);
        return true;
    }
    return false;
}

Error statusError(const char* what, srtp_err_status_t st) {
    if (st == srtp_err_status_replay_fail || st == srtp_err_status_replay_old) return errSrtpReplay();
    return Error(fmt::format("{} failed: libsrtp status {}", what, int(st)));
}

}  // namespace

const Error& errSrtpReplay() {
    static const Error e("srtp replay");
    return e;
}

std::optional<SrtpKeySizes> srtpKeySizes(SrtpProfile profile) {
    switch (profile) {
    case SrtpProfile::Aes128CmHmacSha1_80:
    case SrtpProfile::Aes128CmHmacSha1_32:
        return SrtpKeySizes{16, 14};
    case SrtpProfile::AeadAes128Gcm:
        return SrtpKeySizes{16, 12};
    case SrtpProfile::AeadAes256Gcm:
        return SrtpKeySizes{32, 12};
    }
    return std::nullopt;
}

Result<SrtpKeys> splitSrtpKeyingMaterial(SrtpProfile profile, std::span<const std::uint8_t> material,
                                         bool dtlsServer) {
    auto sizes = srtpKeySizes(profile);
    if (!sizes) return Error(fmt::format("unsupported srtp profile {:#06x}", unsigned(profile)));
    const std::size_t k = sizes->key, s = sizes->salt;
    if (material.size() != 2 * (k + s)) {
        return Error(fmt::format("srtp keying material has {} bytes, want {}", material.size(), 2 * (k + s)));
    }
    auto clientKey = material.subspan(0, k), serverKey = material.subspan(k, k);
    auto clientSalt = material.subspan(2 * k, s), serverSalt = material.subspan(2 * k + s, s);
    auto join = [](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
        Bytes out(a.begin(), a.end());
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    SrtpKeys keys;
    keys.profile = profile;
    keys.local = dtlsServer ? join(serverKey, serverSalt) : join(clientKey, clientSalt);
    keys.remote = dtlsServer ? join(clientKey, clientSalt) : join(serverKey, serverSalt);
    return keys;
}

struct SrtpSession::Sessions {
    srtp_t tx = nullptr;
    srtp_t rx = nullptr;
    ~Sessions() {
        if (tx) srtp_dealloc(tx);
        if (rx) srtp_dealloc(rx);
    }
};

SrtpSession::SrtpSession(SrtpProfile profile, std::unique_ptr<Sessions> s)
    : profile_(profile), s_(std::move(s)) {}

SrtpSession::~SrtpSession() = default;

Result<std::unique_ptr<SrtpSession>> SrtpSession::New(const SrtpKeys& keys) {
    if (auto st = initLibrary(); !st) return st.error();
    auto sizes = srtpKeySizes(keys.profile);
    if (!sizes) return Error(fmt::format("unsupported srtp profile {:#06x}", unsigned(keys.profile)));
    const std::size_t want = sizes->key + sizes->salt;
    if (keys.local.size() != want || keys.remote.size() != want) {
        return Error(fmt::format("srtp master key must be {} bytes", want));
    }

    auto s = std::make_unique<Sessions>();
    auto create = [&](const Bytes& key, srtp_ssrc_type_t direction, srtp_t* out) -> Status {
        srtp_policy_t p{};
        if (!setPolicy(keys.profile, p)) return Error("unsupported srtp profile");
        p.ssrc.type = direction;
        Bytes copy = key;  // libsrtp takes a non-const pointer
        p.key = copy.data();
        // A window wider than the default 128 keeps late video packets (reordered behind a
        // retransmission burst) from being refused as replays.
        p.window_size = 1024;
        p.allow_repeat_tx = 0;
        p.next = nullptr;
        srtp_err_status_t st = srtp_create(out, &p);
        OPENSSL_cleanse(copy.data(), copy.size());
        if (st != srtp_err_status_ok) return statusError("srtp_create", st);
        return {};
    };
    if (auto st = create(keys.local, ssrc_any_outbound, &s->tx); !st) return st.error();
    if (auto st = create(keys.remote, ssrc_any_inbound, &s->rx); !st) return st.error();
    return std::unique_ptr<SrtpSession>(new SrtpSession(keys.profile, std::move(s)));
}

namespace {

template <class F>
Result<std::size_t> apply(const char* what, F fn, std::span<std::uint8_t> buffer, std::size_t size,
                          std::size_t room) {
    if (size > buffer.size() || buffer.size() - size < room || buffer.size() > std::size_t(INT_MAX)) {
        return Error(fmt::format("{}: buffer too small", what));
    }
    int len = static_cast<int>(size);
    srtp_err_status_t st = fn(buffer.data(), &len);
    if (st != srtp_err_status_ok) return statusError(what, st);
    return static_cast<std::size_t>(len);
}

}  // namespace

Result<std::size_t> SrtpSession::protectRtp(std::span<std::uint8_t> buffer, std::size_t size) {
    if (size < 12) return Error("srtp protect: packet shorter than an rtp header");
    return apply("srtp protect", [&](void* p, int* len) { return srtp_protect(s_->tx, p, len); }, buffer,
                 size, kSrtpMaxTrailer);
}

Result<std::size_t> SrtpSession::protectRtcp(std::span<std::uint8_t> buffer, std::size_t size) {
    if (size < 8) return Error("srtcp protect: packet shorter than an rtcp header");
    return apply("srtcp protect", [&](void* p, int* len) { return srtp_protect_rtcp(s_->tx, p, len); },
                 buffer, size, kSrtpMaxTrailer);
}

Result<std::size_t> SrtpSession::unprotectRtp(std::span<std::uint8_t> buffer, std::size_t size) {
    if (size < 12) return Error("srtp unprotect: packet shorter than an rtp header");
    return apply("srtp unprotect", [&](void* p, int* len) { return srtp_unprotect(s_->rx, p, len); },
                 buffer, size, 0);
}

Result<std::size_t> SrtpSession::unprotectRtcp(std::span<std::uint8_t> buffer, std::size_t size) {
    if (size < 8) return Error("srtcp unprotect: packet shorter than an rtcp header");
    return apply("srtcp unprotect", [&](void* p, int* len) { return srtp_unprotect_rtcp(s_->rx, p, len); },
                 buffer, size, 0);
}

}  // namespace corvantis::rtc
