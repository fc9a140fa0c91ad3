// Platform-neutral rules: scores, ranking, the virtual-name test and the choice.
#include "netinfo/netinfo.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace corvantis::netinfo {

namespace {
// Tested in this order; the first hit decides.
constexpr std::array<std::string_view, 35> kVirtualFragments = {
    "virtual", "hyper-v", "vethernet", "vmware",   "vmnet",    "virtualbox", "vbox",
    "tap-",    "tap ",    "tun",       "wintun",   "wireguard", "tailscale", "zerotier",
    "openvpn", "npcap",   "loopback",  "parsec",   "gameviewer", "radmin",   "hamachi",
    "vpn",     "clash",   "mihomo",    "sing-box", "docker",   "wsl",        "bluetooth",
    "bridge",  "utun",    "awdl",      "llw",      "veth",     "virbr",      "br-",
};
}  // namespace

int linkScore(const Interface& i) {
    int s = 10;
    if (i.Link == kWired) s = 30;
    else if (i.Link == kWifi) s = 20;
    else if (i.Link == kVirtual) s = 0;
    if (i.Gateway && i.Link != kVirtual) s += 15;
    return s;
}

std::vector<Interface> Ranked(std::vector<Interface> list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const Interface& a, const Interface& b) { return linkScore(a) > linkScore(b); });
    return list;
}

bool looksVirtual(const std::vector<std::string_view>& names) {
    for (auto name : names) {
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (auto frag : kVirtualFragments) {
            if (lower.find(frag) != std::string::npos) return true;
        }
    }
    return false;
}

bool isPrivate(const net::Ipv4& a) {
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

std::pair<Interface, bool> choosePreferred(const std::vector<Interface>& list,
                                           const net::Ipv4* defaultRouteAddr) {
    if (list.empty()) return {Interface{}, false};
    if (defaultRouteAddr != nullptr) {
        for (const auto& i : list) {
            if (i.Addr == *defaultRouteAddr && i.Link != kVirtual) return {i, true};
        }
    }
    auto ranked = Ranked(list);
    if (ranked.size() == 1) return {ranked[0], true};
    return {ranked[0], linkScore(ranked[0]) > linkScore(ranked[1])};
}

}  // namespace corvantis::netinfo
