// Spreads the packets of a large frame (a key frame is hundreds of packets) over time so that a
// burst does not overrun the viewer's network path or the receiver's socket buffer. The first
// packets of a frame leave at once; after that each further group waits for a minimum interval.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::video {

struct pacerSettings {
    int freeBurst = 0;                       // packets of a burst that leave without pacing
    int chunkSize = 1;                       // then a pause point every this many packets
    std::chrono::nanoseconds interval{0};    // minimum time from the last tick to a pause point
};

// Wired links take large bursts; every other link kind (Wi-Fi above all) gets small ones.
pacerSettings pacerSettingsFor(std::string_view hostLink);

// Where the pacer reads the time and sleeps. The real one waits on the capture context; tests put
// a fake clock here so that no test sleeps.
class pacerClock {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~pacerClock() = default;
    virtual Clock::time_point now() = 0;
    // Sleeps for `d`, or returns the context's error as soon as the context ends.
    virtual Status sleep(const Ctx& ctx, Clock::duration d) = 0;
};

// The steady clock; sleeping waits on the context itself, so a cancelled capture stops pacing at
// once and no separate timer has to be stopped.
pacerClock& steadyPacerClock();

// One per session; only the capture task calls it.
class burstPacer {
public:
    using Clock = pacerClock::Clock;

    explicit burstPacer(pacerSettings s, pacerClock& clock = steadyPacerClock()) : s_(s), clock_(&clock) {}

    // Called before each packet is written; `endOfFrame` is the packet's marker bit. Returns the
    // context's error when a pause was cut short by the context ending.
    Status pace(const Ctx& ctx, bool endOfFrame);

    [[nodiscard]] const pacerSettings& settings() const { return s_; }
    [[nodiscard]] int burstPkts() const { return burstPkts_; }

private:
    pacerSettings s_;
    pacerClock* clock_;
    int burstPkts_ = 0;
    bool ticked_ = false;
    Clock::time_point lastTick_{};
};

}  // namespace corvantis::video
