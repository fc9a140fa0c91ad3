#include <cmath>

#include <gtest/gtest.h>

#include "input/records.hpp"

using namespace corvantis::input;
using namespace corvantis::input::win;

TEST(WindowsRecords, AbsoluteCoordinateRounding) {
    const std::pair<double, std::int32_t> cases[] = {
        {0.0, 0},
        {1.0, 65535},
        {0.5, 32768},            // 32767.5: halves go away from zero
        {0.25, 16384},           // 16383.75
        {0.75, 49151},           // 49151.25
        {1.0 - 1e-9, 65535},     // just inside the right edge
        {1e-9, 0},               // just inside the left edge
        {1.0 / 65535, 1},        // one step in
        {0.4 / 65535, 0},
        {64.0 / 65535, 64},
    };
    for (const auto& [f, want] : cases) EXPECT_EQ(absoluteCoordinate(f), want) << f;
}

TEST(WindowsRecords, ButtonFlags) {
    EXPECT_EQ(buttonFlag(0, true), 0x0002u);
    EXPECT_EQ(buttonFlag(0, false), 0x0004u);
    EXPECT_EQ(buttonFlag(1, true), 0x0020u);
    EXPECT_EQ(buttonFlag(1, false), 0x0040u);
    EXPECT_EQ(buttonFlag(2, true), 0x0008u);
    EXPECT_EQ(buttonFlag(2, false), 0x0010u);
}

TEST(WindowsRecords, ButtonAtPositionIsANonCoalescedMoveThenTheButton) {
    // Middle button down at the centre.
    const auto recs = buttonRecords(1, true, Point{0.5, 0.5});
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, RecordType::mouse);
    EXPECT_EQ(recs[0].flags, 0xA001u);
    EXPECT_EQ(recs[0].dx, 32768);
    EXPECT_EQ(recs[0].dy, 32768);
    EXPECT_EQ(recs[1].flags, 0x0020u);
    EXPECT_EQ(recs[1].dx, 0);

    // Releasing a held button sends the up flag alone.
    const auto up = buttonRecords(0, false, std::nullopt);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].flags, 0x0004u);

    const Record plain = absoluteMove(Point{0, 1}, false);
    EXPECT_EQ(plain.flags, 0x8001u);
    EXPECT_EQ(plain.dx, 0);
    EXPECT_EQ(plain.dy, 65535);
}

TEST(WindowsRecords, WheelRecordsVerticalFirst) {
    EXPECT_TRUE(wheelRecords({0, 0}).empty());

    const auto v = wheelRecords({-120, 0});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].flags, 0x0800u);
    EXPECT_EQ(v[0].mouseData, -120);

    const auto both = wheelRecords({60, -7});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].flags, 0x0800u);
    EXPECT_EQ(both[0].mouseData, 60);
    EXPECT_EQ(both[1].flags, 0x1000u);
    EXPECT_EQ(both[1].mouseData, -7);

    const auto h = wheelRecords({0, 1});
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].flags, 0x1000u);
}

TEST(WindowsRecords, KeyRecords) {
    struct Case {
        const char* code;
        bool down;
        std::uint16_t vk, scan;
        std::uint32_t flags;
    } cases[] = {
        {"KeyA", true, 0, 0x1E, 0x0008},
        {"KeyA", false, 0, 0x1E, 0x000A},
        {"F24", true, 0, 0x76, 0x0008},
        {"ArrowUp", true, 0, 0x48, 0x0009},       // extended: low byte only, plus the E0 flag
        {"ArrowUp", false, 0, 0x48, 0x000B},
        {"NumpadEnter", true, 0, 0x1C, 0x0009},   // same low byte as Enter, told apart by E0
        {"Enter", true, 0, 0x1C, 0x0008},
        {"MetaLeft", false, 0, 0x5B, 0x000B},
        {"NumLock", true, 144, 0, 0x0000},
        {"PrintScreen", false, 44, 0, 0x0002},
        {"Pause", true, 19, 0, 0x0000},
    };
    for (const auto& c : cases) {
        const Key* k = lookupKey(c.code);
        ASSERT_NE(k, nullptr) << c.code;
        const Record r = keyRecord(*k, c.down);
        EXPECT_EQ(r.type, RecordType::keyboard) << c.code;
        EXPECT_EQ(r.vk, c.vk) << c.code;
        EXPECT_EQ(r.scan, c.scan) << c.code;
        EXPECT_EQ(r.flags, c.flags) << c.code << (c.down ? " down" : " up");
    }
}

TEST(WindowsRecords, EncodeUsesTheX64Layout) {
    Record wheel;
    wheel.mouseData = -120;
    wheel.flags = kMouseWheel;
    std::array<std::uint8_t, kRecordSize> want{};
    want[16] = 0x88; want[17] = 0xFF; want[18] = 0xFF; want[19] = 0xFF;  // -120
    want[21] = 0x08;                                                     // 0x0800
    EXPECT_EQ(encode(wheel), want);

    const Record move = absoluteMove(Point{0.5, 1}, true);
    want = {};
    want[8] = 0x00; want[9] = 0x80;    // dx 32768
    want[12] = 0xFF; want[13] = 0xFF;  // dy 65535
    want[20] = 0x01; want[21] = 0xA0;  // 0xA001
    EXPECT_EQ(encode(move), want);

    const Record key = keyRecord(*lookupKey("Delete"), false);
    want = {};
    want[0] = 1;                       // keyboard
    want[10] = 0x53;                   // wScan
    want[12] = 0x0B;                   // extended | up | scan code
    EXPECT_EQ(encode(key), want);

    const Record vk = keyRecord(*lookupKey("NumLock"), true);
    want = {};
    want[0] = 1;
    want[8] = 144;                     // wVk
    EXPECT_EQ(encode(vk), want);
}
