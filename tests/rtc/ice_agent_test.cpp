#include "rtc/detail/ice_agent.hpp"

#include <gtest/gtest.h>

#include "rtc/stun.hpp"

namespace corvantis::rtc {
namespace {

using namespace std::chrono_literals;
using TP = IceAgent::TimePoint;

const net::Endpoint kBrowser{{10, 77, 0, 12}, 50000};
const net::Endpoint kBrowserOther{{10, 77, 0, 12}, 50002};

struct CheckOptions {
    std::string username = "host:view";
    std::string password = "hostpasswordhostpassword";
    bool useCandidate = false;
    bool fingerprint = true;
    stun::Class cls = stun::Class::Request;
};

Bytes check(const CheckOptions& o = {}) {
    stun::TransactionId id{};
    id[0] = 7;
    stun::Builder b(o.cls, stun::kBinding, id);
    b.username(o.username).priority(1845501695).iceControlling(42);
    if (o.useCandidate) b.useCandidate();
    return b.finish(o.password, o.fingerprint);
}

class IceAgentTest : public ::testing::Test {
protected:
    TP t0 = TP(std::chrono::hours(1));
    IceAgent::Config config() {
        IceAgent::Config c;
        c.acceptRemote = [](const net::Endpoint& e) { return e.address[0] == 10; };
        return c;
    }
    IceAgent agent{"host", "hostpasswordhostpassword", config(), t0};
    void SetUp() override { agent.setRemoteCredentials("view", "viewpassword"); }
};

TEST_F(IceAgentTest, VerifiedCheckIsAnsweredWithTheSourceAddress) {
    auto r = agent.handleStun(check(), kBrowser, t0 + 10ms);
    ASSERT_TRUE(r.verified);
    auto reply = stun::parse(r.reply);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->cls, stun::Class::Success);
    EXPECT_EQ(reply->transactionId[0], 7);
    auto mapped = reply->xorMappedAddress();
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, stun::Address::ipv4(kBrowser.address, kBrowser.port));
    // The browser verifies our answer with our password.
    EXPECT_TRUE(stun::verifyIntegrity(*reply, "hostpasswordhostpassword").ok());
    EXPECT_TRUE(stun::verifyFingerprint(*reply).ok());
    EXPECT_EQ(agent.state(), IceAgent::State::Connected);
    ASSERT_TRUE(agent.selected());
    EXPECT_EQ(*agent.selected(), kBrowser);
}

struct BadCheck {
    const char* name;
    CheckOptions options;
    net::Endpoint from;
    bool answered401;  // otherwise silently dropped
};

TEST_F(IceAgentTest, RejectedChecksGrantNoConsent) {
    const BadCheck cases[] = {
        {"wrong password", {.password = "not-the-password-at-all"}, kBrowser, true},
        {"other remote ufrag", {.username = "host:intruder"}, kBrowser, true},
        {"no integrity", {.password = ""}, kBrowser, true},
        {"another agent's ufrag", {.username = "other:view"}, kBrowser, false},
        {"username without colon", {.username = "hostview"}, kBrowser, false},
        {"no fingerprint", {.fingerprint = false}, kBrowser, false},
        {"filtered source address", {}, net::Endpoint{{192, 0, 2, 1}, 9}, false},
        {"indication, not a request", {.cls = stun::Class::Indication}, kBrowser, false},
    };
    for (const auto& c : cases) {
        auto r = agent.handleStun(check(c.options), c.from, t0);
        EXPECT_FALSE(r.verified) << c.name;
        if (c.answered401) {
            auto reply = stun::parse(r.reply);
            ASSERT_TRUE(reply.ok()) << c.name;
            EXPECT_EQ(reply->cls, stun::Class::Error) << c.name;
            ASSERT_TRUE(reply->errorCode()) << c.name;
            EXPECT_EQ(reply->errorCode()->code, 401) << c.name;
            EXPECT_FALSE(reply->has(stun::AttributeType::MessageIntegrity)) << c.name;
        } else {
            EXPECT_TRUE(r.reply.empty()) << c.name;
        }
    }
    EXPECT_EQ(agent.state(), IceAgent::State::New);
    EXPECT_FALSE(agent.selected());

    // Not even a parsable datagram.
    Bytes junk{0, 1, 0, 0, 1, 2};
    EXPECT_FALSE(agent.handleStun(junk, kBrowser, t0).verified);
}

TEST_F(IceAgentTest, ConsentTimeline) {
    // First check at 1 s, then the browser goes silent.
    ASSERT_TRUE(agent.handleStun(check(), kBrowser, t0 + 1s).verified);
    agent.tick(t0 + 1s + 7999ms);
    EXPECT_EQ(agent.state(), IceAgent::State::Connected);
    agent.tick(t0 + 1s + 8s);
    EXPECT_EQ(agent.state(), IceAgent::State::Disconnected);
    // Checks resume: connected again, and the clock starts over.
    ASSERT_TRUE(agent.handleStun(check(), kBrowser, t0 + 12s).verified);
    EXPECT_EQ(agent.state(), IceAgent::State::Connected);
    agent.tick(t0 + 19s);
    EXPECT_EQ(agent.state(), IceAgent::State::Connected);
    agent.tick(t0 + 20s);
    EXPECT_EQ(agent.state(), IceAgent::State::Disconnected);
    agent.tick(t0 + 12s + 16s - 1ms);
    EXPECT_EQ(agent.state(), IceAgent::State::Disconnected);
    agent.tick(t0 + 12s + 16s);
    EXPECT_EQ(agent.state(), IceAgent::State::Failed);
    // Failed is final.
    EXPECT_FALSE(agent.handleStun(check(), kBrowser, t0 + 29s).verified);
    EXPECT_EQ(agent.state(), IceAgent::State::Failed);
}

TEST_F(IceAgentTest, PeerThatNeverChecksFails) {
    agent.tick(t0 + 15s);
    EXPECT_EQ(agent.state(), IceAgent::State::New);
    agent.tick(t0 + 16s);
    EXPECT_EQ(agent.state(), IceAgent::State::Failed);
}

TEST_F(IceAgentTest, KeepAliveIsABindingIndicationEveryInterval) {
    EXPECT_FALSE(agent.tick(t0 + 1s)) << "no keep-alive before a peer is known";
    ASSERT_TRUE(agent.handleStun(check(), kBrowser, t0 + 1s).verified);
    auto ka = agent.tick(t0 + 1s);
    ASSERT_TRUE(ka);
    auto msg = stun::parse(*ka);
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(msg->cls, stun::Class::Indication);
    EXPECT_TRUE(stun::verifyFingerprint(*msg).ok());
    EXPECT_FALSE(agent.tick(t0 + 2999ms));
    EXPECT_TRUE(agent.tick(t0 + 3s));
}

TEST_F(IceAgentTest, NominationSelectsTheAddress) {
    ASSERT_TRUE(agent.handleStun(check(), kBrowser, t0).verified);
    EXPECT_EQ(*agent.selected(), kBrowser);
    // An unnominated check from elsewhere does not move media.
    ASSERT_TRUE(agent.handleStun(check(), kBrowserOther, t0).verified);
    EXPECT_EQ(*agent.selected(), kBrowser);
    ASSERT_TRUE(agent.handleStun(check({.useCandidate = true}), kBrowserOther, t0).verified);
    EXPECT_EQ(*agent.selected(), kBrowserOther);
}

}  // namespace
}  // namespace corvantis::rtc
