// libFuzzer target: DATA_CHANNEL_OPEN parsing. Invariant: an open we parse rebuilds to a message that
// parses to the same channel.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/dcep.hpp"

using namespace corvantis::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    (void)dcep::messageType(in);
    auto o = dcep::parseOpen(in);
    if (!o.ok()) return 0;
    auto b = dcep::buildOpen(*o);
    if (!b.ok()) __builtin_trap();
    auto again = dcep::parseOpen(*b);
    if (!again.ok() || again->label != o->label || again->protocol != o->protocol ||
        again->channelType != o->channelType || again->priority != o->priority ||
        again->maxRetransmits() != o->maxRetransmits() || again->maxPacketLifeTime() != o->maxPacketLifeTime()) {
        __builtin_trap();
    }
    return 0;
}
