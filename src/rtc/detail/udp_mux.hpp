// The one UDP socket of an API run, shared by every peer connection (single-port multiplexing).
// Datagrams are told apart by their first byte (RFC 7983) and routed to a peer connection: STUN
// by the local half of its USERNAME (our ufrag), everything else by the remote address that a
// verified check bound to that peer connection.
//
// Threads: receiving, routing and the routing tables belong to the network thread (the one that
// runs the io_context). sendTo may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "rtc/detail/ice_agent.hpp"
#include "base/trace.hpp"

namespace boost::asio {
class io_context;
}

namespace corvantis::rtc {

enum class PacketKind { Stun, Dtls, Rtp, Rtcp, Unknown };

// RFC 7983: 0-3 STUN, 20-63 DTLS, 128-191 RTP or RTCP (RTCP when the second byte is 192-223).
[[nodiscard]] PacketKind classify(std::span<const std::uint8_t> datagram);

class UdpMux {
public:
    class Sink {
    public:
        virtual ~Sink() = default;
        // `data` may be changed in place (decryption). Runs on the network thread.
        virtual void handleDatagram(PacketKind kind, std::span<std::uint8_t> data, const net::Endpoint& from) = 0;
    };

    // Takes ownership of the bound socket `fd` (closed on failure too).
    [[nodiscard]] static Result<std::unique_ptr<UdpMux>> New(boost::asio::io_context& io, int fd);
    ~UdpMux();

    [[nodiscard]] net::Endpoint local() const { return local_; }

    // Starts the receive loop (network thread).
    void start();
    // Sends one datagram; false when the socket refused it (full buffer, closed). Any thread.
    bool sendTo(const net::Endpoint& to, std::span<const std::uint8_t> datagram);

    // Routing, network thread only.
    void addUfrag(const std::string& ufrag, std::weak_ptr<Sink> sink);
    void bindAddress(const net::Endpoint& from, std::weak_ptr<Sink> sink);
    void remove(const Sink* sink);

    // Closes the socket (network thread). Later sends fail.
    void close();

    // While the input trace is on: the kernel's arrival time and the read time of the datagram
    // being handled on this thread right now (zero elsewhere).
    [[nodiscard]] static trace::ReceiveTimes currentDatagram();

    [[nodiscard]] std::uint64_t datagramsReceived() const { return received_; }
    [[nodiscard]] std::uint64_t datagramsDropped() const { return dropped_; }

private:
    struct Socket;
    UdpMux(std::unique_ptr<Socket> s, net::Endpoint local);
    void receive();
    void dispatch(std::size_t size, const net::Endpoint& from);

    std::unique_ptr<Socket> s_;
    net::Endpoint local_;
    std::shared_mutex fdMu_;  // sendTo holds the shared side, close the exclusive one
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
    std::unordered_map<std::string, std::weak_ptr<Sink>> byUfrag_;
    std::unordered_map<net::Endpoint, std::weak_ptr<Sink>, net::EndpointHash> byAddress_;
    std::atomic<std::uint64_t> received_{0}, dropped_{0};
};

}  // namespace corvantis::rtc
