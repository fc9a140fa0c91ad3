#include "capture/rtp_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"

namespace corvantis::capture {

namespace {

constexpr std::size_t kReadSize = 1151;  // one more than the largest packet, so oversize shows
constexpr std::size_t kMinPacket = 12;
constexpr std::size_t kMaxPacket = 1150;

std::string errnoText(int err) {
    char buf[256];
    return std::string(strerror_r(err, buf, sizeof buf));
}

Result<int> bindLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error("socket: " + errnoText(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int e = errno;
        ::close(fd);
        return Error(fmt::format("bind 127.0.0.1:{}: {}", port, errnoText(e)));
    }
    return fd;
}

std::uint16_t localPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

// Asks for `want` bytes, past the rmem_max ceiling when the process may (CAP_NET_ADMIN), and
// reports what the kernel granted (Linux counts its bookkeeping in, reporting up to twice `want`).
int sizeReceiveBuffer(int fd, int want, bool& forced) {
    forced = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0;
    if (!forced) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int got = 0;
    socklen_t len = sizeof got;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
    return got;
}

}  // namespace

bool rtpReceiver::accepted(std::span<const std::uint8_t> d, int payloadType) {
    if (d.size() < kMinPacket || d.size() > kMaxPacket) return false;
    if (d[0] < 0x80 || d[0] > 0xBF) return false;
    return (d[1] & 0x7F) == payloadType;
}

Result<std::unique_ptr<rtpReceiver>> rtpReceiver::Open(Options opts) {
    std::unique_ptr<rtpReceiver> r(new rtpReceiver());
    r->opts_ = opts;
    std::optional<Error> lastErr;
    for (int attempt = 0; attempt < 32 && r->rtp_ < 0; ++attempt) {
        auto rtp = bindLoopback(0);
        if (!rtp) return rtp.error();
        std::uint16_t port = localPort(*rtp);
        if (port == 0 || port == 65535) {
            ::close(*rtp);
            lastErr = Error("no port pair available");
            continue;
        }
        auto rtcp = bindLoopback(static_cast<std::uint16_t>(port + 1));
        if (!rtcp) {
            ::close(*rtp);
            lastErr = rtcp.error();
            continue;
        }
        r->rtp_ = *rtp;
        r->rtcp_ = *rtcp;
        r->port_ = port;
    }
    if (r->rtp_ < 0) return wrap("bind RTP and RTCP port pair: %w", *lastErr);

    bool forced = false;
    r->granted_ = sizeReceiveBuffer(r->rtp_, opts.receiveBuffer, forced);
    static std::once_flag reported;
    std::call_once(reported, [&] {
        if (r->granted_ < opts.receiveBuffer) {
            log::warn("RTP receive buffer below request requested={} granted={} forced={}", opts.receiveBuffer,
                      r->granted_, forced);
        } else {
            log::info("RTP receive buffer requested={} granted={} forced={}", opts.receiveBuffer, r->granted_,
                      forced);
        }
    });

    r->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->wake_ < 0) return Error("eventfd: " + errnoText(errno));
    return r;
}

