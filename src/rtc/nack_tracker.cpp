#include "rtc/detail/nack_tracker.hpp"

#include <algorithm>

namespace corvantis::rtc {

NackTracker::NackTracker(NackPolicy policy) : policy_(policy) {}

void NackTracker::giveUpAll() {
    counters_.givenUp += missing_.size();
    missing_.clear();
}

NackTracker::Arrival NackTracker::onPacket(std::uint16_t sequence, Clock::time_point now) {
    if (!started_) {
        started_ = true;
        highest_ = sequence;
        return Arrival::First;
    }
    // Unwrapped against the newest number: the nearer of the two readings of a 16-bit difference.
    const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - static_cast<std::uint16_t>(highest_)));
    const std::int64_t number = highest_ + delta;
    if (delta > policy_.maxJump || delta < -static_cast<int>(policy_.maxJump)) {
        giveUpAll();
        highest_ = number;
        return Arrival::Jump;
    }
    if (delta <= 0) {
        auto it = std::lower_bound(missing_.begin(), missing_.end(), number,
                                   [](const Missing& m, std::int64_t n) { return m.number < n; });
        if (it == missing_.end() || it->number != number) return Arrival::Old;
        const bool asked = it->asked > 0;
        missing_.erase(it);
        if (!asked) return Arrival::Reordered;
        ++counters_.recovered;
        return Arrival::Recovered;
    }
    // A gap wider than the limit: its oldest part is given up at once, without being listed.
    const std::int64_t from = std::max<std::int64_t>(highest_ + 1, number - static_cast<std::int64_t>(policy_.maxMissing));
    counters_.givenUp += static_cast<std::uint64_t>(from - (highest_ + 1));
    for (std::int64_t n = from; n < number; ++n) missing_.push_back(Missing{n, now, {}, 0});
    highest_ = number;
    while (missing_.size() > policy_.maxMissing) {
        missing_.pop_front();
        ++counters_.givenUp;
    }
    return delta == 1 ? Arrival::InOrder : Arrival::Gap;
}

NackTracker::Clock::duration NackTracker::interval(std::optional<std::chrono::milliseconds> rtt) const {
    return std::max<Clock::duration>(policy_.minInterval, rtt.value_or(policy_.defaultRtt));
}

NackTracker::Clock::time_point NackTracker::deadline(const Missing& m, Clock::duration iv) const {
    const auto next = m.asked == 0 ? m.seen + policy_.reorderWait : m.lastAsked + iv;
    return std::min(next, m.seen + policy_.maxAge);
}

std::vector<std::uint16_t> NackTracker::due(Clock::time_point now, std::optional<std::chrono::milliseconds> rtt) {
    const auto iv = interval(rtt);
    std::vector<std::uint16_t> out;
    for (auto it = missing_.begin(); it != missing_.end();) {
        Missing& m = *it;
        const bool tooOld = now >= m.seen + policy_.maxAge;
        const bool spent = m.asked >= policy_.maxRequests && now >= m.lastAsked + iv;
        if (tooOld || spent) {
            it = missing_.erase(it);
            ++counters_.givenUp;
            continue;
        }
        if (now >= deadline(m, iv)) {
            if (m.asked == 0) ++counters_.requested;
            ++m.asked;
            m.lastAsked = now;
            ++counters_.requests;
            out.push_back(static_cast<std::uint16_t>(m.number));
        }
        ++it;
    }
    return out;
}

std::optional<NackTracker::Clock::time_point> NackTracker::nextDue(std::optional<std::chrono::milliseconds> rtt) const {
    const auto iv = interval(rtt);
    std::optional<Clock::time_point> first;
    for (const auto& m : missing_) {
        const auto d = deadline(m, iv);
        if (!first || d < *first) first = d;
    }
    return first;
}

}  // namespace corvantis::rtc
