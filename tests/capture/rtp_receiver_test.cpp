#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "capture/rtp_receiver.hpp"

namespace corvantis::capture {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> rtp(std::uint16_t seq, std::size_t size = 200, std::uint8_t pt = 96, std::uint8_t b0 = 0x80) {
    std::vector<std::uint8_t> p(size, 0xAB);
    if (size >= 1) p[0] = b0;
    if (size >= 2) p[1] = pt;
    if (size >= 4) {
        p[2] = static_cast<std::uint8_t>(seq >> 8);
        p[3] = static_cast<std::uint8_t>(seq);
    }
    return p;
}

TEST(RTPAccept, Table) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> d;
        bool want;
    };
    const Case cases[] = {
        {"plain packet", rtp(1), true},
        {"marker bit set", rtp(1, 200, 96 | 0x80), true},
        {"smallest", rtp(1, 12), true},
        {"largest", rtp(1, 1150), true},
        {"too short", rtp(1, 11), false},
        {"too long", rtp(1, 1151), false},
        {"other payload type", rtp(1, 200, 111), false},
        {"RTCP sender report", rtp(1, 200, 200), false},
        {"version 1", rtp(1, 200, 96, 0x40), false},
        {"version 3", rtp(1, 200, 96, 0xC0), false},
        {"version 2 with padding, extension and CSRCs", rtp(1, 200, 96, 0xBF), true},
        {"empty", {}, false},
    };
    for (const auto& tc : cases) EXPECT_EQ(rtpReceiver::accepted(tc.d, 96), tc.want) << tc.name;
}

class Sender {
public:
    explicit Sender(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    ~Sender() { ::close(fd_); }
    bool send(const std::vector<std::uint8_t>& d) {
        return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_) ==
               static_cast<ssize_t>(d.size());
    }

private:
    int fd_ = -1;
    sockaddr_in to_{};
};

std::uint16_t seqOf(std::span<const std::uint8_t> p) { return static_cast<std::uint16_t>(p[2] << 8 | p[3]); }

TEST(RTPReceiver, BindsAPortPairOnLoopback) {
    auto r = rtpReceiver::Open();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((*r)->address(), "127.0.0.1:" + std::to_string((*r)->port()));
    EXPECT_GT((*r)->grantedBuffer(), 0);
    // Both ports are ours: nobody else can bind them.
    for (int port : {int((*r)->port()), (*r)->port() + 1}) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << port;
        ::close(fd);
    }
}

TEST(RTPReceiver, DeliversAcceptedPacketsInOrderThenTheCloseCause) {
    auto r = rtpReceiver::Open();
    ASSERT_TRUE(r.ok());
    Sender s((*r)->port());
    Sender rtcp(static_cast<std::uint16_t>((*r)->port() + 1));
    (*r)->start(Context::background());
    ASSERT_TRUE(s.send(rtp(10)));
    ASSERT_TRUE(s.send(rtp(11, 200, 111)));  // dropped silently
    ASSERT_TRUE(rtcp.send(rtp(0, 28, 200)));  // RTCP to port+1 is drained, never delivered
    ASSERT_TRUE(s.send(rtp(12, 1151)));      // oversize: dropped
    ASSERT_TRUE(s.send(rtp(13)));
    const Error exited("exit status 1");
    (*r)->close(exited);

    auto a = (*r)->next();
    ASSERT_EQ(a.kind, rtpReceiver::End::Packet);
    EXPECT_EQ(seqOf(a.packet), 10);
    auto b = (*r)->next();
    ASSERT_EQ(b.kind, rtpReceiver::End::Packet);
    EXPECT_EQ(seqOf(b.packet), 13);
    auto end = (*r)->next();
    EXPECT_EQ(end.kind, rtpReceiver::End::Closed);
    ASSERT_TRUE(end.err.has_value());
    EXPECT_TRUE(end.err->is(exited));
    EXPECT_TRUE(end.anyAccepted);
}

TEST(RTPReceiver, DeadlineBeforeTheFirstPacket) {
    rtpReceiver::Options o;
    o.firstDeadline = 200ms;
    o.deadline = 200ms;
    auto r = rtpReceiver::Open(o);
    ASSERT_TRUE(r.ok());
    Sender s((*r)->port());
    (*r)->start(Context::background());
    ASSERT_TRUE(s.send(rtp(1, 200, 111)));  // not accepted: does not count as a packet
    auto n = (*r)->next();
    EXPECT_EQ(n.kind, rtpReceiver::End::Timeout);
    EXPECT_FALSE(n.anyAccepted);
    EXPECT_EQ(n.err->text(), "read RTP: i/o timeout");
}

TEST(RTPReceiver, EachPacketMovesTheDeadline) {
    rtpReceiver::Options o;
    o.firstDeadline = 300ms;
    o.deadline = 300ms;
    auto r = rtpReceiver::Open(o);
    ASSERT_TRUE(r.ok());
    Sender s((*r)->port());
    (*r)->start(Context::background());
    // Packets every 100 ms for a second: well past the first deadline, never past one gap.
    std::thread sender([&] {
        for (std::uint16_t i = 0; i < 10; ++i) {
            s.send(rtp(i));
            std::this_thread::sleep_for(100ms);
        }
    });
    int got = 0;
    rtpReceiver::Next n;
    while ((n = (*r)->next()).kind == rtpReceiver::End::Packet) ++got;
    sender.join();
    EXPECT_EQ(got, 10);
    EXPECT_EQ(n.kind, rtpReceiver::End::Timeout);
    EXPECT_TRUE(n.anyAccepted);
}

TEST(RTPReceiver, CancellationWakesTheConsumer) {
    Ctx ctx = Context::withCancel(Context::background());
    auto r = rtpReceiver::Open();
    ASSERT_TRUE(r.ok());
    (*r)->start(ctx);
    std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        ctx->cancel();
    });
    auto n = (*r)->next();
    t.join();
    EXPECT_EQ(n.kind, rtpReceiver::End::Canceled);
    ASSERT_TRUE(n.err.has_value());
    EXPECT_TRUE(n.err->is(errCanceled()));
}

// A key-frame-sized burst arrives while the consumer is paced (a pause every 10 packets): the
// reading thread and the buffer must hold all of it.
TEST(RTPReceiver, SlowConsumerLosesNothingOfABurst) {
    auto r = rtpReceiver::Open();
    ASSERT_TRUE(r.ok());
    Sender s((*r)->port());
    (*r)->start(Context::background());
    constexpr int kBurst = 6000;  // about 6.9 MB: several key frames at 1920x1080
    std::thread sender([&] {
        for (int i = 0; i < kBurst; ++i) s.send(rtp(static_cast<std::uint16_t>(i), 1150));
        (*r)->close(Error("FFmpeg exited"));
    });
    int got = 0;
    int expected = 0;
    int outOfOrder = 0;
    rtpReceiver::Next n;
    while ((n = (*r)->next()).kind == rtpReceiver::End::Packet) {
        if (seqOf(n.packet) != static_cast<std::uint16_t>(expected)) ++outOfOrder;
        expected = seqOf(n.packet) + 1;
        if (++got % 10 == 0) std::this_thread::sleep_for(1ms);
    }
    sender.join();
    EXPECT_EQ(n.kind, rtpReceiver::End::Closed);
    EXPECT_EQ(got, kBurst);
    EXPECT_EQ(outOfOrder, 0);
}

}  // namespace
}  // namespace corvantis::capture
