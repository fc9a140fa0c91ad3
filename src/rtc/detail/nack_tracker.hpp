// The receive side of generic NACK (RFC 4585 6.2.1) for one incoming RTP stream: which sequence
// numbers are missing, when each is asked for (again), and when asking stops. Pure rules with the
// time passed in; the caller sends the requests and knows the round-trip time. Not thread-safe:
// one owner (the transport's network thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace corvantis::rtc {

struct NackPolicy {
    // A missing number is first asked for once its gap has been seen this long: a packet that was
    // only overtaken arrives meanwhile and costs no request.
    std::chrono::milliseconds reorderWait{10};
    // The same number is asked for again one round trip later (an answer cannot come sooner), but
    // never sooner than this; without a measured round trip, `defaultRtt` stands in.
    std::chrono::milliseconds minInterval{20};
    std::chrono::milliseconds defaultRtt{100};
    // Asking stops after this many requests (one interval after the last), or when the gap has been
    // known this long: by then a live stream has played past it.
    int maxRequests = 10;
    std::chrono::milliseconds maxAge{1000};
    // At most this many numbers are missing at once; beyond it the oldest are given up.
    std::size_t maxMissing = 128;
    // A jump of more than this, either way, is a new numbering (a restarted sender): what was
    // missing is given up and nothing is asked for the jump itself.
    std::uint16_t maxJump = 1000;
};

class NackTracker {
public:
    using Clock = std::chrono::steady_clock;

    // What one arriving packet was.
    enum class Arrival {
        First,      // the first packet of the stream
        InOrder,    // the next number
        Gap,        // ahead of the next number: the ones between are missing
        Reordered,  // a missing number that arrived before it was asked for
        Recovered,  // a missing number that arrived after it was asked for
        Old,        // behind and not missing: a duplicate, or one already given up
        Jump,       // a new numbering
    };

    struct Counters {
        std::uint64_t requested = 0;  // distinct numbers asked for at least once
        std::uint64_t requests = 0;   // every time a number was asked for, repeats included
        std::uint64_t recovered = 0;  // asked-for numbers that then arrived
        std::uint64_t givenUp = 0;    // missing numbers dropped without arriving
    };

    explicit NackTracker(NackPolicy policy = {});

    Arrival onPacket(std::uint16_t sequence, Clock::time_point now);

    // The numbers to ask for at `now`, oldest first; each counts as asked from here on. Numbers past
    // their limits are given up here.
    std::vector<std::uint16_t> due(Clock::time_point now, std::optional<std::chrono::milliseconds> rtt);

    // When due() has something to do next (a request or a give-up); none while nothing is missing.
    [[nodiscard]] std::optional<Clock::time_point> nextDue(std::optional<std::chrono::milliseconds> rtt) const;

    [[nodiscard]] const Counters& counters() const { return counters_; }
    [[nodiscard]] std::size_t missing() const { return missing_.size(); }
    [[nodiscard]] const NackPolicy& policy() const { return policy_; }

private:
    struct Missing {
        std::int64_t number = 0;  // unwrapped sequence number
        Clock::time_point seen{};
        Clock::time_point lastAsked{};
        int asked = 0;
    };
    [[nodiscard]] Clock::duration interval(std::optional<std::chrono::milliseconds> rtt) const;
    [[nodiscard]] Clock::time_point deadline(const Missing& m, Clock::duration interval) const;
    void giveUpAll();

    NackPolicy policy_;
    bool started_ = false;
    std::int64_t highest_ = 0;      // unwrapped number of the newest packet
    std::deque<Missing> missing_;   // ascending by number
    Counters counters_;
};

}  // namespace corvantis::rtc
