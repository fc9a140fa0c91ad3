// The port pair: real sockets on 127.0.0.1; a UDP port is "taken" by really binding it first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "host/port_pair.hpp"

using namespace corvantis;
using namespace corvantis::host;
namespace asio = boost::asio;

namespace {

const net::Ipv4 kLoopback{127, 0, 0, 1};

bool tcpPortFree(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    return !ec;
}

// Holds UDP sockets bound on ports another program would hold.
struct PortSquatter {
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> held;

    void take(std::uint16_t port) {
        auto s = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::v4());
        s->bind({asio::ip::make_address_v4("127.0.0.1"), port});
        held.push_back(std::move(s));
    }
    std::uint16_t takeAny() {
        auto s = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::v4());
        s->bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        auto port = s->local_endpoint().port();
        held.push_back(std::move(s));
        return port;
    }
};

int sysctl(const char* path) {
    std::ifstream in(path);
    int v = 0;
    in >> v;
    return v;
}

}  // namespace

TEST(ListenPair, BindsTcpAndUdpOnOnePort) {
    asio::io_context io;
    auto pair = listenPair(io, kLoopback, 0);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    const auto port = pair->tcp.local_endpoint().port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(pair->udp.local_endpoint().port(), port);
    EXPECT_EQ(pair->udp.local_endpoint().address().to_string(), "127.0.0.1");
    EXPECT_EQ(pair->tcp.local_endpoint().address().to_string(), "127.0.0.1");
}

TEST(ListenPair, RetriesWhenTheUdpPortIsTaken) {
    PortSquatter squatter;
    std::vector<std::uint16_t> tried;
    ListenHooks hooks{[&](std::uint16_t port) {
        tried.push_back(port);
        if (tried.size() <= 2) squatter.take(port);  // another program holds UDP on this port
    }};
    asio::io_context io;
    auto pair = listenPair(io, kLoopback, 0, hooks);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    ASSERT_EQ(tried.size(), 3u);
    const auto port = pair->tcp.local_endpoint().port();
    EXPECT_EQ(port, tried[2]);
    EXPECT_EQ(pair->udp.local_endpoint().port(), port);
    // The TCP listeners of the failed attempts were closed.
    EXPECT_TRUE(tcpPortFree(tried[0]));
    EXPECT_TRUE(tcpPortFree(tried[1]));
}

TEST(ListenPair, FailsAfterFiveTakenPorts) {
    PortSquatter squatter;
    std::vector<std::uint16_t> tried;
    ListenHooks hooks{[&](std::uint16_t port) {
        tried.push_back(port);
        squatter.take(port);
    }};
    asio::io_context io;
    auto pair = listenPair(io, kLoopback, 0, hooks);
    ASSERT_FALSE(pair.ok());
    EXPECT_EQ(tried.size(), 5u);
    const std::string& text = pair.error().text();
    EXPECT_EQ(text.rfind("无法在同一端口监听 UDP：", 0), 0u) << text;
    EXPECT_NE(text.find("address already in use"), std::string::npos) << text;
    for (auto p : tried) EXPECT_TRUE(tcpPortFree(p)) << p;
}

TEST(ListenPair, FixedPortWithUdpTakenFailsAtOnce) {
    PortSquatter squatter;
    std::uint16_t port = 0;
    // A port whose UDP side is held while its TCP side is free.
    for (int i = 0; i < 20 && port == 0; ++i) {
        auto p = squatter.takeAny();
        if (tcpPortFree(p)) port = p;
    }
    ASSERT_NE(port, 0);
    int attempts = 0;
    asio::io_context io;
    auto pair = listenPair(io, kLoopback, port, ListenHooks{[&](std::uint16_t) { ++attempts; }});
    ASSERT_FALSE(pair.ok());
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(pair.error().text().rfind("无法在同一端口监听 UDP：", 0), 0u) << pair.error().text();
    EXPECT_TRUE(tcpPortFree(port));
}

TEST(ListenPair, TcpFailureIsNotRetried) {
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto port = holder.local_endpoint().port();
    int attempts = 0;
    auto pair = listenPair(io, kLoopback, port, ListenHooks{[&](std::uint16_t) { ++attempts; }});
    ASSERT_FALSE(pair.ok());
    EXPECT_EQ(attempts, 0);
    EXPECT_EQ(pair.error().text().rfind("无法监听 TCP：", 0), 0u) << pair.error().text();

    // An address this machine does not have cannot be listened on either.
    auto foreign = listenPair(io, net::Ipv4{10, 255, 254, 253}, 0);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().text().rfind("无法监听 TCP：", 0), 0u) << foreign.error().text();
}

TEST(ListenPair, UdpBuffersAreEnlarged) {
    asio::io_context io;
    auto pair = listenPair(io, kLoopback, 0);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    asio::socket_base::receive_buffer_size rcv;
    asio::socket_base::send_buffer_size snd;
    pair->udp.get_option(rcv);
    pair->udp.get_option(snd);
    // Root may pass the system ceiling and gets the whole 4 MiB; others get at most the ceiling
    // (net.core.rmem_max / wmem_max). Linux reports twice what was set.
    const bool root = ::geteuid() == 0;
    EXPECT_GE(rcv.value(), root ? kUdpBufferBytes : std::min(kUdpBufferBytes, sysctl("/proc/sys/net/core/rmem_max")));
    EXPECT_GE(snd.value(), root ? kUdpBufferBytes : std::min(kUdpBufferBytes, sysctl("/proc/sys/net/core/wmem_max")));
}
