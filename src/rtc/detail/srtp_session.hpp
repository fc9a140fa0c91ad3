// SRTP and SRTCP with keys from a DTLS-SRTP handshake (libsrtp2). Two libsrtp sessions sit behind
// one object: one that protects what we send and one that verifies what we receive, so the send
// path (any writer thread) and the receive path (the network thread) never share libsrtp state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/codec.hpp"
#include "base/error.hpp"

namespace corvantis::rtc {

// DTLS-SRTP protection profiles by their wire numbers (RFC 5764, RFC 7714).
enum class SrtpProfile : std::uint16_t {
    Aes128CmHmacSha1_80 = 0x0001,
    Aes128CmHmacSha1_32 = 0x0002,
    AeadAes128Gcm = 0x0007,
    AeadAes256Gcm = 0x0008,
};

struct SrtpKeySizes {
    std::size_t key = 0;
    std::size_t salt = 0;
};
std::optional<SrtpKeySizes> srtpKeySizes(SrtpProfile profile);

// Bytes that protect() may add after the packet: the caller leaves this much spare room.
inline constexpr std::size_t kSrtpMaxTrailer = 144;

// One association's master keys, each as key followed by salt (what libsrtp expects).
struct SrtpKeys {
    SrtpProfile profile = SrtpProfile::Aes128CmHmacSha1_80;
    Bytes local;   // we protect with it
    Bytes remote;  // we verify and decrypt with it
};

// The exporter output is client key | server key | client salt | server salt (RFC 5764 4.2); the
// DTLS server sends with the server half.
Result<SrtpKeys> splitSrtpKeyingMaterial(SrtpProfile profile, std::span<const std::uint8_t> material,
                                         bool dtlsServer);

class SrtpSession {
public:
    [[nodiscard]] static Result<std::unique_ptr<SrtpSession>> New(const SrtpKeys& keys);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // In place: the first `size` bytes of `buffer` hold the packet; the result is the new size.
    // Protecting needs kSrtpMaxTrailer bytes of room after the packet. The protect calls must
    // come from one thread at a time, and so must the unprotect calls; the two sides are
    // independent of each other.
    Result<std::size_t> protectRtp(std::span<std::uint8_t> buffer, std::size_t size);
    Result<std::size_t> protectRtcp(std::span<std::uint8_t> buffer, std::size_t size);
    Result<std::size_t> unprotectRtp(std::span<std::uint8_t> buffer, std::size_t size);
    Result<std::size_t> unprotectRtcp(std::span<std::uint8_t> buffer, std::size_t size);

    [[nodiscard]] SrtpProfile profile() const { return profile_; }

private:
    struct Sessions;
    SrtpSession(SrtpProfile profile, std::unique_ptr<Sessions> s);
    SrtpProfile profile_;
    std::unique_ptr<Sessions> s_;
};

// The distinguished error of a packet that libsrtp refused as a replay (a duplicate that the
// network or a retransmission delivered twice): callers drop it without logging.
const Error& errSrtpReplay();

}  // namespace corvantis::rtc
