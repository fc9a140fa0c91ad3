// libFuzzer target: discovery announcements as they arrive from the LAN. Invariant: a device we
// accept re-encodes to a datagram that decodes to the same device.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "discovery/discovery.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const net::Ipv4 sender{{192, 168, 1, 20}};
    auto d = discovery::decodeAnnouncement(datagram, sender, "own");
    if (!d) return 0;
    discovery::Announcement a;
    a.name = d->name;
    a.fingerprint = d->Fingerprint;
    a.mac = d->mac;
    const auto colon = d->address.rfind(':');
    if (colon == std::string::npos) __builtin_trap();
    a.port = static_cast<std::uint16_t>(std::stoul(d->address.substr(colon + 1)));
    auto again = discovery::decodeAnnouncement(discovery::encodeAnnouncement(a), sender, "own");
    if (!again || !(*again == *d)) __builtin_trap();
    return 0;
}
