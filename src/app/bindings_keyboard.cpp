#include "app/bindings_keyboard.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "input/keys.hpp"

namespace corvantis::app {

std::uint32_t codeToVK(std::string_view code) {
    static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 25> kTable{{
        {"Tab", 0x09}, {"Space", 0x20}, {"PageUp", 0x21}, {"PageDown", 0x22}, {"End", 0x23},
        {"Home", 0x24}, {"ArrowLeft", 0x25}, {"ArrowUp", 0x26}, {"ArrowRight", 0x27},
        {"ArrowDown", 0x28}, {"Semicolon", 0xBA}, {"Equal", 0xBB}, {"Comma", 0xBC}, {"Minus", 0xBD},
        {"Period", 0xBE}, {"Slash", 0xBF}, {"Backquote", 0xC0}, {"BracketLeft", 0xDB},
        {"Backslash", 0xDC}, {"BracketRight", 0xDD}, {"Quote", 0xDE},
        // Not in the page's shortcut table, but intercepted by the hook.
        {"Escape", kVkEscape}, {"PrintScreen", kVkSnapshot}, {"MetaLeft", kVkLWin}, {"MetaRight", kVkRWin},
    }};
    for (const auto& [c, vk] : kTable) {
        if (c == code) return vk;
    }
    auto suffix = [&](std::string_view prefix) -> std::string_view {
        return code.size() > prefix.size() && code.substr(0, prefix.size()) == prefix ? code.substr(prefix.size())
                                                                                       : std::string_view{};
    };
    if (auto l = suffix("Key"); l.size() == 1 && l[0] >= 'A' && l[0] <= 'Z') return static_cast<std::uint32_t>(l[0]);
    if (auto d = suffix("Digit"); d.size() == 1 && d[0] >= '0' && d[0] <= '9') return static_cast<std::uint32_t>(d[0]);
    if (auto d = suffix("Numpad"); d.size() == 1 && d[0] >= '0' && d[0] <= '9') {
        return 0x60 + static_cast<std::uint32_t>(d[0] - '0');
    }
    if (auto f = suffix("F"); !f.empty() && f.size() <= 2) {
        int n = 0;
        for (char c : f) {
            if (c < '0' || c > '9') return 0;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24) return 0x70 + static_cast<std::uint32_t>(n - 1);
    }
    return 0;
}

std::uint32_t vkFromX11Keycode(std::uint32_t keycode) {
    if (keycode < 8) return 0;
    const std::uint32_t evdev = keycode - 8;
    for (const auto& set : {input::scanCodeKeys(), input::virtualKeys()}) {
        for (const auto& k : set) {
            if (k.evdev == evdev) return codeToVK(k.code);
        }
    }
    return 0;
}

std::optional<std::string_view> matchSwitchDirection(std::uint32_t vk, KeyModifiers m, const NativeShortcut& prev,
                                                     const NativeShortcut& next) {
    auto matches = [&](const NativeShortcut& s) {
        return s.vk != 0 && s.vk == vk && s.ctrl == m.ctrl && s.alt == m.alt && s.shift == m.shift && s.meta == m.meta;
    };
    if (matches(prev)) return "prev";
    if (matches(next)) return "next";
    return std::nullopt;
}

std::optional<std::string_view> mapInterceptedKey(std::uint32_t vk, KeyModifiers m) {
    switch (vk) {
        case kVkTab: return m.alt ? std::optional<std::string_view>("Tab") : std::nullopt;
        case kVkEscape: return m.alt || m.ctrl ? std::optional<std::string_view>("Escape") : std::nullopt;
        case kVkSpace: return m.alt ? std::optional<std::string_view>("Space") : std::nullopt;
        case kVkSnapshot: return "PrintScreen";
        case kVkLWin: return "MetaLeft";
        case kVkRWin: return "MetaRight";
        case kVkF4: return m.alt ? std::optional<std::string_view>("F4") : std::nullopt;
        default: return std::nullopt;
    }
}

void KeyboardHook::setEnabled(bool on) {
    enabled_ = on;
    if (!on) {
        pendingSwitchKey_ = 0;
        heldNative_.clear();
    }
}

void KeyboardHook::setShortcuts(const NativeShortcut& prev, const NativeShortcut& next) {
    if (prev.vk != 0) prev_ = prev;
    if (next.vk != 0) next_ = next;
}

HookDecision KeyboardHook::onKey(std::uint32_t vk, bool press, KeyModifiers mods, bool foreground, bool repeat) {
    HookDecision d;
    if (!enabled_ || !foreground || vk == 0) return d;
    auto held = std::find_if(heldNative_.begin(), heldNative_.end(), [vk](const auto& h) { return h.first == vk; });
    if (!press && repeat) {
        d.swallow = (pendingSwitchKey_ != 0 && vk == pendingSwitchKey_) || held != heldNative_.end() ||
                    matchSwitchDirection(vk, mods, prev_, next_).has_value() ||
                    mapInterceptedKey(vk, mods).has_value();
        return d;
    }
    if (!press && pendingSwitchKey_ != 0 && vk == pendingSwitchKey_) {
        pendingSwitchKey_ = 0;
        d.swallow = true;
        return d;
    }
    if (!press && held != heldNative_.end()) {
        d.swallow = true;
        d.nativeKey = std::move(held->second);
        d.press = false;
        heldNative_.erase(held);
        return d;
    }
    if (auto dir = matchSwitchDirection(vk, mods, prev_, next_)) {
        d.swallow = true;
        if (!press) return d;
        const std::uint32_t was = std::exchange(pendingSwitchKey_, vk);
        if (was != vk) d.switchTo = std::string(*dir);  // held down: auto-repeat switches once
        return d;
    }
    if (auto code = mapInterceptedKey(vk, mods)) {
        d.swallow = true;
        d.nativeKey = std::string(*code);
        d.press = press;
        if (press && held == heldNative_.end()) heldNative_.emplace_back(vk, *code);
    }
    return d;
}

std::string pageCallScript(std::string_view function, std::string_view jsonArgs) {
    const std::string f(function);
    return "(function(){var f=window[\"" + f + "\"];if(typeof f===\"function\")f(" + std::string(jsonArgs) +
           ");})();";
}

}  // namespace corvantis::app
