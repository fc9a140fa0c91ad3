// Linux sockets for discovery: the exclusive listener, the per-subnet sender and the interface
// table (getifaddrs: AF_INET entries for addresses, AF_PACKET entries for hardware addresses).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include <fmt/format.h>

#include "discovery/socket.hpp"

namespace corvantis::discovery {
namespace detail {
namespace {

Error sysError(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

sockaddr_in socketAddress(const Ipv4& a, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, a.data(), 4);
    return sa;
}

int prefixLength(const sockaddr* mask) {
    if (mask == nullptr || mask->sa_family != AF_INET) return -1;
    std::uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n)) != 0) ++n;
    // Not a contiguous mask: not usable.
    if (n < 32 && (m << n) != 0) return -1;
    return n;
}

}  // namespace

Result<std::unique_ptr<listener>> listener::open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("socket");
    // Exclusive use of the port: Linux lets two sockets share a UDP port only when both ask for
    // it (SO_REUSEADDR or SO_REUSEPORT on each), so a socket that clears both before binding keeps
    // the port to itself and every later bind to it, on any address, fails with EADDRINUSE.
    int off = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off) != 0) {
        Error e = sysError("setsockopt");
        ::close(fd);
        return e;
    }
    sockaddr_in sa = socketAddress(Ipv4{}, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        Error e = sysError("bind");
        ::close(fd);
        return e;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        Error e = sysError("eventfd");
        ::close(fd);
        return e;
    }
    return std::unique_ptr<listener>(new listener(fd, wake, port));
}

listener::~listener() {
    ::close(fd_);
    ::close(wake_);
}

void listener::interrupt() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

Result<std::optional<listener::datagram>> listener::receive(std::span<std::uint8_t> buffer) {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return sysError("poll");
        }
        if (fds[1].revents != 0) return std::optional<datagram>{};
        if (fds[0].revents == 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return sysError("receive");
        }
        datagram d;
        // MSG_TRUNC reports the real length, so a datagram larger than the buffer stays too large.
        d.size = static_cast<std::size_t>(n);
        if (from.sin_family == AF_INET) std::memcpy(d.sender.data(), &from.sin_addr, 4);
        return std::optional<datagram>{d};
    }
}

Status sendFrom(const Ipv4& local, const Ipv4& to, std::uint16_t port, std::span<const std::uint8_t> data) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("socket");
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } closeFd{fd};
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return sysError("setsockopt");
    timeval deadline{0, 200 * 1000};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline) != 0) return sysError("setsockopt");
    sockaddr_in self = socketAddress(local, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
        return wrap(fmt::format("bind {}: %w", net::Endpoint{local, 0}.addressText()), sysError("bind"));
    }
    sockaddr_in dst = socketAddress(to, port);
    ssize_t n = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    if (n < 0 || static_cast<std::size_t>(n) != data.size()) {
        return wrap(fmt::format("send to {}: %w", net::Endpoint{to, port}.text()), sysError("sendto"));
    }
    return {};
}

}  // namespace detail

std::vector<Subnet> localSubnets() {
    std::vector<Subnet> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    std::map<std::string, std::string> macs;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        macs[it->ifa_name] = macText(std::span<const std::uint8_t>(ll->sll_addr, ll->sll_halen));
    }
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = it->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_BROADCAST) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
        Ipv4 addr;
        std::memcpy(addr.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
        auto found = macs.find(it->ifa_name);
        auto subnet = subnetOf(addr, detail::prefixLength(it->ifa_netmask),
                               found == macs.end() ? std::string() : found->second);
        if (subnet) out.push_back(std::move(*subnet));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace corvantis::discovery
