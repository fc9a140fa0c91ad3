#include "video/video_pacer.hpp"

namespace corvantis::video {

using namespace std::chrono_literals;

namespace {

// Packets further apart than this belong to a new burst.
constexpr auto kBurstGap = 4ms;

class steadyClock final : public pacerClock {
public:
    Clock::time_point now() override { return Clock::now(); }
    Status sleep(const Ctx& ctx, Clock::duration d) override {
        if (ctx->waitFor(d)) return *ctx->err();
        return {};
    }
};

}  // namespace

pacerSettings pacerSettingsFor(std::string_view hostLink) {
    if (hostLink == "wired") return {120, 32, 500us};
    return {16, 10, 1ms};
}

pacerClock& steadyPacerClock() {
    static steadyClock clock;
    return clock;
}

Status burstPacer::pace(const Ctx& ctx, bool endOfFrame) {
    auto now = clock_->now();
    if (!ticked_ || now - lastTick_ >= kBurstGap) {
        ticked_ = true;
        burstPkts_ = 0;
        lastTick_ = now;
    }
    const int n = ++burstPkts_;
    if (n > s_.freeBurst && (n - s_.freeBurst) % s_.chunkSize == 0) {
        auto wait = s_.interval - (now - lastTick_);
        if (wait <= Clock::duration::zero()) {
            lastTick_ = now;
        } else {
            if (auto st = clock_->sleep(ctx, wait); !st) return st;
            lastTick_ = clock_->now();
        }
    }
    if (endOfFrame) burstPkts_ = 0;
    return {};
}

}  // namespace corvantis::video
