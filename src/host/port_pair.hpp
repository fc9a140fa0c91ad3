// Binding the host's port pair: TCP for the HTTPS API and UDP on the same number for every
// WebRTC packet of the session.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"
#include "pairing/invite.hpp"

namespace corvantis::host {

inline constexpr int kListenAttempts = 5;
// ICE, DTLS, SRTP and SCTP of a 1080p session all pass through the one UDP socket.
inline constexpr int kUdpBufferBytes = 4 * 1024 * 1024;

struct ListenPair {
    boost::asio::ip::tcp::acceptor tcp;
    boost::asio::ip::udp::socket udp;
};

struct ListenHooks {
    // Called after each successful TCP listen with the port it got, before UDP is bound there.
    std::function<void(std::uint16_t port)> tcpBound;
};

// Up to five attempts with port 0 (one with a fixed port): listen on TCP, then bind UDP on the same
// address and the TCP listener's port. Errors "无法监听 TCP：%w" and "无法在同一端口监听 UDP：%w".
Result<ListenPair> listenPair(boost::asio::io_context& io, const net::Ipv4& address, std::uint16_t port,
                              const ListenHooks& hooks = {});

struct SocketBuffers {
    int receive = 0;  // what the kernel reports after the request
    int send = 0;
};

// Asks for `bytes` of receive and send buffer, past the system's ceiling where the process may
// (SO_RCVBUFFORCE / SO_SNDBUFFORCE), and reports what the kernel granted.
SocketBuffers setUdpBuffers(boost::asio::ip::udp::socket& socket, int bytes);

}  // namespace corvantis::host
