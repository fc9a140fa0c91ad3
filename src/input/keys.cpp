#include "input/keys.hpp"

#include <algorithm>
#include <array>


namespace corvantis::input {
namespace {

// evdev codes: Linux KEY_* values. Up to F12 the set-1 scan code and the evdev code coincide.
constexpr std::array<Key, 116> kScanKeys{{
    {"Escape", 0x01, 0, 1},
    {"Digit1", 0x02, 0, 2}, {"Digit2", 0x03, 0, 3}, {"Digit3", 0x04, 0, 4},
    {"Digit4", 0x05, 0, 5}, {"Digit5", 0x06, 0, 6}, {"Digit6", 0x07, 0, 7},
    {"Digit7", 0x08, 0, 8}, {"Digit8", 0x09, 0, 9}, {"Digit9", 0x0A, 0, 10},
    {"Digit0", 0x0B, 0, 11},
    {"Minus", 0x0C, 0, 12}, {"Equal", 0x0D, 0, 13}, {"Backspace", 0x0E, 0, 14}, {"Tab", 0x0F, 0, 15},
    {"KeyQ", 0x10, 0, 16}, {"KeyW", 0x11, 0, 17}, {"KeyE", 0x12, 0, 18}, {"KeyR", 0x13, 0, 19},
    {"KeyT", 0x14, 0, 20}, {"KeyY", 0x15, 0, 21}, {"KeyU", 0x16, 0, 22}, {"KeyI", 0x17, 0, 23},
    {"KeyO", 0x18, 0, 24}, {"KeyP", 0x19, 0, 25},
    {"BracketLeft", 0x1A, 0, 26}, {"BracketRight", 0x1B, 0, 27}, {"Enter", 0x1C, 0, 28},
    {"ControlLeft", 0x1D, 0, 29},
    {"KeyA", 0x1E, 0, 30}, {"KeyS", 0x1F, 0, 31}, {"KeyD", 0x20, 0, 32}, {"KeyF", 0x21, 0, 33},
    {"KeyG", 0x22, 0, 34}, {"KeyH", 0x23, 0, 35}, {"KeyJ", 0x24, 0, 36}, {"KeyK", 0x25, 0, 37},
    {"KeyL", 0x26, 0, 38},
    {"Semicolon", 0x27, 0, 39}, {"Quote", 0x28, 0, 40}, {"Backquote", 0x29, 0, 41},
    {"ShiftLeft", 0x2A, 0, 42}, {"Backslash", 0x2B, 0, 43},
    {"KeyZ", 0x2C, 0, 44}, {"KeyX", 0x2D, 0, 45}, {"KeyC", 0x2E, 0, 46}, {"KeyV", 0x2F, 0, 47},
    {"KeyB", 0x30, 0, 48}, {"KeyN", 0x31, 0, 49}, {"KeyM", 0x32, 0, 50},
    {"Comma", 0x33, 0, 51}, {"Period", 0x34, 0, 52}, {"Slash", 0x35, 0, 53},
    {"ShiftRight", 0x36, 0, 54}, {"NumpadMultiply", 0x37, 0, 55}, {"AltLeft", 0x38, 0, 56},
    {"Space", 0x39, 0, 57}, {"CapsLock", 0x3A, 0, 58},
    {"F1", 0x3B, 0, 59}, {"F2", 0x3C, 0, 60}, {"F3", 0x3D, 0, 61}, {"F4", 0x3E, 0, 62},
    {"F5", 0x3F, 0, 63}, {"F6", 0x40, 0, 64}, {"F7", 0x41, 0, 65}, {"F8", 0x42, 0, 66},
    {"F9", 0x43, 0, 67}, {"F10", 0x44, 0, 68},
    {"ScrollLock", 0x46, 0, 70},
    {"Numpad7", 0x47, 0, 71}, {"Numpad8", 0x48, 0, 72}, {"Numpad9", 0x49, 0, 73},
    {"NumpadSubtract", 0x4A, 0, 74},
    {"Numpad4", 0x4B, 0, 75}, {"Numpad5", 0x4C, 0, 76}, {"Numpad6", 0x4D, 0, 77},
    {"NumpadAdd", 0x4E, 0, 78},
    {"Numpad1", 0x4F, 0, 79}, {"Numpad2", 0x50, 0, 80}, {"Numpad3", 0x51, 0, 81},
    {"Numpad0", 0x52, 0, 82}, {"NumpadDecimal", 0x53, 0, 83},
    {"IntlBackslash", 0x56, 0, 86}, {"F11", 0x57, 0, 87}, {"F12", 0x58, 0, 88},
    {"F13", 0x64, 0, 183}, {"F14", 0x65, 0, 184}, {"F15", 0x66, 0, 185}, {"F16", 0x67, 0, 186},
    {"F17", 0x68, 0, 187}, {"F18", 0x69, 0, 188}, {"F19", 0x6A, 0, 189}, {"F20", 0x6B, 0, 190},
    {"F21", 0x6C, 0, 191}, {"F22", 0x6D, 0, 192}, {"F23", 0x6E, 0, 193},
    {"F24", 0x76, 0, 194}, {"IntlRo", 0x73, 0, 89}, {"IntlYen", 0x7D, 0, 124},
    {"NumpadEnter", 0xE01C, 0, 96}, {"ControlRight", 0xE01D, 0, 97},
    {"NumpadDivide", 0xE035, 0, 98}, {"AltRight", 0xE038, 0, 100},
    {"Home", 0xE047, 0, 102}, {"ArrowUp", 0xE048, 0, 103}, {"PageUp", 0xE049, 0, 104},
    {"ArrowLeft", 0xE04B, 0, 105}, {"ArrowRight", 0xE04D, 0, 106}, {"End", 0xE04F, 0, 107},
    {"ArrowDown", 0xE050, 0, 108}, {"PageDown", 0xE051, 0, 109}, {"Insert", 0xE052, 0, 110},
    {"Delete", 0xE053, 0, 111},
    {"MetaLeft", 0xE05B, 0, 125}, {"MetaRight", 0xE05C, 0, 126}, {"ContextMenu", 0xE05D, 0, 127},
}};

// Pause's make code is a six-byte sequence and PrintScreen's an E0 pair around a fake shift, and
// NumLock shares 45 with Pause: Windows injects these three reliably only by virtual key.
constexpr std::array<Key, 3> kVirtualKeys{{
    {"NumLock", 0, 144, 69},
    {"PrintScreen", 0, 44, 99},
    {"Pause", 0, 19, 119},
}};


}  // namespace

std::span<const Key> scanCodeKeys() { return kScanKeys; }
std::span<const Key> virtualKeys() { return kVirtualKeys; }

const Key* lookupKey(std::string_view code) {
    auto match = [code](const Key& k) { return k.code == code; };
    if (auto it = std::find_if(kScanKeys.begin(), kScanKeys.end(), match); it != kScanKeys.end()) {
        return &*it;
    }
    if (auto it = std::find_if(kVirtualKeys.begin(), kVirtualKeys.end(), match);
        it != kVirtualKeys.end()) {
        return &*it;
    }
    return nullptr;
}


}  // namespace corvantis::input
