// The ICE-lite agent of one peer connection (RFC 8445 lite, consent freshness of RFC 7675 as the
// browser drives it). We never send checks: the browser (always the controlling, full agent)
// checks us, and each verified binding request is answered and counts as consent. Its absence is
// how we notice a dead peer: no check for `disconnectedTimeout` → disconnected; none for another
// `failedTimeout` → failed (terminal). A check after disconnected brings the agent back.
//
// Pure logic: time is passed in, datagrams go out as return values. Not thread-safe; the peer
// connection calls it from its network thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/codec.hpp"
#include "base/net.hpp"

namespace corvantis::rtc {

class IceAgent {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    enum class State { New, Connected, Disconnected, Failed, Closed };

    struct Config {
        std::chrono::milliseconds disconnectedTimeout{8000};
        std::chrono::milliseconds failedTimeout{8000};
        std::chrono::milliseconds keepAliveInterval{2000};
        // Remote addresses a check may come from (the candidate filter); empty accepts any.
        std::function<bool(const net::Endpoint&)> acceptRemote;
    };

    struct Result {
        Bytes reply;            // to send back to the source; empty when the datagram is dropped
        bool verified = false;  // a binding request that passed every check (consent)
    };

    // `start` is when the answer went out: a peer that never checks fails after both time-outs.
    IceAgent(std::string localUfrag, std::string localPwd, Config config, TimePoint start);

    void setRemoteCredentials(std::string ufrag, std::string pwd);
    [[nodiscard]] const std::string& localUfrag() const { return localUfrag_; }
    [[nodiscard]] const std::string& localPwd() const { return localPwd_; }

    // A STUN datagram from `from`. Requests with a bad FINGERPRINT, from a filtered address or for
    // another agent's ufrag are dropped; a bad MESSAGE-INTEGRITY or unknown remote ufrag is
    // answered 401; a good one is answered with XOR-MAPPED-ADDRESS and refreshes consent.
    Result handleStun(std::span<const std::uint8_t> datagram, const net::Endpoint& from, TimePoint now);

    // Runs the consent clock. Returns a keep-alive (a binding indication) when one is due.
    std::optional<Bytes> tick(TimePoint now);

    // Where media goes: the address of the last nominated check (USE-CANDIDATE), or of the first
    // verified check before any nomination.
    [[nodiscard]] const std::optional<net::Endpoint>& selected() const { return selected_; }
    [[nodiscard]] State state() const { return state_; }
    [[nodiscard]] std::optional<TimePoint> lastConsent() const { return lastConsent_; }
    void close() { state_ = State::Closed; }

private:
    std::string localUfrag_, localPwd_;
    std::string remoteUfrag_, remotePwd_;
    Config config_;
    TimePoint start_;
    State state_ = State::New;
    std::optional<net::Endpoint> selected_;
    bool nominated_ = false;
    std::optional<TimePoint> lastConsent_;
    std::optional<TimePoint> lastKeepAlive_;
};

}  // namespace corvantis::rtc
