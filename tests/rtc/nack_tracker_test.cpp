// The receive side of NACK: which numbers are asked for, when, and when asking stops.
#include "rtc/detail/nack_tracker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvantis::rtc {
namespace {

using namespace std::chrono_literals;
using Arrival = NackTracker::Arrival;
using Seqs = std::vector<std::uint16_t>;

// One step of a script, at a time in milliseconds after the start.
struct Step {
    enum Kind { Packet, Due, NextDue } kind;
    int at;
    std::uint16_t seq = 0;       // Packet
    Arrival arrival{};           // Packet: what it was
    Seqs asked{};                // Due: the numbers asked for
    std::optional<int> next{};   // NextDue: when, none for nothing missing
};
Step packet(int at, std::uint16_t seq, Arrival a) { return {Step::Packet, at, seq, a, {}, {}}; }
Step due(int at, Seqs asked) { return {Step::Due, at, 0, {}, std::move(asked), {}}; }
Step nextDue(int at, std::optional<int> when) { return {Step::NextDue, at, 0, {}, {}, when}; }

struct Case {
    const char* name;
    NackPolicy policy;
    std::optional<std::chrono::milliseconds> rtt;
    std::vector<Step> steps;
    NackTracker::Counters want;
    std::size_t missingAtEnd = 0;
};

NackPolicy with(void (*edit)(NackPolicy&)) {
    NackPolicy p;
    edit(p);
    return p;
}

Seqs range(int from, int to) {
    Seqs s;
    for (int i = from; i <= to; ++i) s.push_back(static_cast<std::uint16_t>(i));
    return s;
}

TEST(NackTracker, Scripts) {
    const std::optional<std::chrono::milliseconds> lan = 1ms;  // below the 20 ms spacing
    const Case cases[] = {
        {"in order: nothing to ask", {}, lan,
         {packet(0, 100, Arrival::First), packet(20, 101, Arrival::InOrder), packet(40, 102, Arrival::InOrder),
          nextDue(40, std::nullopt), due(200, {})},
         {0, 0, 0, 0}},
        {"a gap is asked for after the reorder wait, again one interval later, and the late packet is recovered",
         {}, lan,
         {packet(0, 10, Arrival::First), packet(20, 12, Arrival::Gap), nextDue(20, 30), due(29, {}), due(30, {11}),
          nextDue(30, 50), due(49, {}), due(50, {11}), packet(55, 11, Arrival::Recovered),
          packet(60, 13, Arrival::InOrder), nextDue(60, std::nullopt), packet(61, 11, Arrival::Old)},
         {1, 2, 1, 0}},
        {"a packet overtaken by the next one costs no request", {}, lan,
         {packet(0, 10, Arrival::First), packet(20, 12, Arrival::Gap), packet(25, 11, Arrival::Reordered),
          due(40, {}), nextDue(40, std::nullopt)},
         {0, 0, 0, 0}},
        {"numbers wrap around", {}, lan,
         {packet(0, 65534, Arrival::First), packet(20, 65535, Arrival::InOrder), packet(60, 1, Arrival::Gap),
          due(70, {0}), packet(71, 0, Arrival::Recovered), packet(80, 2, Arrival::InOrder),
          packet(100, 5, Arrival::Gap), due(110, {3, 4})},
         {3, 3, 1, 0}, 2},
        {"several gaps are asked for together, oldest first", {}, lan,
         {packet(0, 1, Arrival::First), packet(20, 3, Arrival::Gap), packet(25, 6, Arrival::Gap),
          due(35, {2, 4, 5}), packet(36, 5, Arrival::Recovered), due(55, {2, 4})},
         {3, 5, 1, 0}, 2},
        {"a burst beyond the limit gives up its oldest numbers", with([](NackPolicy& p) { p.maxMissing = 8; }), lan,
         {packet(0, 100, Arrival::First), packet(20, 120, Arrival::Gap), due(30, range(112, 119)),
          packet(31, 125, Arrival::Gap), due(32, {}), due(41, range(121, 124)), packet(42, 105, Arrival::Old),
          due(50, range(116, 119))},
         {12, 16, 0, 15}, 8},
        {"a jump is a new numbering: nothing asked, what was missing given up", {}, lan,
         {packet(0, 10, Arrival::First), packet(20, 12, Arrival::Gap), packet(30, 5000, Arrival::Jump),
          due(100, {}), packet(120, 5001, Arrival::InOrder), packet(140, 10, Arrival::Jump)},
         {0, 0, 0, 1}},
        {"asking stops after the last allowed request has had its interval",
         with([](NackPolicy& p) { p.maxRequests = 3; }), lan,
         {packet(0, 0, Arrival::First), packet(0, 2, Arrival::Gap), due(10, {1}), due(30, {1}), due(50, {1}),
          nextDue(50, 70), due(69, {}), due(70, {}), nextDue(70, std::nullopt), packet(80, 1, Arrival::Old)},
         {1, 3, 0, 1}},
        {"asking stops when the gap is too old", with([](NackPolicy& p) { p.maxAge = 1000ms; }), 400ms,
         {packet(0, 0, Arrival::First), packet(0, 2, Arrival::Gap), due(10, {1}), due(409, {}), due(410, {1}),
          due(810, {1}), nextDue(810, 1000), due(999, {}), due(1000, {})},
         {1, 3, 0, 1}},
        {"requests are spaced by the round trip", {}, 50ms,
         {packet(0, 0, Arrival::First), packet(0, 2, Arrival::Gap), due(10, {1}), due(40, {}), due(60, {1})},
         {1, 2, 0, 0}, 1},
        {"without a round trip the default spacing applies", {}, std::nullopt,
         {packet(0, 0, Arrival::First), packet(0, 2, Arrival::Gap), due(10, {1}), due(109, {}), due(110, {1})},
         {1, 2, 0, 0}, 1},
        {"a duplicate is old", {}, lan,
         {packet(0, 7, Arrival::First), packet(20, 7, Arrival::Old), packet(40, 8, Arrival::InOrder)},
         {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NackTracker t(c.policy);
        const auto start = NackTracker::Clock::now();
        auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at) + " ms");
            switch (s.kind) {
                case Step::Packet:
                    EXPECT_EQ(t.onPacket(s.seq, at(s.at)), s.arrival) << "packet " << s.seq;
                    break;
                case Step::Due:
                    EXPECT_EQ(t.due(at(s.at), c.rtt), s.asked);
                    break;
                case Step::NextDue: {
                    auto got = t.nextDue(c.rtt);
                    ASSERT_EQ(got.has_value(), s.next.has_value());
                    if (got) {
                        EXPECT_EQ(*got, at(*s.next));
                    }
                    break;
                }
            }
        }
        const auto& got = t.counters();
        EXPECT_EQ(got.requested, c.want.requested);
        EXPECT_EQ(got.requests, c.want.requests);
        EXPECT_EQ(got.recovered, c.want.recovered);
        EXPECT_EQ(got.givenUp, c.want.givenUp);
        EXPECT_EQ(t.missing(), c.missingAtEnd);
    }
}

}  // namespace
}  // namespace corvantis::rtc
