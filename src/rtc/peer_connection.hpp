// Our WebRTC stack, as the host's session code sees it: an `Api` that owns the one UDP socket of a
// server run, and `PeerConnection`s made from it, each with local tracks (H.264 video, Opus audio),
// remote tracks (the viewer's microphone), data channels and statistics. ICE-lite, DTLS-SRTP and
// SCTP run behind these types (ice_agent, dtls_transport, srtp_session, sctp_transport).
//
// Threads: each Api runs one network thread. Every callback below (connection state, data
// channel, track, message, close, RTCP, remote RTP) runs on that thread, one at a time, never
// under a lock of this library: a callback may call any operation here, but must not block for
// long (hand long work to a task of your own). Operations may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/trace.hpp"

#include "base/error.hpp"
#include "base/net.hpp"

namespace corvantis::rtc {

// The settings fixed for one API-server run.
struct Settings {
    // ICE consent: no verified check for this long → disconnected; for this much longer → failed.
    std::chrono::milliseconds iceDisconnectedTimeout{8000};
    std::chrono::milliseconds iceFailedTimeout{8000};
    // Keep-alives towards the browser.
    std::chrono::milliseconds iceKeepAliveInterval{2000};
    // The clock that ICE consent and keep-alives are measured on; unset: the steady clock. Tests
    // move a clock of their own, so that the time-outs do not depend on how busy the machine is.
    std::function<std::chrono::steady_clock::time_point()> iceClock;
    // Largest data-channel message either way (a=max-message-size).
    std::size_t sctpMaxMessageSize = 65536;
    // Sent RTP packets kept per track for NACK retransmission.
    std::size_t nackHistory = 4096;
    // RTCP sender reports for each local track.
    std::chrono::milliseconds senderReportInterval{1000};
    // Which remote addresses may check us (after IPv4-mapped IPv6 is unmapped). Unset: a LAN
    // address (private, loopback or link-local) that is loopback exactly when the listen address
    // is loopback.
    std::function<bool(const net::Ipv4&)> acceptRemote;
};

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
[[nodiscard]] std::string_view toString(ConnectionState s);

class PeerConnection;

class Api {
public:
    // Takes ownership of `udpFd`, an IPv4 UDP socket already bound to `listen` (the host's listen
    // address; port 0 takes the socket's port). The fd is closed on failure too. Our one host
    // candidate is that address and port; loopback candidates exist only when it is loopback.
    [[nodiscard]] static Result<std::shared_ptr<Api>> New(int udpFd, net::Ipv4 listen, Settings settings = {});
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    [[nodiscard]] net::Ipv4 address() const;
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] const Settings& settings() const;
    [[nodiscard]] bool onNetworkThread() const;

    // Closes every peer connection (each reports closed), stops the network thread and closes the
    // socket. Safe to call twice and from a callback.
    void close();

    struct Impl;

private:
    explicit Api(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
    friend class PeerConnection;
};

enum class MediaKind { Audio, Video };

struct Codec {
    std::string mimeType;         // "video/H264", "audio/opus"
    std::uint32_t clockRate = 0;  // 90000, 48000
    std::uint16_t channels = 0;   // 2 for Opus
    std::string fmtp;             // "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"
};

// Per-track counters. Sent counts include retransmissions only in `retransmittedPackets`.
struct TrackStats {
    std::string trackId;  // local tracks; a remote track's is its mid
    MediaKind kind = MediaKind::Video;
    std::uint32_t ssrc = 0;
    std::uint64_t packetsSent = 0, bytesSent = 0;  // RTP payload + header, before SRTP
    std::uint64_t packetsReceived = 0, bytesReceived = 0;
    std::uint64_t nackPackets = 0;          // generic NACK RTCP packets received
    std::uint64_t nackedSequences = 0;      // sequence numbers asked for
    std::uint64_t retransmittedPackets = 0; // answered from the history
    // A remote track whose section negotiated NACK: what we asked its sender to resend. NACK RTCP
    // packets sent, distinct sequence numbers asked for, asked-for packets that then arrived, and
    // missing packets given up on (asked for in vain, or beyond the limits).
    std::uint64_t nacksSent = 0, nackRequested = 0, nackRecovered = 0, nackGivenUp = 0;
    std::uint64_t pliCount = 0, firCount = 0;
    std::uint64_t receiverReports = 0;      // report blocks about this track
    std::optional<double> rttMs;            // from the latest report block with a sender report echo
    std::uint8_t fractionLost = 0;          // of the latest report block
    std::int32_t cumulativeLost = 0;
    std::uint32_t jitter = 0;
};

struct Stats {
    ConnectionState state = ConnectionState::New;
    std::vector<TrackStats> local, remote;
    std::uint64_t datagramsSent = 0, datagramsReceived = 0;
    std::uint64_t dataChannelMessagesSent = 0, dataChannelMessagesReceived = 0;
};

// A track whose RTP packets come from outside (FFmpeg): writeRTP gives them our SSRC and the
// negotiated payload type, adds the negotiated header extensions, protects and sends them.
class LocalStaticRTPTrack {
public:
    // `codec` is what the answer offers (H.264 fmtp with our profile and level, or Opus).
    [[nodiscard]] static std::shared_ptr<LocalStaticRTPTrack> New(Codec codec, std::string trackId,
                                                                  std::string streamId);
    ~LocalStaticRTPTrack();

    [[nodiscard]] const Codec& codec() const;
    [[nodiscard]] MediaKind kind() const;
    [[nodiscard]] const std::string& id() const;
    [[nodiscard]] const std::string& streamId() const;
    [[nodiscard]] std::uint32_t ssrc() const;

