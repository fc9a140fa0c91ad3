#include "rtc/detail/nack_history.hpp"

#include <algorithm>

namespace corvantis::rtc {

NackHistory::NackHistory(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}

void NackHistory::store(std::uint16_t sequence, std::span<const std::uint8_t> packet) {
    Slot& s = slots_[sequence % slots_.size()];
    s.serial = ++stored_;
    s.sequence = sequence;
    s.data.assign(packet.begin(), packet.end());
}

std::span<const std::uint8_t> NackHistory::find(std::uint16_t sequence) const {
    const Slot& s = slots_[sequence % slots_.size()];
    // A slot older than the window may still hold the same sequence number after a jump in the
    // numbering; the serial tells the two apart.
    if (s.serial == 0 || s.sequence != sequence || stored_ - s.serial >= slots_.size()) return {};
    return s.data;
}

void NackHistory::clear() {
    for (auto& s : slots_) {
        s.serial = 0;
        s.data.clear();
    }
}

}  // namespace corvantis::rtc
