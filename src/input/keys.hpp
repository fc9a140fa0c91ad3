// The keys the host can inject: W3C `code` values mapped to PC scan code set 1 (the E0 prefix marks
// an extended key), to a Windows virtual key for the three keys that have no usable scan code, and
// to the Linux evdev code (X keycode = evdev + 8 under the evdev keymap every Xorg server uses).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvantis::input {

struct Key {
    std::string_view code;
    std::uint16_t scan = 0;   // set 1; 0xE0xx for extended keys; 0 when sent by virtual key
    std::uint16_t vk = 0;     // Windows virtual key, only for NumLock, PrintScreen, Pause
    std::uint16_t evdev = 0;  // linux/input-event-codes.h KEY_*
};

// The 116 keys sent by scan code.
[[nodiscard]] std::span<const Key> scanCodeKeys();
// NumLock, PrintScreen and Pause: sent by virtual key.
[[nodiscard]] std::span<const Key> virtualKeys();

// The key for a code, or null when the code is not supported.
[[nodiscard]] const Key* lookupKey(std::string_view code);

// Extended keys carry the E0 prefix in their scan code.
[[nodiscard]] constexpr bool isExtended(const Key& k) { return k.scan >= 0x2000; }


}  // namespace corvantis::input
