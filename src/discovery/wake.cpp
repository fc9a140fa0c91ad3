#include "discovery/wake.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/text.hpp"
#include "discovery/socket.hpp"

namespace corvantis::discovery {

const Error& errWakeBadMAC() {
    static const Error e("Wake-on-LAN requires a nonzero unicast MAC address");
    return e;
}
const Error& errWakeBadTarget() {
    static const Error e("Wake-on-LAN target must be on a directly attached private IPv4 subnet");
    return e;
}
const Error& errWakeNoInterface() {
    static const Error e("no private IPv4 broadcast interface for Wake-on-LAN");
    return e;
}

namespace {

std::optional<Bytes> hexGroups(std::string_view s, std::size_t group, char sep) {
    std::string digits;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((i + 1) % (group + 1) == 0) {
            if (s[i] != sep) return std::nullopt;
            continue;
        }
        digits.push_back(s[i]);
    }
    return hexDecode(digits);
}

std::optional<Bytes> macBytes(std::string_view s) {
    if (s.size() == 12) return hexDecode(s);
    // The standard notations of a 6-byte address; one separator kind throughout.
    if (s.size() == 17 && (s[2] == ':' || s[2] == '-')) return hexGroups(s, 2, s[2]);
    if (s.size() == 14 && s[4] == '.') return hexGroups(s, 4, '.');
    return std::nullopt;
}

}  // namespace

Result<Mac> parseWakeMAC(std::string_view text) {
    const std::string s = trimSpace(text);
    if (s.size() > 17) return errWakeBadMAC();
    auto bytes = macBytes(s);
    if (!bytes || bytes->size() != 6) return errWakeBadMAC();
    Mac mac;
    std::copy(bytes->begin(), bytes->end(), mac.begin());
    if ((mac[0] & 1) != 0 || mac == Mac{}) return errWakeBadMAC();
    return mac;
}

std::string macString(const Mac& mac) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4],
                       mac[5]);
}

Result<std::optional<Ipv4>> wakeAddress(std::string_view text) {
    const std::string s = trimSpace(text);
    if (s.empty()) return std::optional<Ipv4>{};
    if (s.size() > 21) return errWakeBadTarget();
    std::string_view host = s;
    if (auto colon = host.find(':'); colon != std::string_view::npos) {
        if (!net::parsePort(host.substr(colon + 1))) return errWakeBadTarget();
        host = host.substr(0, colon);
    }
    auto a = net::parseIpv4(host);
    if (!a || !privateOrLinkLocal(*a)) return errWakeBadTarget();
    return std::optional<Ipv4>{*a};
}

Result<std::vector<Subnet>> wakeSubnets(const std::optional<Ipv4>& target, const std::vector<Subnet>& subnets) {
    if (subnets.empty()) return errWakeNoInterface();
    if (!target) return subnets;
    int longest = -1;
    for (const auto& s : subnets) {
        if (s.contains(*target)) longest = std::max(longest, s.prefix);
    }
    std::vector<Subnet> out;
    for (const auto& s : subnets) {
        if (s.prefix == longest && s.hostAddress(*target)) out.push_back(s);
    }
    if (out.empty()) return errWakeBadTarget();
    return out;
}

std::array<std::uint8_t, 102> magicPacket(const Mac& mac) {
    std::array<std::uint8_t, 102> p;
    std::fill_n(p.begin(), 6, 0xff);
    for (int i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), p.begin() + 6 + i * 6);
    return p;
}

Status wakeOn(const Ctx& ctx, std::string_view macText, std::string_view address, const std::vector<Subnet>& subnets,
              const SendFn& send) {
    auto mac = parseWakeMAC(macText);
    if (!mac) return mac.error();
    auto target = wakeAddress(address);
    if (!target) return target.error();
    if (auto err = ctx->err()) return *err;
    auto chosen = wakeSubnets(*target, subnets);
    if (!chosen) return chosen.error();
    const auto packet = magicPacket(*mac);
    std::vector<std::string> failures;
    bool sent = false;
    for (const auto& s : *chosen) {
        if (auto err = ctx->err()) return *err;
        Status st = send(s.local, s.broadcast, kWakePort, packet);
        if (st) sent = true;
        else failures.push_back(st.error().text());
    }
    if (sent) return {};
    return wrap("send Wake-on-LAN packet: %w", Error(fmt::format("{}", fmt::join(failures, "; "))));
}

Status Wake(const Ctx& ctx, std::string_view mac, std::string_view address) {
    return wakeOn(ctx, mac, address, localSubnets(), detail::sendFrom);
}

}  // namespace corvantis::discovery
