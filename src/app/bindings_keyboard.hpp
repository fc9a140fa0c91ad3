// The keyboard hook's rules: while a remote screen has the keyboard, system combinations (Alt+Tab,
// the Super keys, Print Screen, ...) and the session-switch shortcuts are taken from the local
// desktop and handed to the page. Free of any toolkit: the window feeds it key events and carries
// out its decisions (the window also holds the X keyboard grab while the hook is on).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantis::app {

inline constexpr std::string_view kKeyboardHookBinding = "corvantisKeyboardHook";
inline constexpr std::string_view kSwitchShortcutsBinding = "corvantisSwitchShortcuts";

// Windows virtual-key codes: the page hands its shortcuts over in these.
inline constexpr std::uint32_t kVkTab = 0x09;
inline constexpr std::uint32_t kVkEscape = 0x1B;
inline constexpr std::uint32_t kVkSpace = 0x20;
inline constexpr std::uint32_t kVkLeft = 0x25;
inline constexpr std::uint32_t kVkRight = 0x27;
inline constexpr std::uint32_t kVkSnapshot = 0x2C;
inline constexpr std::uint32_t kVkLWin = 0x5B;
inline constexpr std::uint32_t kVkRWin = 0x5C;
inline constexpr std::uint32_t kVkF4 = 0x73;

struct NativeShortcut {
    std::uint32_t vk = 0;  // 0: none
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;
    friend bool operator==(const NativeShortcut&, const NativeShortcut&) = default;
};

inline constexpr NativeShortcut kDefaultPrevShortcut{kVkLeft, true, true, false, false};
inline constexpr NativeShortcut kDefaultNextShortcut{kVkRight, true, true, false, false};

struct KeyModifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;
};

// The virtual key of a W3C key code (the page's table plus the keys the hook intercepts); 0 when
// the code has none.
[[nodiscard]] std::uint32_t codeToVK(std::string_view code);
// The virtual key of an X keycode (evdev code + 8); 0 when unknown.
[[nodiscard]] std::uint32_t vkFromX11Keycode(std::uint32_t keycode);

// "prev" or "next" when the key with these modifiers is one of the shortcuts (previous first).
[[nodiscard]] std::optional<std::string_view> matchSwitchDirection(std::uint32_t vk, KeyModifiers mods,
                                                                  const NativeShortcut& prev,
                                                                  const NativeShortcut& next);
// The code handed to the page for a system combination; none for keys that stay local or are
// left to the page's own key events (F8 and F11 among them).
[[nodiscard]] std::optional<std::string_view> mapInterceptedKey(std::uint32_t vk, KeyModifiers mods);

struct HookDecision {
    bool swallow = false;               // the local desktop and the page's own handlers never see it
    std::optional<std::string> switchTo;  // call __tavimorSwitchSession with this
    std::optional<std::string> nativeKey;  // call __tavimorNativeKey with this code and `press`
    bool press = false;
};

// The hook's state and procedure. Used on the window thread only.
class KeyboardHook {
public:
    // corvantisKeyboardHook: turning off also forgets a held switch key.
    void setEnabled(bool on);
    [[nodiscard]] bool enabled() const { return enabled_; }
    // corvantisSwitchShortcuts: a shortcut without a key leaves its slot as it is.
    void setShortcuts(const NativeShortcut& prev, const NativeShortcut& next);
    [[nodiscard]] const NativeShortcut& prev() const { return prev_; }
    [[nodiscard]] const NativeShortcut& next() const { return next_; }

    // One key event; `foreground` is whether the main window has the keyboard focus. `repeat`
    // marks a release that only belongs to auto-repeat (X sends release and press pairs while a key
    // is held): the key is still down, so it is swallowed where its press would be, and no more.
    HookDecision onKey(std::uint32_t vk, bool press, KeyModifiers mods, bool foreground, bool repeat = false);

private:
    bool enabled_ = false;
    std::uint32_t pendingSwitchKey_ = 0;
    // Keys whose press went to the page as a native key: their release follows the same way even
    // when the modifier that made them system keys is let go first (Alt up before Tab up).
    std::vector<std::pair<std::uint32_t, std::string>> heldNative_;
    NativeShortcut prev_ = kDefaultPrevShortcut;
    NativeShortcut next_ = kDefaultNextShortcut;
};

// The script that calls a page function only where the page defines it, with JSON arguments.
[[nodiscard]] std::string pageCallScript(std::string_view function, std::string_view jsonArgs);

}  // namespace corvantis::app
