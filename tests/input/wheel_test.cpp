#include <gtest/gtest.h>

#include "input/wheel.hpp"

using namespace corvantis::input;

TEST(WheelStep, CssPixelsBecomeUnitsWithTheRestCarried) {
    WheelRemainder rem;
    // 100 pixels down is one notch towards the user.
    EXPECT_EQ(wheelStep(0, 100, rem), (WheelUnits{-120, 0}));
    EXPECT_EQ(wheelStep(0, -100, rem), (WheelUnits{120, 0}));
    EXPECT_EQ(wheelStep(100, 0, rem), (WheelUnits{0, 120}));
    EXPECT_DOUBLE_EQ(rem.x, 0);
    EXPECT_DOUBLE_EQ(rem.y, 0);

    // 50 pixels twice: -60 each time.
    EXPECT_EQ(wheelStep(0, 50, rem), (WheelUnits{-60, 0}));
    EXPECT_EQ(wheelStep(0, 50, rem), (WheelUnits{-60, 0}));

    // Half a pixel: nothing, then -1 with -0.2 left.
    EXPECT_EQ(wheelStep(0, 0.5, rem), (WheelUnits{0, 0}));
    EXPECT_NEAR(rem.y, -0.6, 1e-12);
    EXPECT_EQ(wheelStep(0, 0.5, rem), (WheelUnits{-1, 0}));
    EXPECT_NEAR(rem.y, -0.2, 1e-12);

    // Each axis keeps its own rest; opposite directions cancel the carried part.
    WheelRemainder r2;
    EXPECT_EQ(wheelStep(0.5, -0.5, r2), (WheelUnits{0, 0}));
    EXPECT_NEAR(r2.x, 0.6, 1e-12);
    EXPECT_NEAR(r2.y, 0.6, 1e-12);
    EXPECT_EQ(wheelStep(-0.5, 0.5, r2), (WheelUnits{0, 0}));
    EXPECT_NEAR(r2.x, 0, 1e-12);
    EXPECT_NEAR(r2.y, 0, 1e-12);

    WheelRemainder r3;
    EXPECT_EQ(wheelStep(10000, -10000, r3), (WheelUnits{12000, 12000}));
}

TEST(NotchCounter, UnitsAddUpToWholeNotches) {
    NotchCounter c;
    EXPECT_EQ(c.take(40), 0);
    EXPECT_EQ(c.take(40), 0);
    EXPECT_EQ(c.take(40), 1);
    EXPECT_EQ(c.remainder(), 0);

    EXPECT_EQ(c.take(-130), -1);
    EXPECT_EQ(c.remainder(), -10);
    EXPECT_EQ(c.take(250), 2);   // -10 + 250 = 240
    EXPECT_EQ(c.remainder(), 0);

    EXPECT_EQ(c.take(100), 0);
    EXPECT_EQ(c.take(-50), 0);   // direction changed: the rest shrinks, no notch
    EXPECT_EQ(c.remainder(), 50);
    c.reset();
    EXPECT_EQ(c.take(119), 0);
    EXPECT_EQ(c.take(-1), 0);
    EXPECT_EQ(c.remainder(), 118);
    EXPECT_EQ(c.take(12000), 100);
    EXPECT_EQ(c.remainder(), 118);
}
