// libFuzzer target: RTCP compound parsing. Invariant: reports and NACKs we parse survive our own
// builders unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/rtcp.hpp"

using namespace corvantis;
using namespace corvantis::rtc;

namespace {
bool sameBlocks(const std::vector<rtcp::ReportBlock>& a, const std::vector<rtcp::ReportBlock>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].ssrc != b[i].ssrc || a[i].fractionLost != b[i].fractionLost ||
            a[i].cumulativeLost != b[i].cumulativeLost || a[i].highestSequence != b[i].highestSequence ||
            a[i].jitter != b[i].jitter || a[i].lastSR != b[i].lastSR ||
            a[i].delaySinceLastSR != b[i].delaySinceLastSR) {
            return false;
        }
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto pkts = rtcp::parse(std::span<const std::uint8_t>(data, size));
    if (!pkts.ok()) return 0;
    for (const auto& p : *pkts) {
        if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
            auto back = rtcp::parse(rtcp::buildReceiverReport(*rr));
            if (!back.ok()) __builtin_trap();
            const auto& again = std::get<rtcp::ReceiverReport>(back->front());
            if (again.ssrc != rr->ssrc || !sameBlocks(again.reports, rr->reports)) __builtin_trap();
            for (const auto& b : rr->reports) (void)rtcp::roundTripTime(0x12345678, b);
        } else if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
            auto back = rtcp::parse(rtcp::buildSenderReport(*sr));
            if (!back.ok()) __builtin_trap();
            const auto& again = std::get<rtcp::SenderReport>(back->front());
            if (again.ntpTime != sr->ntpTime || !sameBlocks(again.reports, sr->reports)) __builtin_trap();
        } else if (const auto* nack = std::get_if<rtcp::Nack>(&p)) {
            auto lost = nack->lostSequences();
            auto back = rtcp::parse(rtcp::buildNack(nack->senderSsrc, nack->mediaSsrc, lost));
            if (!back.ok()) __builtin_trap();
            auto relost = std::get<rtcp::Nack>(back->front()).lostSequences();
            // Repacking may merge items, but every lost number is still asked for.
            for (auto s : lost) {
                if (std::find(relost.begin(), relost.end(), s) == relost.end()) __builtin_trap();
            }
        } else if (const auto* t = std::get_if<rtcp::TransportCC>(&p)) {
            if (t->packets.size() != t->statusCount) __builtin_trap();
        }
    }
    return 0;
}
