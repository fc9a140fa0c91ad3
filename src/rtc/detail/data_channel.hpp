// Inside of data channels: the channels of one SCTP association, opened by the browser with DCEP
// (RFC 8832), and the message framing by PPID (RFC 8831 8). Private to the rtc package.
//
// Threads: DataChannels lives on the network thread. DataChannel::send may run on any thread
// (usrsctp is thread-safe); DataChannel::close hands its work to the network thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/detail/sctp_transport.hpp"

namespace corvantis::rtc {

struct DataChannelCounters {
    std::atomic<std::uint64_t> sent{0}, received{0};
};

struct DataChannel::Impl {
    std::string label, protocol;
    std::uint16_t stream = 0;
    SctpReliability reliability;
    std::shared_ptr<SctpTransport> sctp;
    std::shared_ptr<DataChannelCounters> counters;
    // Ends the channel on the network thread (set by DataChannels).
    std::function<void(std::uint16_t)> requestClose;
    // Queues work for the network thread.
    std::function<void(std::function<void()>)> post;

    std::atomic<bool> open{false};

    std::mutex mu;
    std::function<void(const DataChannelMessage&)> onMessage;
    std::function<void()> onClose;
    struct Pending {
        bool binary;
        Bytes data;
        trace::ReceiveTimes times;
    };
    std::deque<Pending> pending;  // received while no handler was set, or while a flush is queued
    bool flushQueued = false;
    bool closeReported = false;

    Status send(bool binary, std::span<const std::uint8_t> data);
    // Network thread.
    void deliver(bool binary, std::span<const std::uint8_t> data, const trace::ReceiveTimes& times);
    void flush();
    void reportClosed();
};

class DataChannels {
public:
    DataChannels(std::shared_ptr<SctpTransport> sctp, std::shared_ptr<DataChannelCounters> counters,
                 std::function<void(std::function<void()>)> post, std::function<void(std::uint16_t)> requestClose,
                 std::function<void(std::shared_ptr<DataChannel>)> onChannel);

    void handleMessage(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> message,
                       const trace::ReceiveTimes& times = {});
    // The peer reset its outgoing stream: the channel closes; we reset ours in answer.
    void handleStreamReset(std::uint16_t stream);
    // Our side closes a channel.
    void close(std::uint16_t stream);
    // The association ended, or the peer connection closes.
    void closeAll();

private:
    void handleDcep(std::uint16_t stream, std::span<const std::uint8_t> message);

    std::shared_ptr<SctpTransport> sctp_;
    std::shared_ptr<DataChannelCounters> counters_;
    std::function<void(std::function<void()>)> post_;
    std::function<void(std::uint16_t)> requestClose_;
    std::function<void(std::shared_ptr<DataChannel>)> onChannel_;
    std::map<std::uint16_t, std::shared_ptr<DataChannel::Impl>> channels_;
};

}  // namespace corvantis::rtc
