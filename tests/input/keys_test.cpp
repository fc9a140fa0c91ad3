#include <set>

#include <gtest/gtest.h>

#include "input/keys.hpp"

using namespace corvantis::input;

TEST(KeyTable, HasTheScanCodeAndVirtualKeySets) {
    EXPECT_EQ(scanCodeKeys().size(), 116u);
    EXPECT_EQ(virtualKeys().size(), 3u);

    std::set<std::string_view> codes;
    std::set<std::uint16_t> scans, evdevs;
    for (const Key& k : scanCodeKeys()) {
        EXPECT_TRUE(codes.insert(k.code).second) << "duplicate code " << k.code;
        EXPECT_TRUE(scans.insert(k.scan).second) << "duplicate scan code for " << k.code;
        EXPECT_NE(k.scan, 0) << k.code;
        EXPECT_EQ(k.vk, 0) << k.code;
        // Extended keys are exactly the E0-prefixed ones.
        EXPECT_EQ(isExtended(k), (k.scan & 0xFF00) == 0xE000) << k.code;
        EXPECT_TRUE(evdevs.insert(k.evdev).second) << "duplicate evdev code for " << k.code;
        EXPECT_LE(k.evdev + 8, 255) << "no X keycode for " << k.code;
    }
    for (const Key& k : virtualKeys()) {
        EXPECT_TRUE(codes.insert(k.code).second) << k.code;
        EXPECT_EQ(k.scan, 0) << k.code;
        EXPECT_TRUE(evdevs.insert(k.evdev).second) << k.code;
    }
}

struct KeyCase {
    const char* code;
    std::uint16_t scan, vk, evdev;
    bool extended;
};

TEST(KeyTable, Lookup) {
    const KeyCase cases[] = {
        {"Escape", 0x01, 0, 1, false},      {"Digit1", 0x02, 0, 2, false},
        {"Digit9", 0x0A, 0, 10, false},     {"Digit0", 0x0B, 0, 11, false},
        {"Tab", 0x0F, 0, 15, false},        {"KeyQ", 0x10, 0, 16, false},
        {"KeyP", 0x19, 0, 25, false},       {"ControlLeft", 0x1D, 0, 29, false},
        {"KeyA", 0x1E, 0, 30, false},       {"KeyL", 0x26, 0, 38, false},
        {"Backquote", 0x29, 0, 41, false},  {"ShiftLeft", 0x2A, 0, 42, false},
        {"KeyZ", 0x2C, 0, 44, false},       {"KeyM", 0x32, 0, 50, false},
        {"NumpadMultiply", 0x37, 0, 55, false}, {"CapsLock", 0x3A, 0, 58, false},
        {"F1", 0x3B, 0, 59, false},         {"F10", 0x44, 0, 68, false},
        {"ScrollLock", 0x46, 0, 70, false}, {"NumpadDecimal", 0x53, 0, 83, false},
        {"IntlBackslash", 0x56, 0, 86, false}, {"F12", 0x58, 0, 88, false},
        {"F13", 0x64, 0, 183, false},       {"F23", 0x6E, 0, 193, false},
        {"F24", 0x76, 0, 194, false},       {"IntlRo", 0x73, 0, 89, false},
        {"IntlYen", 0x7D, 0, 124, false},   {"NumpadEnter", 0xE01C, 0, 96, true},
        {"ControlRight", 0xE01D, 0, 97, true}, {"NumpadDivide", 0xE035, 0, 98, true},
        {"AltRight", 0xE038, 0, 100, true}, {"Home", 0xE047, 0, 102, true},
        {"ArrowUp", 0xE048, 0, 103, true},  {"ArrowLeft", 0xE04B, 0, 105, true},
        {"End", 0xE04F, 0, 107, true},      {"Delete", 0xE053, 0, 111, true},
        {"MetaLeft", 0xE05B, 0, 125, true}, {"ContextMenu", 0xE05D, 0, 127, true},
        {"NumLock", 0, 144, 69, false},     {"PrintScreen", 0, 44, 99, false},
        {"Pause", 0, 19, 119, false},
    };
    for (const auto& c : cases) {
        const Key* k = lookupKey(c.code);
        ASSERT_NE(k, nullptr) << c.code;
        EXPECT_EQ(k->code, c.code);
        EXPECT_EQ(k->scan, c.scan) << c.code;
        EXPECT_EQ(k->vk, c.vk) << c.code;
        EXPECT_EQ(k->evdev, c.evdev) << c.code;
        EXPECT_EQ(isExtended(*k), c.extended) << c.code;
    }
    for (const char* missing : {"", "keya", "KEYA", "AudioVolumeUp", "MediaPlayPause", "Fn", "F25",
                                "KeyA ", "Numpad"}) {
        EXPECT_EQ(lookupKey(missing), nullptr) << missing;
    }
}
