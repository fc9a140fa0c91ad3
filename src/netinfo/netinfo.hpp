// Which LAN address this computer should share on, and what kind of link leads to a peer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/net.hpp"

namespace corvantis::netinfo {

// "wired", "wifi", "virtual", "unknown".
using Link = std::string;
inline const Link kWired = "wired";
inline const Link kWifi = "wifi";
inline const Link kVirtual = "virtual";
inline const Link kUnknown = "unknown";

struct Interface {
    std::string Name;
    net::Ipv4 Addr{};
    netinfo::Link Link = kUnknown;
    bool Gateway = false;

    friend bool operator==(const Interface&, const Interface&) = default;
};

// The interfaces that are up, with their private IPv4 addresses, in the order the system lists them.
std::vector<Interface> platformInterfaces();

// Ranking score: wired 30, wifi 20, unknown 10, virtual 0; +15 with a gateway unless virtual.
int linkScore(const Interface& i);
// Sorted by score, highest first; equal scores keep their order.
std::vector<Interface> Ranked(std::vector<Interface> list);
// True when any name contains one of the virtual-adapter fragments (case-insensitive).
bool looksVirtual(const std::vector<std::string_view>& names);
// True for 10/8, 172.16/12, 192.168/16 (link-local and loopback do not count here).
bool isPrivate(const net::Ipv4& a);

// The choice rule on a given list and the local address of the default route (if known).
std::pair<Interface, bool> choosePreferred(const std::vector<Interface>& list,
                                           const net::Ipv4* defaultRouteAddr);

// The interface the host should listen on, and whether the choice is unambiguous.
std::pair<Interface, bool> Preferred(const Ctx& ctx);
// The link kind of the local interface the system routes `address` through; "unknown" otherwise.
Link RouteLink(const Ctx& ctx, const net::Ipv4& address, std::uint16_t port);
// The link kind of a local address (the host's listen address), "unknown" when not listed.
Link linkOf(const net::Ipv4& address);

}  // namespace corvantis::netinfo
