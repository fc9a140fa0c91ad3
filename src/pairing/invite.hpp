// The invite: what a viewer needs to reach a host's API (LAN IPv4 address and port, bearer token,
// SHA-256 pin of the host's self-signed certificate), its link text, and the LAN-address rule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/error.hpp"

namespace corvantis::pairing {

using Ipv4 = std::array<std::uint8_t, 4>;

struct Endpoint {
    Ipv4 address{};
    std::uint16_t port = 0;

    [[nodiscard]] std::string addressText() const;  // "10.77.0.2"
    [[nodiscard]] std::string text() const;         // "10.77.0.2:41234"
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Dotted decimal only (four decimal parts 0-255 without sign or leading zeros, no other forms).
std::optional<Ipv4> parseIpv4(std::string_view text);
// Accepts "::ffff:a.b.c.d" and returns the IPv4 address; plain IPv4 passes through; else nothing.
std::optional<Ipv4> unmapIpv4(std::string_view text);

// Private (10/8, 172.16/12, 192.168/16), loopback (127/8) or link-local (169.254/16) IPv4.
bool IsLocal(const Ipv4& address);
// The same for a textual address; any IPv6 form, IPv4-mapped included, is not local.
bool IsLocal(std::string_view address);
bool isLoopback(const Ipv4& address);

struct Invite {
    Endpoint address;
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
Result<NewInvite> New(const Endpoint& address);

// Strict inverse of Invite::String, with the two user texts below.
Result<Invite> Parse(std::string_view text);

inline constexpr std::string_view kInvalidLinkText = "配对链接无效，请完整复制被控端显示的链接";
inline constexpr std::string_view kInvalidAddressText = "配对链接需要包含有效的局域网 IPv4 地址和端口";
inline constexpr std::string_view kPinMismatchText = "被控端证书与配对链接不符，请从被控端重新复制链接";

// The distinguished pin-mismatch error; test for it with Error::is through any wrapping.
const Error& errPinMismatch();

}  // namespace corvantis::pairing
