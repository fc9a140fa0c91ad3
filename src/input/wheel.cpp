#include "input/wheel.hpp"

#include <cmath>

namespace corvantis::input {

WheelUnits wheelStep(double deltaX, double deltaY, WheelRemainder& rem) {
    WheelUnits out;
    // The page's positive deltaY scrolls down, which on a wheel is a turn towards the user.
    const double v = deltaY * -1.2 + rem.y;
    const double n = std::trunc(v);
    rem.y = v - n;
    out.vertical = static_cast<int>(n);

    const double h = deltaX * 1.2 + rem.x;
    const double m = std::trunc(h);
    rem.x = h - m;
    out.horizontal = static_cast<int>(m);
    return out;
}

int NotchCounter::take(int units) {
    units_ += units;
    const int notches = units_ / kWheelDelta;  // truncates towards zero
    units_ -= notches * kWheelDelta;
    return notches;
}

}  // namespace corvantis::input
