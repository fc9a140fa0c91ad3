// RTP packets (RFC 3550) and their header extensions (RFC 8285, one-byte 0xBEDE and two-byte
// 0x100X forms): parsing that never reads past the packet, and the per-packet send step that puts a
// packet on a negotiated track (SSRC and payload type replaced; sequence, timestamp, marker and
// extensions kept; mid, playout-delay and transport-wide sequence number written) with one copy of
// the payload and no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/codec.hpp"
#include "base/error.hpp"

namespace corvantis::rtc::rtp {

inline constexpr std::size_t kFixedHeaderSize = 12;
inline constexpr std::uint16_t kOneByteProfile = 0xBEDE;
inline constexpr std::uint16_t kTwoByteProfile = 0x1000;  // low four bits: application bits
// More elements than this in one packet's extension block is refused (two-byte form allows 255).
inline constexpr std::size_t kMaxExtensions = 32;

struct Extension {
    std::uint8_t id = 0;
    std::span<const std::uint8_t> data;
};

struct Header {
    bool padding = false;
    bool extension = false;
    bool marker = false;
    std::uint8_t payloadType = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint8_t csrcCount = 0;
    std::array<std::uint32_t, 15> csrc{};
    std::uint16_t extensionProfile = 0;  // 0xBEDE, 0x100X, or another profile (elements then opaque)
    std::size_t extensionOffset = 0;     // start of the extension data, after its 4-byte header
    std::size_t extensionSize = 0;       // bytes of extension data
    std::size_t headerSize = 0;          // start of the payload
    std::size_t payloadSize = 0;
    std::size_t paddingSize = 0;         // trailing padding, including its count byte

    // Up to kMaxExtensions elements of a one- or two-byte extension block, padding skipped; the data
    // views point into the packet that was parsed.
    struct Extensions {
        std::array<Extension, kMaxExtensions> items{};
        std::size_t count = 0;
        [[nodiscard]] std::span<const Extension> all() const { return {items.data(), count}; }
        [[nodiscard]] std::optional<std::span<const std::uint8_t>> find(std::uint8_t id) const;
    };
    Extensions extensions;
};

// RFC 7983 / RFC 5761 demultiplexing of the shared socket: first byte 128-191 is RTP or RTCP; a
// second byte of 192-223 (payload types 64-95 with the marker bit) is RTCP.
[[nodiscard]] bool looksLikeRtp(std::span<const std::uint8_t> datagram);
[[nodiscard]] bool looksLikeRtcp(std::span<const std::uint8_t> datagram);

// Parses the header, CSRCs, extension block (its elements when the profile is 0xBEDE or 0x100X)
// and padding. Every length is checked against the packet.
[[nodiscard]] Result<Header> parse(std::span<const std::uint8_t> packet);

// Replaces SSRC and payload type in place, keeping the marker bit and everything else. The packet
// must have at least the fixed header.
void rewriteInPlace(std::span<std::uint8_t> packet, std::uint32_t ssrc, std::uint8_t payloadType);

// What the track writer puts on an outgoing packet.
struct Outgoing {
    std::uint32_t ssrc = 0;
    std::uint8_t payloadType = 0;
    std::span<const Extension> extensions;  // added, or replacing an element with the same id
};

// Writes `in` (parsed as `h`) into `out` with the SSRC, payload type and extensions of `o`; other
// extension elements of `in` are kept. Picks the one-byte form when every id is 1-14 and every
// element 1-16 bytes, else the two-byte form. `out` must not overlap `in`. Returns the size written.
[[nodiscard]] Result<std::size_t> writePacket(std::span<const std::uint8_t> in, const Header& h, const Outgoing& o,
                                              std::span<std::uint8_t> out);
// The size writePacket needs for these extensions (an upper bound when ids repeat).
[[nodiscard]] std::size_t writtenSize(const Header& h, std::span<const Extension> extensions);

// Builds a packet from parts: a fixed header from `h` (its CSRC list included), the extensions, the
// payload, and `paddingSize` bytes of padding (0 or 1-255).
[[nodiscard]] Result<Bytes> build(const Header& h, std::span<const Extension> extensions,
                                  std::span<const std::uint8_t> payload, std::size_t paddingSize = 0);

// Extension payloads.
// playout-delay: 12-bit minimum and 12-bit maximum, both in units of 10 ms.
[[nodiscard]] std::array<std::uint8_t, 3> playoutDelay(std::uint16_t min10ms, std::uint16_t max10ms);
[[nodiscard]] std::optional<std::pair<std::uint16_t, std::uint16_t>> readPlayoutDelay(
    std::span<const std::uint8_t> data);
// transport-wide sequence number: 16 bits, big-endian.
[[nodiscard]] std::array<std::uint8_t, 2> transportSequence(std::uint16_t seq);
[[nodiscard]] std::optional<std::uint16_t> readTransportSequence(std::span<const std::uint8_t> data);

}  // namespace corvantis::rtc::rtp
