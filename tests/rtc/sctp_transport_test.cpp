#include "rtc/detail/sctp_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvantis::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct Received {
    std::uint16_t stream;
    std::uint32_t ppid;
    Bytes data;
};

// Two associations joined in memory. usrsctp emits packets from its own threads, so packets are
// queued under a lock and delivered by a pump thread, never from inside a callback.
class SctpPair : public ::testing::Test {
protected:
    struct Side {
        std::unique_ptr<SctpTransport> t;
        std::deque<Bytes> inbox;  // packets for this side
        std::vector<Received> messages;
        std::vector<std::uint16_t> resets;
        bool up = false;
        std::string closed;
    };

    void SetUp() override {
        for (int i = 0; i < 2; ++i) {
            Side& self = side[i];
            Side& peer = side[1 - i];
            SctpTransport::Callbacks cb;
            cb.send = [this, &peer](std::span<const std::uint8_t> p) {
                std::lock_guard lk(mu);
                if (dropAll) return;
                peer.inbox.emplace_back(p.begin(), p.end());
                cv.notify_all();
            };
            cb.onConnected = [this, &self] {
                std::lock_guard lk(mu);
                self.up = true;
                cv.notify_all();
            };
            cb.onMessage = [this, &self](std::uint16_t s, std::uint32_t ppid, std::span<const std::uint8_t> m) {
                std::lock_guard lk(mu);
                self.messages.push_back({s, ppid, Bytes(m.begin(), m.end())});
                cv.notify_all();
            };
            cb.onStreamReset = [this, &self](std::uint16_t s) {
                std::lock_guard lk(mu);
                self.resets.push_back(s);
                cv.notify_all();
            };
            cb.onClosed = [this, &self](const std::string& why) {
                std::lock_guard lk(mu);
                self.closed = why.empty() ? "closed" : why;
                cv.notify_all();
            };
            auto t = SctpTransport::New(std::move(cb), 65536);
            ASSERT_TRUE(t.ok()) << t.error().text();
            self.t = std::move(*t);
        }
        pumpThread = std::thread([this] { pumpLoop(); });
        ASSERT_TRUE(side[0].t->connect().ok());
        ASSERT_TRUE(side[1].t->connect().ok());
        ASSERT_TRUE(waitFor([&] { return side[0].up && side[1].up; })) << "association did not come up";
    }

    void TearDown() override {
        for (auto& s : side) {
            if (s.t) s.t->close();
        }
        {
            std::lock_guard lk(mu);
            stop = true;
            cv.notify_all();
        }
        if (pumpThread.joinable()) pumpThread.join();
    }

    void pumpLoop() {
        std::unique_lock lk(mu);
        while (!stop) {
            bool moved = false;
            for (int i = 0; i < 2; ++i) {
                while (!side[i].inbox.empty()) {
                    Bytes p = std::move(side[i].inbox.front());
                    side[i].inbox.pop_front();
                    SctpTransport* t = side[i].t.get();
                    lk.unlock();  // the transport's callbacks take mu
                    if (t) t->handlePacket(p);
                    lk.lock();
                    moved = true;
                }
            }
            if (!moved) cv.wait_for(lk, 50ms);
        }
    }

    template <class F>
    bool waitFor(F done, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, done);
    }

    Side side[2];
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool dropAll = false;
    std::thread pumpThread;
};

TEST_F(SctpPair, MessagesKeepStreamPpidAndOrder) {
    const std::uint32_t kText = 51, kBinary = 53;
    for (int i = 0; i < 50; ++i) {
        std::string s = "message " + std::to_string(i);
        ASSERT_TRUE(side[0].t->send(2, kText, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, {}).ok());
    }
    Bytes bin{0, 1, 2, 255};
    ASSERT_TRUE(side[1].t->send(3, kBinary, bin, {}).ok());
    ASSERT_TRUE(waitFor([&] { return side[1].messages.size() == 50 && side[0].messages.size() == 1; }));
    std::lock_guard lk(mu);
    for (int i = 0; i < 50; ++i) {
        const auto& m = side[1].messages[i];
        EXPECT_EQ(m.stream, 2);
        EXPECT_EQ(m.ppid, kText);
        EXPECT_EQ(std::string(m.data.begin(), m.data.end()), "message " + std::to_string(i));
    }
    EXPECT_EQ(side[0].messages[0].stream, 3);
    EXPECT_EQ(side[0].messages[0].ppid, kBinary);
    EXPECT_EQ(side[0].messages[0].data, bin);
}

TEST_F(SctpPair, MaximumSizeMessageArrivesWholeAndLargerIsRefused) {
    Bytes max(65536);
    for (std::size_t i = 0; i < max.size(); ++i) max[i] = std::uint8_t(i * 31);
    ASSERT_TRUE(side[0].t->send(0, 53, max, {}).ok());
    ASSERT_TRUE(waitFor([&] { return side[1].messages.size() == 1; }));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(side[1].messages[0].data, max);
    }
    Bytes tooBig(65537);
    EXPECT_FALSE(side[0].t->send(0, 53, tooBig, {}).ok());
}

TEST_F(SctpPair, PartiallyReliableUnorderedMessagesArrive) {
    SctpReliability unreliable{false, std::uint16_t(0), std::nullopt};
    SctpReliability timed{false, std::nullopt, std::uint16_t(500)};
    Bytes a{1}, b{2};
    ASSERT_TRUE(side[1].t->send(4, 53, a, unreliable).ok());
    ASSERT_TRUE(side[1].t->send(6, 53, b, timed).ok());
    ASSERT_TRUE(waitFor([&] { return side[0].messages.size() == 2; }));
}

TEST_F(SctpPair, StreamResetIsReportedToThePeer) {
    Bytes a{1};
    ASSERT_TRUE(side[0].t->send(8, 53, a, {}).ok());
    ASSERT_TRUE(waitFor([&] { return side[1].messages.size() == 1; }));
    ASSERT_TRUE(side[0].t->resetStream(8).ok());
    ASSERT_TRUE(waitFor([&] { return !side[1].resets.empty(); }));
    std::lock_guard lk(mu);
    EXPECT_EQ(side[1].resets[0], 8);
}

TEST_F(SctpPair, CloseAbortsThePeerAndSilencesCallbacks) {
    side[0].t->close();
    ASSERT_TRUE(waitFor([&] { return !side[1].closed.empty(); })) << "peer never saw the abort";
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(side[0].closed.empty()) << "closing side reported its own close";
    }
    Bytes a{1};
    EXPECT_FALSE(side[0].t->send(0, 53, a, {}).ok());
    EXPECT_FALSE(side[1].t->send(0, 53, a, {}).ok());
    side[0].t->close();  // safe twice
}

}  // namespace
}  // namespace corvantis::rtc
