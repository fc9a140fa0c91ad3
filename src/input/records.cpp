#include "input/records.hpp"

#include <cmath>
#include <cstring>

namespace corvantis::input::win {
namespace {

constexpr std::array<std::uint32_t, 3> kDownFlags{kMouseLeftDown, kMouseMiddleDown, kMouseRightDown};
constexpr std::array<std::uint32_t, 3> kUpFlags{kMouseLeftUp, kMouseMiddleUp, kMouseRightUp};

template <class T>
void put(std::array<std::uint8_t, kRecordSize>& out, std::size_t at, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
    }
}

}  // namespace

std::int32_t absoluteCoordinate(double fraction) {
    return static_cast<std::int32_t>(std::lround(fraction * 65535.0));
}

Record absoluteMove(Point at, bool noCoalesce) {
    Record r;
    r.dx = absoluteCoordinate(at.x);
    r.dy = absoluteCoordinate(at.y);
    r.flags = kMouseMove | kMouseAbsolute | (noCoalesce ? kMouseMoveNoCoalesce : 0);
    return r;
}

std::uint32_t buttonFlag(int button, bool down) {
    return (down ? kDownFlags : kUpFlags).at(static_cast<std::size_t>(button));
}

std::vector<Record> buttonRecords(int button, bool down, std::optional<Point> at) {
    std::vector<Record> out;
    if (at) out.push_back(absoluteMove(*at, true));
    Record r;
    r.flags = buttonFlag(button, down);
    out.push_back(r);
    return out;
}

std::vector<Record> wheelRecords(WheelUnits units) {
    std::vector<Record> out;
    if (units.vertical != 0) {
        Record r;
        r.mouseData = units.vertical;
        r.flags = kMouseWheel;
        out.push_back(r);
    }
    if (units.horizontal != 0) {
        Record r;
        r.mouseData = units.horizontal;
        r.flags = kMouseHWheel;
        out.push_back(r);
    }
    return out;
}

Record keyRecord(const Key& key, bool down) {
    Record r;
    r.type = RecordType::keyboard;
    if (key.vk != 0) {
        r.vk = key.vk;
    } else {
        r.scan = key.scan & 0xFF;
        r.flags = kKeyScanCode | (isExtended(key) ? kKeyExtended : 0);
    }
    if (!down) r.flags |= kKeyUp;
    return r;
}

std::array<std::uint8_t, kRecordSize> encode(const Record& r) {
    std::array<std::uint8_t, kRecordSize> out{};
    put(out, 0, static_cast<std::uint32_t>(r.type));
    if (r.type == RecordType::mouse) {
        // MOUSEINPUT at 8: dx, dy, mouseData, dwFlags, time, (pad), dwExtraInfo.
        put(out, 8, static_cast<std::uint32_t>(r.dx));
        put(out, 12, static_cast<std::uint32_t>(r.dy));
        put(out, 16, static_cast<std::uint32_t>(r.mouseData));
        put(out, 20, r.flags);
    } else {
        // KEYBDINPUT at 8: wVk, wScan, dwFlags, time, (pad), dwExtraInfo.
        put(out, 8, r.vk);
        put(out, 10, r.scan);
        put(out, 12, r.flags);
    }
    return out;
}

}  // namespace corvantis::input::win
