// libFuzzer target: invite text, as pasted by a user or sent by a page. Invariant: an invite we
// parse prints to a text that parses to the same invite.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pairing/invite.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto inv = pairing::Parse(text);
    if (!inv.ok()) return 0;
    const auto printed = inv->String();
    auto again = pairing::Parse(printed);
    if (!again.ok() || again->String() != printed) __builtin_trap();
    return 0;
}
