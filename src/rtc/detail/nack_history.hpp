// The last N protected RTP packets of one sender, kept so that a generic NACK can be answered by
// sending the very same bytes again. Re-protecting a packet with the same sequence number would
// need libsrtp's allow_repeat_tx and would cost a second encryption; the stored copy needs neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvantis::rtc {

class NackHistory {
public:
    // `capacity` packets are kept; a power of two that divides 65536 (4096 by default) maps every
    // sequence number of the window to its own slot.
    explicit NackHistory(std::size_t capacity = 4096);

    // Keeps a copy of `packet`, replacing the oldest entry once the history is full. The slot's
    // buffer is reused, so after the first lap no packet allocates.
    void store(std::uint16_t sequence, std::span<const std::uint8_t> packet);

    // The stored packet with `sequence` among the last `capacity` stored ones, else empty. The
    // span is valid until the next store().
    [[nodiscard]] std::span<const std::uint8_t> find(std::uint16_t sequence) const;

    [[nodiscard]] std::size_t capacity() const { return slots_.size(); }
    void clear();

private:
    struct Slot {
        std::uint64_t serial = 0;  // 1-based number of the store() that filled it; 0: empty
        std::uint16_t sequence = 0;
        std::vector<std::uint8_t> data;
    };
    std::vector<Slot> slots_;
    std::uint64_t stored_ = 0;
};

}  // namespace corvantis::rtc
