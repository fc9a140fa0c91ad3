#include "host/port_pair.hpp"

#include <sys/socket.h>

#include <optional>
#include <string>

#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>

#include "base/log.hpp"

namespace corvantis::host {

namespace asio = boost::asio;

namespace {

std::string causeText(const boost::system::error_code& ec) {
    std::string s = ec.message();
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

Error socketError(std::string_view what, const asio::ip::address_v4& address, std::uint16_t port,
                  const boost::system::error_code& ec) {
    return Error(fmt::format("{} {}:{}: {}", what, address.to_string(), port, causeText(ec)));
}

// The TCP half; a failure here is never retried.
Result<asio::ip::tcp::acceptor> listenTcp(asio::io_context& io, const asio::ip::address_v4& address,
                                          std::uint16_t port) {
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    // A restarted run may take a port whose old connections linger in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind({address, port}, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return socketError("listen tcp", address, port, ec);
    return acceptor;
}

}  // namespace

SocketBuffers setUdpBuffers(asio::ip::udp::socket& socket, int bytes) {
    const int fd = socket.native_handle();
    auto ask = [&](int forced, int plain) {
        int v = bytes;
        // The forced form passes the system ceiling (net.core.rmem_max) and needs CAP_NET_ADMIN;
        // without it the plain form is capped by the ceiling.
        if (forced != 0 && ::setsockopt(fd, SOL_SOCKET, forced, &v, sizeof v) == 0) return;
        (void)::setsockopt(fd, SOL_SOCKET, plain, &v, sizeof v);
    };
#if defined(SO_RCVBUFFORCE) && defined(SO_SNDBUFFORCE)
    ask(SO_RCVBUFFORCE, SO_RCVBUF);
    ask(SO_SNDBUFFORCE, SO_SNDBUF);
#else
    ask(0, SO_RCVBUF);
    ask(0, SO_SNDBUF);
#endif
    SocketBuffers got;
    socklen_t len = sizeof got.receive;
    (void)::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got.receive, &len);
    len = sizeof got.send;
    (void)::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got.send, &len);
    return got;
}

Result<ListenPair> listenPair(asio::io_context& io, const net::Ipv4& ip, std::uint16_t port,
                              const ListenHooks& hooks) {
    const asio::ip::address_v4 address(ip);
    std::optional<Error> udpFailure;
    for (int attempt = 1; attempt <= kListenAttempts; ++attempt) {
        auto tcp = listenTcp(io, address, port);
        if (!tcp) return wrap("无法监听 TCP：%w", tcp.error());
        boost::system::error_code ec;
        const std::uint16_t actual = tcp->local_endpoint(ec).port();
        if (ec) return wrap("无法监听 TCP：%w", socketError("listen tcp", address, port, ec));
        if (hooks.tcpBound) hooks.tcpBound(actual);

        asio::ip::udp::socket udp(io);
        udp.open(asio::ip::udp::v4(), ec);
        if (!ec) udp.bind({address, actual}, ec);
        if (!ec) {
            const auto got = setUdpBuffers(udp, kUdpBufferBytes);
            log::info("[host] udp {}:{} buffers: asked {} bytes, kernel reports receive {} send {}",
                      address.to_string(), actual, kUdpBufferBytes, got.receive, got.send);
            return ListenPair{std::move(*tcp), std::move(udp)};
        }
        udpFailure = socketError("listen udp", address, actual, ec);
        tcp->close(ec);
        if (port != 0) break;
        log::info("[host] udp port {} is taken (attempt {} of {}), trying another port", actual, attempt,
                  kListenAttempts);
    }
    return wrap("无法在同一端口监听 UDP：%w", *udpFailure);
}

}  // namespace corvantis::host
