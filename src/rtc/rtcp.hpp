// RTCP (RFC 3550, RFC 4585, RFC 5104): compound packets parsed into typed records (sender and
// receiver reports, SDES, BYE, generic NACK, PLI, FIR, REMB, transport-wide congestion-control
// feedback), builders for what the host sends (SR, RR, SDES, NACK, PLI), and the round-trip time
// from a report block's LSR/DLSR. Input is plain RTCP (already SRTCP-unprotected).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "base/error.hpp"

namespace corvantis::rtc::rtcp {

enum class PacketType : std::uint8_t {
    SenderReport = 200,
    ReceiverReport = 201,
    SourceDescription = 202,
    Goodbye = 203,
    Application = 204,
    TransportFeedback = 205,  // RTPFB
    PayloadFeedback = 206,    // PSFB
    ExtendedReport = 207,
};

// Feedback message types (the FMT field).
inline constexpr std::uint8_t kFmtNack = 1;         // RTPFB
inline constexpr std::uint8_t kFmtTransportCC = 15;  // RTPFB
inline constexpr std::uint8_t kFmtPli = 1;          // PSFB
inline constexpr std::uint8_t kFmtFir = 4;          // PSFB
inline constexpr std::uint8_t kFmtAfb = 15;         // PSFB, application layer: REMB

struct ReportBlock {
    std::uint32_t ssrc = 0;
    std::uint8_t fractionLost = 0;      // 0-255, of 256
    std::int32_t cumulativeLost = 0;    // 24-bit signed
    std::uint32_t highestSequence = 0;  // extended highest sequence number received
    std::uint32_t jitter = 0;           // in RTP timestamp units
    std::uint32_t lastSR = 0;           // middle 32 bits of the NTP time of the last SR
    std::uint32_t delaySinceLastSR = 0;  // in units of 1/65536 s
};

struct SenderReport {
    std::uint32_t ssrc = 0;
    std::uint64_t ntpTime = 0;
    std::uint32_t rtpTime = 0;
    std::uint32_t packetCount = 0;
    std::uint32_t octetCount = 0;
    std::vector<ReportBlock> reports;
};

struct ReceiverReport {
    std::uint32_t ssrc = 0;
    std::vector<ReportBlock> reports;
};

struct SdesItem {
    std::uint8_t type = 0;  // 1 CNAME
    std::string text;
};
struct SdesChunk {
    std::uint32_t ssrc = 0;
    std::vector<SdesItem> items;
};
struct SourceDescription {
    std::vector<SdesChunk> chunks;
};

struct Goodbye {
    std::vector<std::uint32_t> ssrcs;
    std::string reason;
};

// Generic NACK (RTPFB 1).
struct Nack {
    std::uint32_t senderSsrc = 0;
    std::uint32_t mediaSsrc = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> items;  // (PID, BLP)
    // Every sequence number the items name, in wire order.
    [[nodiscard]] std::vector<std::uint16_t> lostSequences() const;
};

// Picture loss indication (PSFB 1).
struct Pli {
    std::uint32_t senderSsrc = 0;
    std::uint32_t mediaSsrc = 0;
};

// Full intra request (PSFB 4).
struct Fir {
    struct Entry {
        std::uint32_t ssrc = 0;
        std::uint8_t sequence = 0;
    };
    std::uint32_t senderSsrc = 0;
    std::vector<Entry> entries;
};

// Receiver estimated maximum bitrate (PSFB 15, "REMB").
struct Remb {
    std::uint32_t senderSsrc = 0;
    std::uint64_t bitrate = 0;  // bits per second; saturates at the largest value
    std::vector<std::uint32_t> ssrcs;
};

// Transport-wide congestion-control feedback (RTPFB 15).
struct TransportCC {
    enum class Status : std::uint8_t { NotReceived = 0, SmallDelta = 1, LargeDelta = 2 };
    struct PacketResult {
        std::uint16_t sequence = 0;
        Status status = Status::NotReceived;
        std::int32_t delta = 0;     // receive delta in units of 250 us (0 when not received)
        std::int64_t arrivalUs = 0;  // reference time + the deltas so far, in microseconds
    };
    std::uint32_t senderSsrc = 0;
    std::uint32_t mediaSsrc = 0;
    std::uint16_t baseSequence = 0;
    std::uint16_t statusCount = 0;
    std::int32_t referenceTime = 0;  // 24-bit signed, in units of 64 ms
    std::uint8_t feedbackCount = 0;
    std::vector<PacketResult> packets;  // statusCount entries, from baseSequence on
};

// Any other packet (APP, XR, other feedback types), kept as its body after the 4-byte header.
struct Other {
    std::uint8_t type = 0;
    std::uint8_t count = 0;  // the RC/FMT field
    Bytes body;
};

using Packet =
    std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, Nack, Pli, Fir, Remb, TransportCC, Other>;

// Parses every packet of a compound (or reduced-size, RFC 5506) RTCP datagram. A structural fault
// (a length past the datagram, padding anywhere but the last packet, a record that does not fit its
// packet) fails the whole datagram: what follows a bad length cannot be found again.
[[nodiscard]] Result<std::vector<Packet>> parse(std::span<const std::uint8_t> datagram);

// Builders. Compound datagrams are the concatenation of what these return.
[[nodiscard]] Bytes buildSenderReport(const SenderReport& sr);
[[nodiscard]] Bytes buildReceiverReport(const ReceiverReport& rr);
[[nodiscard]] Bytes buildSdesCname(std::uint32_t ssrc, std::string_view cname);
// Sequence numbers within 16 of the current item's PID share its bitmask; others open a new item.
[[nodiscard]] Bytes buildNack(std::uint32_t senderSsrc, std::uint32_t mediaSsrc, std::span<const std::uint16_t> lost);
[[nodiscard]] Bytes buildPli(std::uint32_t senderSsrc, std::uint32_t mediaSsrc);

// NTP time (RFC 5905: seconds since 1900 in the high 32 bits, fraction in the low 32).
[[nodiscard]] std::uint64_t toNtp(std::chrono::system_clock::time_point t);
// The middle 32 bits, as LSR carries them.
[[nodiscard]] inline std::uint32_t ntpMiddle(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

// RTT from a report block (RFC 3550 6.4.1): arrival - LSR - DLSR, in the middle-32-bit NTP unit
// (1/65536 s), converted to microseconds. None when the block has no LSR (no SR received yet);
// a negative result (clock steps) gives 0.
[[nodiscard]] std::optional<std::chrono::microseconds> roundTripTime(std::uint32_t arrivalNtpMiddle,
                                                                     const ReportBlock& block);

}  // namespace corvantis::rtc::rtcp
