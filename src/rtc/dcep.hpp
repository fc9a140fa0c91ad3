// The data channel establishment protocol (RFC 8832) and the SCTP payload identifiers of WebRTC data
// channels (RFC 8831). The browser opens every channel: DATA_CHANNEL_OPEN arrives on an even stream
// (it is the DTLS client), the host answers DATA_CHANNEL_ACK on the same stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/codec.hpp"
#include "base/error.hpp"

namespace corvantis::rtc::dcep {

// SCTP payload protocol identifiers.
inline constexpr std::uint32_t kPpidControl = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
// An empty message travels as one byte with these (SCTP cannot carry an empty user message).
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

enum class MessageType : std::uint8_t { Ack = 0x02, Open = 0x03 };

// The 0x80 bit marks unordered delivery; the low bits the partial-reliability policy.
enum class ChannelType : std::uint8_t {
    Reliable = 0x00,
    ReliableUnordered = 0x80,
    PartialReliableRexmit = 0x01,
    PartialReliableRexmitUnordered = 0x81,
    PartialReliableTimed = 0x02,
    PartialReliableTimedUnordered = 0x82,
};

enum class Reliability { Reliable, Rexmit, Timed };

[[nodiscard]] bool isOrdered(ChannelType t);
[[nodiscard]] Reliability reliabilityOf(ChannelType t);

struct Open {
    ChannelType channelType = ChannelType::Reliable;
    std::uint16_t priority = 0;
    // Retransmissions (Rexmit) or lifetime in milliseconds (Timed); ignored for reliable channels.
    std::uint32_t reliability = 0;
    std::string label;
    std::string protocol;

    [[nodiscard]] bool ordered() const { return isOrdered(channelType); }
    // The W3C channel parameters: set only for the matching policy.
    [[nodiscard]] std::optional<std::uint32_t> maxRetransmits() const;
    [[nodiscard]] std::optional<std::uint32_t> maxPacketLifeTime() const;
};

// The message type of a PPID 50 message, or none when it is empty or of an unknown type.
[[nodiscard]] std::optional<MessageType> messageType(std::span<const std::uint8_t> message);

// DATA_CHANNEL_OPEN: 12 fixed bytes, then label and protocol of exactly the stated lengths.
[[nodiscard]] Result<Open> parseOpen(std::span<const std::uint8_t> message);
[[nodiscard]] Result<Bytes> buildOpen(const Open& open);
// DATA_CHANNEL_ACK: the single byte 0x02, sent with PPID 50 on the stream of the open.
[[nodiscard]] Bytes buildAck();

// The PPID of a user message: text or binary, and the "empty" form for a zero-length message.
[[nodiscard]] std::uint32_t ppidFor(bool text, std::size_t size);
// Whether a received PPID carries text, binary, or is not a user message (nullopt).
[[nodiscard]] std::optional<bool> isTextPpid(std::uint32_t ppid);
[[nodiscard]] inline bool isEmptyPpid(std::uint32_t ppid) {
    return ppid == kPpidStringEmpty || ppid == kPpidBinaryEmpty;
}

}  // namespace corvantis::rtc::dcep
