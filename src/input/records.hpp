// The Windows SendInput records for each injected action, as pure functions: what a Windows
// backend hands to SendInput, and what tests check without a desktop. An INPUT record on x64 is
// 40 bytes: a 4-byte type, 4 bytes of padding, then MOUSEINPUT or KEYBDINPUT (union of 32 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "input/event.hpp"
#include "input/keys.hpp"
#include "input/wheel.hpp"

namespace corvantis::input::win {

// MOUSEINPUT dwFlags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseMoveNoCoalesce = 0x2000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
// KEYBDINPUT dwFlags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyScanCode = 0x0008;

inline constexpr std::size_t kRecordSize = 40;

enum class RecordType : std::uint32_t { mouse = 0, keyboard = 1 };

struct Record {
    RecordType type = RecordType::mouse;
    std::int32_t dx = 0, dy = 0;      // mouse
    std::int32_t mouseData = 0;       // mouse: wheel units (a DWORD holding a signed value)
    std::uint16_t vk = 0, scan = 0;   // keyboard
    std::uint32_t flags = 0;          // dwFlags of either kind
    friend bool operator==(const Record&, const Record&) = default;
};

// A screen fraction in the absolute space 0..65535 (65535 is the last pixel), rounded to the
// nearest integer with halves away from zero. The fraction must lie in [0, 1].
[[nodiscard]] std::int32_t absoluteCoordinate(double fraction);

[[nodiscard]] Record absoluteMove(Point at, bool noCoalesce);
// The down or up flag of button 0 (left), 1 (middle) or 2 (right).
[[nodiscard]] std::uint32_t buttonFlag(int button, bool down);
// With a position: a move there (not coalesced) and the button change, sent in one call; without:
// the change alone (releasing a held button).
[[nodiscard]] std::vector<Record> buttonRecords(int button, bool down, std::optional<Point> at);
// Vertical first; an axis with no whole unit has no record.
[[nodiscard]] std::vector<Record> wheelRecords(WheelUnits units);
[[nodiscard]] Record keyRecord(const Key& key, bool down);

// The record in its x64 memory layout (little endian, time and extra info 0).
[[nodiscard]] std::array<std::uint8_t, kRecordSize> encode(const Record& r);

}  // namespace corvantis::input::win
