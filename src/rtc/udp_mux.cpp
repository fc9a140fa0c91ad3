#include "rtc/detail/udp_mux.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/trace.hpp"
#include "rtc/stun.hpp"

namespace corvantis::rtc {

namespace asio = boost::asio;
using udp = asio::ip::udp;

PacketKind classify(std::span<const std::uint8_t> d) {
    if (d.empty()) return PacketKind::Unknown;
    const std::uint8_t b = d[0];
    if (b <= 3) return PacketKind::Stun;
    if (b >= 20 && b <= 63) return PacketKind::Dtls;
    if (b >= 128 && b <= 191) {
        if (d.size() >= 2 && d[1] >= 192 && d[1] <= 223) return PacketKind::Rtcp;
        return PacketKind::Rtp;
    }
    return PacketKind::Unknown;
}

struct UdpMux::Socket {
    explicit Socket(asio::io_context& io) : sock(io) {}
    udp::socket sock;
    udp::endpoint from;
};

UdpMux::UdpMux(std::unique_ptr<Socket> s, net::Endpoint local) : s_(std::move(s)), local_(local) {
    fd_ = s_->sock.native_handle();
    // The largest UDP payload: nothing is ever cut short.
    buffer_.resize(65536);
}

UdpMux::~UdpMux() {
    std::unique_lock lk(fdMu_);
    boost::system::error_code ec;
    s_->sock.close(ec);
    fd_ = -1;
}

Result<std::unique_ptr<UdpMux>> UdpMux::New(asio::io_context& io, int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        Error e(fmt::format("udp socket: {}", std::strerror(errno)));
        ::close(fd);
        return e;
    }
    if (sa.sin_family != AF_INET || sa.sin_port == 0) {
        ::close(fd);
        return Error("udp socket must be a bound IPv4 socket");
    }
    net::Endpoint local;
    std::memcpy(local.address.data(), &sa.sin_addr, 4);
    local.port = ntohs(sa.sin_port);

    auto s = std::make_unique<Socket>(io);
    boost::system::error_code ec;
    s->sock.assign(udp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return Error(fmt::format("udp socket: {}", ec.message()));
    }
    s->sock.non_blocking(true, ec);
    return std::unique_ptr<UdpMux>(new UdpMux(std::move(s), local));
}

void UdpMux::start() { receive(); }

void UdpMux::receive() {
    s_->sock.async_receive_from(asio::buffer(buffer_), s_->from, [this](const boost::system::error_code& ec,
                                                                         std::size_t n) {
        if (ec == asio::error::operation_aborted || !s_->sock.is_open()) return;
        if (!ec) {
            const auto& ep = s_->from;
            if (ep.address().is_v4()) {
                net::Endpoint from;
                from.address = ep.address().to_v4().to_bytes();
                from.port = ep.port();
                dispatch(n, from);
            } else {
                ++dropped_;
            }
        }
        // A failed receive (an ICMP error reported on the socket) does not end the loop.
        receive();
    });
}

namespace {
thread_local trace::ReceiveTimes tCurrentDatagram;
}  // namespace

trace::ReceiveTimes UdpMux::currentDatagram() { return tCurrentDatagram; }

void UdpMux::dispatch(std::size_t size, const net::Endpoint& from) {
    ++received_;
    // Only the trace touches the datagram's times; the path stays as it is without it.
    struct Clear {
        bool on;
        ~Clear() {
            if (on) tCurrentDatagram = {};
        }
    } clear{trace::inputEnabled()};
    if (clear.on) {
        // The kernel's receive time of the last datagram read from the socket (timestamps are
        // switched on by the first ask, so the very first datagram has none).
        timespec ts{};
        if (::ioctl(s_->sock.native_handle(), SIOCGSTAMPNS, &ts) == 0) {
            const auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
            tCurrentDatagram.arrived = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
        }
        tCurrentDatagram.read = std::chrono::system_clock::now();
    }
    std::span<std::uint8_t> d(buffer_.data(), size);
    PacketKind kind = classify(d);
    std::shared_ptr<Sink> sink;
    if (kind == PacketKind::Stun) {
        // The local half of USERNAME names the peer connection; a message without one is not a
        // check (a keep-alive indication or a stray response) and goes by address.
        if (auto msg = stun::parse(d)) {
            if (auto user = msg->username()) {
                if (auto parts = stun::splitUsername(*user)) {
                    auto it = byUfrag_.find(std::string(parts->first));
                    if (it != byUfrag_.end()) sink = it->second.lock();
                }
            }
        }
    }
    if (!sink && kind != PacketKind::Unknown) {
        auto it = byAddress_.find(from);
        if (it != byAddress_.end()) sink = it->second.lock();
    }
    if (!sink) {
        ++dropped_;
        return;
    }
    sink->handleDatagram(kind, d, from);
}

bool UdpMux::sendTo(const net::Endpoint& to, std::span<const std::uint8_t> datagram) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port);
    std::memcpy(&sa.sin_addr, to.address.data(), 4);
    std::shared_lock lk(fdMu_);
    if (fd_ < 0) return false;
    // Non-blocking: with a full send buffer the datagram is lost like any other UDP loss.
    ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return n == static_cast<ssize_t>(datagram.size());
}

void UdpMux::addUfrag(const std::string& ufrag, std::weak_ptr<Sink> sink) { byUfrag_[ufrag] = std::move(sink); }

void UdpMux::bindAddress(const net::Endpoint& from, std::weak_ptr<Sink> sink) {
    byAddress_[from] = std::move(sink);
}

void UdpMux::remove(const Sink* sink) {
    auto owned = [sink](const std::weak_ptr<Sink>& w) {
        auto s = w.lock();
        return !s || s.get() == sink;
    };
    std::erase_if(byUfrag_, [&](const auto& kv) { return owned(kv.second); });
    std::erase_if(byAddress_, [&](const auto& kv) { return owned(kv.second); });
}

void UdpMux::close() {
    std::unique_lock lk(fdMu_);
    boost::system::error_code ec;
    s_->sock.close(ec);
    fd_ = -1;
}

}  // namespace corvantis::rtc
