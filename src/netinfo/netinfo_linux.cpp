// Linux backend: getifaddrs for addresses, /sys/class/net for the kind of link, /proc/net/route for
// default gateways, and a connected (never sending) UDP socket to ask the kernel for a route.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>

#include "netinfo/netinfo.hpp"

namespace corvantis::netinfo {
namespace {

namespace fs = std::filesystem;

// ARPHRD_* values from <linux/if_arp.h>.
constexpr int kArpEther = 1;
constexpr int kArpLoopback = 772;
constexpr int kArpNone = 65534;  // tun devices
constexpr int kArpTunnel = 768, kArpTunnel6 = 769, kArpSit = 776, kArpIpGre = 778;

int readInt(const fs::path& p, int fallback) {
    std::ifstream f(p);
    int v = fallback;
    if (!(f >> v)) return fallback;
    return v;
}

Link sysfsLink(const std::string& name) {
    const fs::path base = fs::path("/sys/class/net") / name;
    std::error_code ec;
    int type = readInt(base / "type", -1);
    if (fs::exists(base / "wireless", ec) || fs::exists(base / "phy80211", ec)) return kWifi;
    switch (type) {
        case kArpEther:
            // Bridges, veth pairs, macvlans and other software devices have no backing device.
            return fs::exists(base / "device", ec) ? kWired : kVirtual;
        case kArpNone:
        case kArpTunnel:
        case kArpTunnel6:
        case kArpSit:
        case kArpIpGre:
            return kVirtual;
        default:
            return kUnknown;
    }
}

std::set<std::string> gatewayInterfaces() {
    std::set<std::string> out;
    std::ifstream f("/proc/net/route");
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string iface, dest, gw;
        if (in >> iface >> dest >> gw && dest == "00000000") out.insert(iface);
    }
    return out;
}

// The local address the kernel would use toward `to`; a UDP connect sends nothing.
std::optional<net::Ipv4> localAddressToward(const net::Ipv4& to, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, to.data(), 4);
    std::optional<net::Ipv4> out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
            net::Ipv4 a;
            std::memcpy(a.data(), &local.sin_addr, 4);
            if (a != net::Ipv4{}) out = a;
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

std::vector<Interface> platformInterfaces() {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    auto gateways = gatewayInterfaces();
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_RUNNING) == 0) continue;
        if ((it->ifa_flags & IFF_LOOPBACK) != 0) continue;
        std::string name = it->ifa_name;
        if (readInt(fs::path("/sys/class/net") / name / "type", -1) == kArpLoopback) continue;
        net::Ipv4 addr;
        std::memcpy(addr.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
        if (!isPrivate(addr)) continue;
        Interface i;
        i.Name = name;
        i.Addr = addr;
        i.Link = looksVirtual({name}) ? kVirtual : sysfsLink(name);
        i.Gateway = gateways.count(name) != 0;
        out.push_back(std::move(i));
    }
    ::freeifaddrs(list);
    return out;
}

std::pair<Interface, bool> Preferred(const Ctx& ctx) {
    auto list = platformInterfaces();
    if (list.empty() || ctx->done()) return {Interface{}, false};
    // A documentation address (RFC 5737): the route lookup only, nothing is sent.
    auto route = localAddressToward({192, 0, 2, 1}, 9);
    return choosePreferred(list, route ? &*route : nullptr);
}

Link linkOf(const net::Ipv4& address) {
    for (const auto& i : platformInterfaces()) {
        if (i.Addr == address) return i.Link;
    }
    return kUnknown;
}

Link RouteLink(const Ctx& ctx, const net::Ipv4& address, std::uint16_t port) {
    if (ctx->done()) return kUnknown;
    auto local = localAddressToward(address, port);
    if (!local) return kUnknown;
    return linkOf(*local);
}

}  // namespace corvantis::netinfo
