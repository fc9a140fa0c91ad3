// Wheel movement: CSS pixels from the page become wheel units (120 to a notch, the Windows
// WHEEL_DELTA), with the fraction of a unit carried to the next event so that small deltas add up.
#pragma once

namespace corvantis::input {

inline constexpr int kWheelDelta = 120;  // units in one notch

struct WheelRemainder {
    double x = 0, y = 0;  // fractions of a unit not yet sent
};

// Units to send. Vertical: positive turns away from the user (the page's delta up); horizontal:
// positive is to the right.
struct WheelUnits {
    int vertical = 0, horizontal = 0;
    friend bool operator==(const WheelUnits&, const WheelUnits&) = default;
};

// 100 CSS pixels are one notch; each axis is truncated towards zero and its rest kept in `rem`.
// The deltas must already be bounded (|delta| <= 10000).
[[nodiscard]] WheelUnits wheelStep(double deltaX, double deltaY, WheelRemainder& rem);

// For a wheel that only knows whole notches (X buttons 4-7): units add up until they make a notch.
class NotchCounter {
public:
    // Whole notches in the units so far (signed); the rest stays for the next call.
    [[nodiscard]] int take(int units);
    [[nodiscard]] int remainder() const { return units_; }
    void reset() { units_ = 0; }

private:
    int units_ = 0;
};

}  // namespace corvantis::input
