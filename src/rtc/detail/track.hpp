// Inside of the tracks: the send path of a local track (rewrite, extensions, SRTP, history, send)
// and the receive side of a remote track. Private to the rtc package.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/detail/ice_agent.hpp"
#include "rtc/detail/nack_history.hpp"
#include "rtc/detail/nack_tracker.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/detail/srtp_session.hpp"

namespace corvantis::rtc {

class UdpMux;

// What every sender of one peer connection shares: the SRTP session, where packets go, and the
// transport-wide sequence counter. Senders take `mu` after their own track lock.
struct TxContext {
    std::mutex mu;
    std::shared_ptr<SrtpSession> srtp;   // set when DTLS is up
    std::optional<net::Endpoint> remote;   // set by ICE
    std::shared_ptr<void> keepAlive;     // keeps the socket's owner alive while a writer runs
    UdpMux* mux = nullptr;
    std::uint16_t transportSequence = 0;
    std::uint64_t datagramsSent = 0;

    // Protects `size` bytes of `buf` as SRTCP and sends them (mu must not be held).
    bool sendRtcp(std::span<std::uint8_t> buf, std::size_t size);
};

// What negotiation settled for one local track.
struct TrackBinding {
    std::shared_ptr<TxContext> tx;
    int payloadType = -1;
    std::string mid;
    int midExt = 0;
    int playoutDelayExt = 0;
    int transportCCExt = 0;
    std::size_t historySize = 4096;
};

struct LocalStaticRTPTrack::Impl {
    Codec codec;
    MediaKind kind = MediaKind::Video;
    std::string id, streamId;
    std::uint32_t ssrc = 0;
    std::string cname;

    mutable std::mutex mu;
    bool claimed = false;  // added to a peer connection (a track serves one)
    TrackBinding binding;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> playoutDelay;
    NackHistory history{4096};
    std::vector<std::uint8_t> scratch;
    std::function<void(std::span<const std::uint8_t>)> onRtcp;

    // For sender reports.
    bool sentAny = false;
    std::uint32_t lastTimestamp = 0;
    std::chrono::steady_clock::time_point lastPacketAt{};
    std::uint64_t payloadOctets = 0;
    // NTP middle 32 bits of our recent sender reports and when they left, for RTT (RFC 3550 6.4.1).
    std::deque<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> reports;

    TrackStats stats;

    Status write(std::span<const std::uint8_t> packet);
    // Answers a NACK from the history (network thread). Returns how many were resent.
    std::size_t retransmit(std::span<const std::uint16_t> sequences);
    void bind(TrackBinding b);
    void unbind();
};

// Reception statistics of one remote stream, for our receiver reports (RFC 3550 A.3, A.8).
struct ReceptionStats {
    bool started = false;
    std::uint16_t maxSeq = 0;
    std::uint32_t cycles = 0;
    std::uint32_t baseSeq = 0;
    std::uint32_t received = 0;
    std::uint32_t expectedPrior = 0;
    std::uint32_t receivedPrior = 0;
    double jitter = 0;
    std::optional<std::int64_t> lastTransit;
    std::uint32_t lastSrMiddle = 0;  // NTP middle 32 bits of the peer's last sender report
    std::optional<std::chrono::steady_clock::time_point> lastSrAt;

    void onPacket(std::uint16_t seq, std::uint32_t rtpTimestamp, std::uint32_t clockRate,
                  std::chrono::steady_clock::time_point arrival);
    [[nodiscard]] std::uint32_t extendedMax() const { return cycles + maxSeq; }
};

struct RemoteTrack::Impl {
    MediaKind kind = MediaKind::Audio;
    std::string mid;
    Codec codec;
    int payloadType = -1;
    std::uint32_t ssrc = 0;

    mutable std::mutex mu;
    std::function<void(std::span<const std::uint8_t>)> onRtp;
    TrackStats stats;
    ReceptionStats reception;  // network thread only
    // Set when the section negotiated NACK: lost packets are asked for (network thread only).
    std::optional<NackTracker> nack;
};

}  // namespace corvantis::rtc
