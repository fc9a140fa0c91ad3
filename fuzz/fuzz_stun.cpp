// libFuzzer target: STUN parsing, verification and the replies the ICE-lite agent builds from a
// request. Invariant: whatever parses can be answered, and the answer parses and verifies.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/stun.hpp"

using namespace corvantis::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    (void)stun::looksLikeStun(in);
    auto m = stun::parse(in);
    if (!m.ok()) return 0;
    (void)stun::verifyIntegrity(*m, "VOkJxbRl1RmTxUk/WvJxBt");
    (void)stun::verifyFingerprint(*m);
    (void)m->username();
    (void)m->priority();
    (void)m->iceControlling();
    (void)m->iceControlled();
    (void)m->errorCode();
    if (auto u = m->username()) (void)stun::splitUsername(*u);
    auto mapped = m->xorMappedAddress().value_or(stun::Address::ipv4({10, 77, 0, 2}, 50000));

    auto reply = stun::bindingSuccess(*m, mapped, "hostPasswordHostPassword");
    auto r = stun::parse(reply);
    if (!r.ok() || r->transactionId != m->transactionId || r->xorMappedAddress() != mapped ||
        !stun::verifyIntegrity(*r, "hostPasswordHostPassword").ok() || !stun::verifyFingerprint(*r).ok()) {
        __builtin_trap();
    }
    return 0;
}
