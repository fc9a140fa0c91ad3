// The invite: what a viewer needs to reach a host's API (LAN IPv4 address and port, bearer token,
// SHA-256 pin of the host's self-signed certificate) and its link text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/net.hpp"

namespace corvantis::pairing {

struct Invite {
    net::Endpoint address;
    std::string token;                           // exactly as the link carries it
    std::array<std::uint8_t, 32> fingerprint{};  // SHA-256 of the certificate's DER

    // corvantis://10.77.0.2:41234?fp=<64 lower-case hex>&token=<token>
    [[nodiscard]] std::string String() const;
    friend bool operator==(const Invite&, const Invite&) = default;
};

// The host's TLS identity: one self-signed certificate and its key, both DER (key in PKCS#8).
// The key is a secret: never log it.
struct ServerIdentity {
    Bytes certificateDer;
    Bytes privateKeyDer;
};

struct NewInvite {
    Invite invite;
    ServerIdentity identity;
};

// A fresh P-256 key, self-signed certificate for `address`, token and fingerprint.
Result<NewInvite> New(const net::Endpoint& address);

// Strict inverse of Invite::String, with the two user texts below.
Result<Invite> Parse(std::string_view text);

inline constexpr std::string_view kInvalidLinkText = "配对链接无效，请完整复制被控端显示的链接";
inline constexpr std::string_view kInvalidAddressText = "配对链接需要包含有效的局域网 IPv4 地址和端口";
inline constexpr std::string_view kPinMismatchText = "被控端证书与配对链接不符，请从被控端重新复制链接";

// The distinguished pin-mismatch error; test for it with Error::is through any wrapping.
const Error& errPinMismatch();

}  // namespace corvantis::pairing
