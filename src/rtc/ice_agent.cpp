#include "rtc/detail/ice_agent.hpp"

#include "rtc/stun.hpp"

namespace corvantis::rtc {

IceAgent::IceAgent(std::string localUfrag, std::string localPwd, Config config, TimePoint start)
    : localUfrag_(std::move(localUfrag)), localPwd_(std::move(localPwd)), config_(std::move(config)), start_(start) {}

void IceAgent::setRemoteCredentials(std::string ufrag, std::string pwd) {
    remoteUfrag_ = std::move(ufrag);
    remotePwd_ = std::move(pwd);
}

IceAgent::Result IceAgent::handleStun(std::span<const std::uint8_t> datagram, const net::Endpoint& from,
                                      TimePoint now) {
    Result out;
    if (state_ == State::Closed || state_ == State::Failed) return out;
    auto msg = stun::parse(datagram);
    if (!msg) return out;
    // Only binding requests concern a lite agent; indications (the browser's keep-alives) and
    // responses need no answer.
    if (msg->cls != stun::Class::Request || msg->method != stun::kBinding) return out;
    // RFC 8445 7.3: without a valid FINGERPRINT the datagram may not be STUN at all.
    if (!stun::verifyFingerprint(*msg)) return out;
    if (config_.acceptRemote && !config_.acceptRemote(from)) return out;

    auto username = msg->username();
    auto parts = username ? stun::splitUsername(*username) : std::nullopt;
    if (!parts || parts->first != localUfrag_) return out;  // not for us (the mux routes by ufrag)
    // The integrity key is our password: a request that fails it is answered 401 without
    // MESSAGE-INTEGRITY, since the sender's credentials are not known to be good.
    if (!msg->has(stun::AttributeType::MessageIntegrity) || !stun::verifyIntegrity(*msg, localPwd_)) {
        out.reply = stun::bindingError(*msg, 401, "Unauthorized", "");
        return out;
    }
    if (!remoteUfrag_.empty() && parts->second != remoteUfrag_) {
        out.reply = stun::bindingError(*msg, 401, "Unauthorized", "");
        return out;
    }

    out.reply = stun::bindingSuccess(*msg, stun::Address::ipv4(from.address, from.port), localPwd_);
    out.verified = true;
    lastConsent_ = now;
    if (msg->useCandidate()) {
        selected_ = from;
        nominated_ = true;
    } else if (!selected_) {
        selected_ = from;
    }
    if (state_ == State::New || state_ == State::Disconnected) state_ = State::Connected;
    return out;
}

std::optional<Bytes> IceAgent::tick(TimePoint now) {
    if (state_ == State::Closed || state_ == State::Failed) return std::nullopt;
    const auto since = now - lastConsent_.value_or(start_);
    if (state_ == State::New) {
        // Nobody ever checked: give up after both time-outs.
        if (since >= config_.disconnectedTimeout + config_.failedTimeout) state_ = State::Failed;
        return std::nullopt;
    }
    if (since >= config_.disconnectedTimeout + config_.failedTimeout) {
        state_ = State::Failed;
        return std::nullopt;
    }
    if (since >= config_.disconnectedTimeout) state_ = State::Disconnected;

    if (!selected_ || (lastKeepAlive_ && now - *lastKeepAlive_ < config_.keepAliveInterval)) return std::nullopt;
    lastKeepAlive_ = now;
    // RFC 8445 11: keep-alives are binding indications; they carry no credentials.
    stun::TransactionId id{};
    auto rnd = randomBytes(id.size());
    if (rnd) std::copy(rnd->begin(), rnd->end(), id.begin());
    return stun::Builder(stun::Class::Indication, stun::kBinding, id).finish("", true);
}

}  // namespace corvantis::rtc