rtpReceiver::~rtpReceiver() {
    ctxHook_.reset();
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    roomCv_.notify_all();
    if (wake_ >= 0) {
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (reader_.joinable()) reader_.join();
    for (int fd : {rtp_, rtcp_, wake_}) {
        if (fd >= 0) ::close(fd);
    }
}

std::string rtpReceiver::address() const { return fmt::format("127.0.0.1:{}", port_); }

void rtpReceiver::start(const Ctx& ctx) {
    ctx_ = ctx;
    ctxHook_ = std::make_unique<ContextHook>(ctx, [this] {
        {
            std::lock_guard lk(mu_);
            canceled_ = true;
        }
        dataCv_.notify_all();
    });
    {
        std::lock_guard lk(mu_);
        deadline_ = std::chrono::steady_clock::now() + opts_.firstDeadline;
    }
    reader_ = std::thread([this] { readLoop(); });
}

void rtpReceiver::close(const Error& cause) {
    {
        std::lock_guard lk(mu_);
        if (!closeCause_) closeCause_ = cause;
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void rtpReceiver::finish(End kind, std::optional<Error> err) {
    {
        std::lock_guard lk(mu_);
        if (end_ == End::None) {
            end_ = kind;
            endErr_ = std::move(err);
        }
    }
    dataCv_.notify_all();
}

std::vector<std::uint8_t> rtpReceiver::takeFree(std::unique_lock<std::mutex>& lk) {
    roomCv_.wait(lk, [this] { return stopping_ || queue_.size() < opts_.queuePackets; });
    if (stopping_) return {};
    if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    return std::vector<std::uint8_t>(kReadSize);
}

// Reads what the socket holds, until it would block. Returns false when reading must end: the
// receiver is stopping, or a read failed (recorded as the end).
bool rtpReceiver::drainRTP() {
    for (;;) {
        std::vector<std::uint8_t> buf;
        {
            std::unique_lock lk(mu_);
            buf = takeFree(lk);
            if (stopping_) return false;
        }
        ssize_t n = ::recv(rtp_, buf.data(), kReadSize, MSG_DONTWAIT);
        if (n < 0) {
            int e = errno;
            {
                std::lock_guard lk(mu_);
                free_.push_back(std::move(buf));
            }
            if (e == EINTR) continue;
            if (e == EAGAIN || e == EWOULDBLOCK) return true;
            finish(End::ReadError, Error("read RTP: " + errnoText(e)));
            return false;
        }
        const auto len = static_cast<std::size_t>(n);
        const bool ok = accepted(std::span<const std::uint8_t>(buf.data(), len), opts_.payloadType);
        const bool frameEnd = ok && (buf[1] & 0x80) != 0;
        {
            std::lock_guard lk(mu_);
            if (ok) {
                queue_.emplace_back(std::move(buf), len);
                anyAccepted_ = true;
                deadline_ = std::chrono::steady_clock::now() + opts_.deadline;
            } else {
                free_.push_back(std::move(buf));
            }
        }
        if (ok) {
            dataCv_.notify_one();
            frameBytes_ += len - kMinPacket;  // the payload: all but the fixed header
            if (frameEnd && opts_.onFrameEnd) opts_.onFrameEnd(std::exchange(frameBytes_, 0));
        }
    }
}

void rtpReceiver::readLoop() {
    for (;;) {
        std::chrono::steady_clock::time_point deadline;
        {
            std::lock_guard lk(mu_);
            if (stopping_) return;
            deadline = deadline_;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            finish(End::Timeout, Error("read RTP: i/o timeout"));
            return;
        }
        auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd fds[3] = {{rtp_, POLLIN, 0}, {rtcp_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int r = ::poll(fds, 3, static_cast<int>(std::min<long long>(waitMs, 60000)));
        if (r < 0) {
            if (errno == EINTR) continue;
            finish(End::ReadError, Error("read RTP: poll: " + errnoText(errno)));
            return;
        }
        if ((fds[1].revents & (POLLIN | POLLERR)) != 0) {
            // FFmpeg's RTCP is of no use to us; it only must not pile up.
            std::uint8_t sink[1500];
            while (::recv(rtcp_, sink, sizeof sink, MSG_DONTWAIT) >= 0) {
            }
        }
        if ((fds[0].revents & (POLLIN | POLLERR)) != 0) {
            if (!drainRTP()) return;
        }
        if ((fds[2].revents & POLLIN) != 0) {
            std::uint64_t v = 0;
            (void)!::read(wake_, &v, sizeof v);
            std::optional<Error> cause;
            {
                std::lock_guard lk(mu_);
                if (stopping_) return;
                cause = closeCause_;
            }
            if (cause) {
                // Loopback delivers synchronously: whatever the sender sent is in the buffer now.
                if (!drainRTP()) return;
                finish(End::Closed, cause);
                return;
            }
        }
    }
}

rtpReceiver::Next rtpReceiver::next() {
    std::unique_lock lk(mu_);
    if (!current_.empty()) free_.push_back(std::move(current_));
    roomCv_.notify_one();
    dataCv_.wait(lk, [this] { return canceled_ || !queue_.empty() || end_ != End::None; });
    Next n;
    n.anyAccepted = anyAccepted_;
    if (canceled_) {
        n.kind = End::Canceled;
        n.err = ctx_ ? ctx_->err() : std::nullopt;
        return n;
    }
    if (!queue_.empty()) {
        auto [buf, len] = std::move(queue_.front());
        queue_.pop_front();
        current_ = std::move(buf);
        n.kind = End::Packet;
        n.packet = std::span<std::uint8_t>(current_.data(), len);
        return n;
    }
    n.kind = end_;
    n.err = endErr_;
    return n;
}

}  // namespace corvantis::capture
