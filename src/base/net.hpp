// IPv4 addresses and UDP/TCP endpoints as every package passes them: four bytes and a port, the
// dotted text form, and the local-address rule of a LAN program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::net {

using Ipv4 = std::array<std::uint8_t, 4>;

struct Endpoint {
    Ipv4 address{};
    std::uint16_t port = 0;

    [[nodiscard]] std::string addressText() const;  // "10.77.0.2"
    [[nodiscard]] std::string text() const;         // "10.77.0.2:41234"
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct EndpointHash {
    std::size_t operator()(const Endpoint& e) const noexcept {
        std::uint64_t v = std::uint64_t(e.address[0]) << 40 | std::uint64_t(e.address[1]) << 32 |
                          std::uint64_t(e.address[2]) << 24 | std::uint64_t(e.address[3]) << 16 | e.port;
        return std::hash<std::uint64_t>{}(v);
    }
};

std::string formatIpv4(const Ipv4& address);  // "10.77.0.2"

// Dotted decimal only (four decimal parts 0-255 without sign or leading zeros, no other forms).
std::optional<Ipv4> parseIpv4(std::string_view text);
// A decimal port of one to five digits without sign, 0 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);
// "a.b.c.d:port": a dotted IPv4 address (parseIpv4) and a port 1 to 65535 (parsePort).
std::optional<Endpoint> parseEndpoint(std::string_view text);
// Accepts "::ffff:a.b.c.d" and returns the IPv4 address; plain IPv4 passes through; else nothing.
std::optional<Ipv4> unmapIpv4(std::string_view text);

// Private (10/8, 172.16/12, 192.168/16), loopback (127/8) or link-local (169.254/16) IPv4.
bool isLocal(const Ipv4& address);
// The same for a textual address; any IPv6 form, IPv4-mapped included, is not local.
bool isLocal(std::string_view address);
bool isLoopback(const Ipv4& address);

}  // namespace corvantis::net
