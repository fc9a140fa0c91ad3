#include "rtc/detail/nack_history.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvantis::rtc {
namespace {

std::vector<std::uint8_t> packetFor(std::uint32_t n) {
    return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n), 0xAB};
}

bool holds(const NackHistory& h, std::uint16_t seq, std::uint32_t n) {
    auto got = h.find(seq);
    auto want = packetFor(n);
    return std::vector<std::uint8_t>(got.begin(), got.end()) == want;
}

TEST(NackHistory, KeepsExactlyTheLastCapacityPackets) {
    NackHistory h(4096);
    // 5000 packets starting near the wrap of the 16-bit sequence space.
    const std::uint16_t first = 65000;
    for (std::uint32_t i = 0; i < 5000; ++i) h.store(std::uint16_t(first + i), packetFor(i));
    for (std::uint32_t i = 0; i < 5000; ++i) {
        std::uint16_t seq = std::uint16_t(first + i);
        if (i < 5000 - 4096) {
            EXPECT_TRUE(h.find(seq).empty()) << "packet " << i << " should have been replaced";
        } else {
            EXPECT_TRUE(holds(h, seq, i)) << "packet " << i << " (seq " << seq << ") lost";
        }
    }
}

TEST(NackHistory, UnknownAndNeverStoredSequencesAreEmpty) {
    NackHistory h(8);
    EXPECT_TRUE(h.find(0).empty());
    h.store(3, packetFor(3));
    EXPECT_TRUE(h.find(11).empty());  // same slot, other sequence number
    EXPECT_TRUE(holds(h, 3, 3));
}

TEST(NackHistory, AnUntouchedSlotExpiresAfterCapacityStores) {
    // Numbering that jumps (all of these share slot 0) leaves slot 1 untouched; its packet is no
    // longer among the last four sent and must not be resent.
    NackHistory h(4);
    h.store(1, packetFor(1));
    for (std::uint16_t s : {4, 8, 12}) h.store(s, packetFor(s));
    EXPECT_TRUE(holds(h, 1, 1));  // still one of the last four
    h.store(16, packetFor(16));
    EXPECT_TRUE(h.find(1).empty());
    EXPECT_TRUE(holds(h, 16, 16));
    EXPECT_TRUE(h.find(12).empty());  // slot 0 now holds 16
}

TEST(NackHistory, ReplacingASlotReusesItsBuffer) {
    NackHistory h(2);
    std::vector<std::uint8_t> big(1200, 7);
    h.store(0, big);
    const std::uint8_t* before = h.find(0).data();
    std::vector<std::uint8_t> small(100, 9);
    h.store(2, small);  // same slot
    auto got = h.find(2);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.data(), before);
    EXPECT_TRUE(h.find(0).empty());
}

TEST(NackHistory, ClearForgetsEverything) {
    NackHistory h(16);
    for (std::uint16_t s = 0; s < 16; ++s) h.store(s, packetFor(s));
    h.clear();
    for (std::uint16_t s = 0; s < 16; ++s) EXPECT_TRUE(h.find(s).empty());
}

}  // namespace
}  // namespace corvantis::rtc
