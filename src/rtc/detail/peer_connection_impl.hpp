// Inside of PeerConnection: the layers of one connection (ICE-lite agent, DTLS, SRTP, SCTP, data
// channels, tracks) wired together on the Api's network thread. Private to the rtc package.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "rtc/detail/api_impl.hpp"
#include "rtc/detail/data_channel.hpp"
#include "rtc/detail/dtls_transport.hpp"
#include "rtc/detail/ice_agent.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/detail/sctp_transport.hpp"
#include "rtc/sdp.hpp"
#include "rtc/detail/srtp_session.hpp"
#include "rtc/detail/track.hpp"
#include "rtc/detail/udp_mux.hpp"
#include "rtc/rtcp.hpp"

namespace corvantis::rtc {

struct PeerConnection::Impl : UdpMux::Sink, std::enable_shared_from_this<PeerConnection::Impl> {
    // Declared first so that it is destroyed last: the timers below belong to its io_context.
    std::shared_ptr<Api::Impl> api;

    explicit Impl(std::shared_ptr<Api::Impl> a);
    ~Impl() override;

    // Everything below is touched on the network thread only, unless noted.
    std::atomic<ConnectionState> state{ConnectionState::New};  // read from any thread
    bool closed = false;
    bool failed = false;
    std::function<void(ConnectionState)> onState;
    std::function<void(std::shared_ptr<DataChannel>)> onChannel;
    std::function<void(std::shared_ptr<RemoteTrack>)> onTrack;

    std::string ufrag, pwd, cname;
    std::shared_ptr<DtlsCertificate> cert;
    std::optional<sdp::SessionDescription> offer;
    std::optional<sdp::Answer> answer;
    std::string localSdp;

    std::unique_ptr<IceAgent> ice;
    std::unique_ptr<DtlsTransport> dtls;
    std::shared_ptr<SrtpSession> srtp;
    std::shared_ptr<TxContext> tx;
    std::shared_ptr<SctpTransport> sctp;
    std::shared_ptr<DataChannelCounters> channelCounters = std::make_shared<DataChannelCounters>();
    std::unique_ptr<DataChannels> channels;
    std::shared_ptr<LocalStaticRTPTrack> video, audio;
    std::vector<std::shared_ptr<RemoteTrack::Impl>> remotes;

    boost::asio::steady_timer tickTimer;
    boost::asio::steady_timer dtlsTimer;
    // Fires when a remote track next has a NACK to send (or a missing packet to give up on).
    boost::asio::steady_timer nackTimer;
    std::optional<std::chrono::steady_clock::time_point> nackAt;
    std::chrono::steady_clock::time_point nextReport{};
    std::uint32_t reportSsrc = 0;  // sender SSRC of our receiver reports
    std::atomic<std::uint64_t> datagramsReceived{0};
    // SCTP packets on their way to DTLS: usrsctp hands them over on its own threads.
    std::mutex sctpOutMu;
    std::vector<Bytes> sctpOut;
    bool sctpOutPosted = false;

    // Operations (network thread).
    Status setRemote(std::string_view sdpText);
    Status add(const std::shared_ptr<LocalStaticRTPTrack>& track);
    Result<std::string> makeAnswer();
    void closeOnNetwork();
    Stats collectStats() const;

    void handleDatagram(PacketKind kind, std::span<std::uint8_t> data, const net::Endpoint& from) override;

private:
    void handleStun(std::span<std::uint8_t> data, const net::Endpoint& from);
    void handleDtls(std::span<std::uint8_t> data);
    void handleRtp(std::span<std::uint8_t> data);
    void handleRtcp(std::span<std::uint8_t> data);
    void onDtlsConnected();
    void startSctp();
    void queueSctpPacket(std::span<const std::uint8_t> packet);
    void flushSctpPackets();
    void scheduleTick();
    void tick();
    void scheduleDtlsTimer();
    void sendReports(std::chrono::steady_clock::time_point now);
    // Sends a receiver report, our CNAME and `feedback` as one SRTCP compound; false when not sent.
    bool sendReceiverCompound(const rtcp::ReceiverReport& rr, std::span<const std::uint8_t> feedback);
    // The newest round-trip time the viewer's reports about our tracks gave, if any.
    std::optional<std::chrono::milliseconds> roundTrip() const;
    void scheduleNack();
    void sendNacks(std::chrono::steady_clock::time_point now);
    void updateState();
    void setState(ConnectionState s);
    std::shared_ptr<RemoteTrack::Impl> remoteFor(std::uint32_t ssrc, int payloadType, std::span<const std::uint8_t> packet);
    LocalStaticRTPTrack::Impl* localBySsrc(std::uint32_t ssrc) const;
    // Queues work for the network thread that runs only while this peer connection lives.
    void postSelf(std::function<void(Impl&)> fn);
};

}  // namespace corvantis::rtc
