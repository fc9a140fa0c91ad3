// SCTP over DTLS (usrsctp, AF_CONN: usrsctp builds the packets, we carry them). One association per
// peer connection, port 5000 on both ends (a=sctp-port), both sides connect (RFC 8841).
//
// Threads: usrsctp runs its own timer thread and may emit packets from it. `send` and the other
// callbacks therefore run on any thread, sometimes while usrsctp holds its internal locks: they
// must hand the work elsewhere and never call back into usrsctp (this transport included), or the
// two sides deadlock. handlePacket, send, resetStream and close may be called from any thread, but
// never while holding a lock that a callback takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"

namespace corvantis::rtc {

// How a message is delivered (the data channel's parameters, RFC 8831 6.4).
struct SctpReliability {
    bool ordered = true;
    std::optional<std::uint16_t> maxRetransmits;     // partial reliability by retransmission count
    std::optional<std::uint16_t> maxPacketLifeTime;  // ... or by lifetime in milliseconds
};

class SctpTransport {
public:
    struct Callbacks {
        // One SCTP packet for the lower layer (DTLS).
        std::function<void(std::span<const std::uint8_t> packet)> send;
        // The association is up.
        std::function<void()> onConnected;
        // One complete message.
        std::function<void(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> message)>
            onMessage;
        // The peer reset its outgoing stream: the channel on that stream is closing.
        std::function<void(std::uint16_t stream)> onStreamReset;
        // The association ended (abort, lost, shut down); reported once.
        std::function<void(const std::string& reason)> onClosed;
    };

    // Messages larger than `maxMessageSize` are refused on send and dropped on receive.
    [[nodiscard]] static Result<std::unique_ptr<SctpTransport>> New(Callbacks callbacks, std::size_t maxMessageSize,
                                                                    std::uint16_t localPort = 5000,
                                                                    std::uint16_t remotePort = 5000);
    ~SctpTransport();
    SctpTransport(const SctpTransport&) = delete;
    SctpTransport& operator=(const SctpTransport&) = delete;

    // Starts the association (sends INIT); the peer's INIT may arrive first, which is fine.
    Status connect();
    // An SCTP packet that arrived from the lower layer.
    void handlePacket(std::span<const std::uint8_t> packet);
    Status send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> message,
                const SctpReliability& reliability);
    // Resets our outgoing stream (closes our half of a data channel, RFC 8831 6.7).
    Status resetStream(std::uint16_t stream);
    [[nodiscard]] bool connected() const;
    // Aborts the association (no lingering) and stops every callback. Safe to call twice; after it
    // returns no callback runs any more.
    void close();

    struct Core;

private:
    explicit SctpTransport(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

}  // namespace corvantis::rtc
