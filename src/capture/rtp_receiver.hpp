// The loopback UDP socket that receives FFmpeg's RTP, with its own reading thread.
//
// FFmpeg sends a key frame at 1920x1080 as a burst of a thousand datagrams or more within a few
// milliseconds, while the consumer of the packets is paced and may hold a packet for a while. The
// socket therefore gets a large kernel buffer and a dedicated thread empties it into a queue, so the
// consumer's pacing never stalls the socket. Only when the queue itself is full does the thread stop
// reading and leave the rest to the kernel buffer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::capture {

class rtpReceiver {
public:
    struct Options {
        int payloadType = 96;
        int receiveBuffer = 16 << 20;              // requested kernel buffer, bytes
        std::size_t queuePackets = 8192;           // packets held for a slow consumer (about 9 MiB)
        std::chrono::milliseconds firstDeadline{8000};  // until the first accepted packet
        std::chrono::milliseconds deadline{5000};       // after each accepted packet
        // Called on the reading thread as each frame's last packet (the marker bit) arrives, however
        // far behind the consumer is, with the RTP payload bytes of the frame's packets.
        std::function<void(std::size_t)> onFrameEnd;
    };

    enum class End { None, Packet, Closed, Timeout, ReadError, Canceled };

    // One result of `next`: a packet, or why reading ended.
    struct Next {
        End kind = End::None;
        std::span<std::uint8_t> packet;  // valid until the next call of `next`
        std::optional<Error> err;        // the end's cause
        bool anyAccepted = false;        // a packet had been accepted before the end
    };

    // Binds 127.0.0.1 on a system-chosen port p for RTP and p+1 for the RTCP that FFmpeg's RTP
    // output addresses there; both are exclusive (no address reuse).
    [[nodiscard]] static Result<std::unique_ptr<rtpReceiver>> Open(Options opts);
    [[nodiscard]] static Result<std::unique_ptr<rtpReceiver>> Open() { return Open(Options{}); }
    rtpReceiver(const rtpReceiver&) = delete;
    rtpReceiver& operator=(const rtpReceiver&) = delete;
    ~rtpReceiver();

    [[nodiscard]] std::string address() const;  // "127.0.0.1:port"
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] int grantedBuffer() const { return granted_; }

    // Starts the reading thread; the first deadline runs from now. `ctx` ending wakes `next`.
    void start(const Ctx& ctx);
    // The sender is gone: what is already buffered is still delivered, then `next` reports Closed
    // with `cause`. Safe from any thread.
    void close(const Error& cause);
    // The next packet in arrival order, or the end. Only accepted datagrams become packets: 12 to
    // 1150 bytes, RTP version 2, the expected payload type.
    Next next();

    // The acceptance rule on its own.
    static bool accepted(std::span<const std::uint8_t> d, int payloadType);

private:
    rtpReceiver() = default;
    void readLoop();
    bool drainRTP();
    void finish(End kind, std::optional<Error> err);
    std::vector<std::uint8_t> takeFree(std::unique_lock<std::mutex>& lk);

    Options opts_;
    int rtp_ = -1;
    int rtcp_ = -1;
    int wake_ = -1;  // eventfd: close() and shutdown wake the reading thread
    std::uint16_t port_ = 0;
    int granted_ = 0;

    std::mutex mu_;
    std::condition_variable dataCv_;
    std::condition_variable roomCv_;
    std::deque<std::pair<std::vector<std::uint8_t>, std::size_t>> queue_;
    std::vector<std::vector<std::uint8_t>> free_;
    std::vector<std::uint8_t> current_;
    End end_ = End::None;
    std::optional<Error> endErr_;
    std::optional<Error> closeCause_;
    bool stopping_ = false;
    bool canceled_ = false;
    bool anyAccepted_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::size_t frameBytes_ = 0;  // payload of the frame being read (reading thread only)

    Ctx ctx_;
    std::unique_ptr<ContextHook> ctxHook_;
    std::thread reader_;
};

}  // namespace corvantis::capture