    // One RTP packet: sequence number, timestamp, marker, payload and header extensions are kept;
    // SSRC and payload type are replaced; the mid and transport-wide sequence number extensions
    // (and playout-delay, see below) are written when negotiated. Before the connection is up (or
    // after it ended) packets are dropped without error, like a track nobody listens to. An
    // unparsable packet is an error. Safe from any thread; one writer at a time is expected.
    Status writeRTP(std::span<const std::uint8_t> packet);

    // Writes the playout-delay extension (minimum, maximum in 10 ms units) on every packet when the
    // answer negotiated it; nothing by default.
    void setPlayoutDelay(std::optional<std::pair<std::uint16_t, std::uint16_t>> delay);
    // The negotiated identifier of a header extension URI on this track's section, or 0.
    [[nodiscard]] int extensionId(std::string_view uri) const;
    [[nodiscard]] int payloadType() const;  // negotiated; -1 before negotiation

    // The receiver's RTCP about this track, decrypted, one compound packet at a time: every compound
    // that holds a NACK, PLI or FIR for our SSRC, a report block about it, a REMB naming it, or
    // transport-wide feedback. The compound is passed whole, so it may also hold packets about
    // other tracks: check the SSRCs (rtcp.hpp parses it). NACKs are answered from the history and
    // the counters of stats() updated before the callback sees them.
    void onRTCP(std::function<void(std::span<const std::uint8_t> compound)> cb);

    [[nodiscard]] TrackStats stats() const;

    struct Impl;
    [[nodiscard]] Impl& impl() const { return *impl_; }

private:
    explicit LocalStaticRTPTrack(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A track the viewer sends (its microphone).
class RemoteTrack {
public:
    ~RemoteTrack();
    [[nodiscard]] MediaKind kind() const;
    [[nodiscard]] const std::string& mid() const;
    [[nodiscard]] const Codec& codec() const;
    [[nodiscard]] int payloadType() const;
    [[nodiscard]] std::uint32_t ssrc() const;
    // Decrypted RTP packets, in arrival order, on the network thread. Packets that arrive before
    // a callback is set are dropped. When the section negotiated NACK, lost packets are asked for
    // again: a resent one arrives late, after packets with higher numbers.
    void onRTP(std::function<void(std::span<const std::uint8_t> packet)> cb);
    [[nodiscard]] TrackStats stats() const;

    struct Impl;
    explicit RemoteTrack(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

// One message of a data channel. `data` is only valid during the callback.
struct DataChannelMessage {
    bool binary = false;
    std::span<const std::uint8_t> data;
    trace::ReceiveTimes times;  // only while the input trace is on
    [[nodiscard]] std::string_view text() const {
        return {reinterpret_cast<const char*>(data.data()), data.size()};
    }
};

class DataChannel {
public:
    ~DataChannel();
    [[nodiscard]] const std::string& label() const;
    [[nodiscard]] const std::string& protocol() const;
    [[nodiscard]] std::uint16_t id() const;  // the SCTP stream
    [[nodiscard]] bool ordered() const;
    [[nodiscard]] std::optional<std::uint16_t> maxRetransmits() const;
    [[nodiscard]] std::optional<std::uint16_t> maxPacketLifeTime() const;
    [[nodiscard]] bool isOpen() const;

    Status sendText(std::string_view text);
    Status sendBinary(std::span<const std::uint8_t> data);
    // Messages received before a handler is set are kept and handed to the first one set.
    void onMessage(std::function<void(const DataChannelMessage&)> cb);
    // Called once when the channel ends: closed by either side, or the association ended. Not
    // called when it had already ended before the handler was set.
    void onClose(std::function<void()> cb);
    // Resets our stream (RFC 8831 6.7). Safe to call twice.
    void close();

    struct Impl;
    explicit DataChannel(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

class PeerConnection {
public:
    [[nodiscard]] static Result<std::shared_ptr<PeerConnection>> New(const std::shared_ptr<Api>& api);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // The browser's offer. Fails on an SDP that does not parse, lacks ICE credentials or a
    // fingerprint, or does not use rtcp-mux and BUNDLE.
    Status setRemoteDescription(std::string_view offerSdp);
    // After setRemoteDescription, before createAnswer: at most one video and one audio track.
    Status addTrack(const std::shared_ptr<LocalStaticRTPTrack>& track);
    // Builds the answer with our ICE credentials, DTLS fingerprint and the one host candidate,
    // and starts listening for the browser's checks. There is no trickle: the answer is complete
    // (gathering is over when this returns). Fails when no video section can take our H.264.
    Result<std::string> createAnswer();
    [[nodiscard]] std::string localDescription() const;

    [[nodiscard]] ConnectionState connectionState() const;
    void onConnectionStateChange(std::function<void(ConnectionState)> cb);
    // A channel the browser opened (its DATA_CHANNEL_OPEN was acknowledged). Close it to refuse it.
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb);
    // The first RTP packet of a sending section of the offer (the microphone) arrived.
    void onTrack(std::function<void(std::shared_ptr<RemoteTrack>)> cb);

    [[nodiscard]] Stats stats() const;

    // Ends ICE, DTLS (close_notify), SCTP and every channel; reports closed (once). Safe to call
    // twice and from a callback; when called elsewhere, no callback of this peer connection runs
    // after it returns.
    void close();

    struct Impl;

private:
    explicit PeerConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvantis::rtc
