#include "base/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace corvantis::net {

std::string formatIpv4(const Ipv4& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

std::string Endpoint::addressText() const { return formatIpv4(address); }

std::string Endpoint::text() const { return addressText() + ":" + std::to_string(port); }

std::optional<Ipv4> parseIpv4(std::string_view text) {
    Ipv4 out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto dot = text.find('.');
        if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
        std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
        unsigned v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + unsigned(c - '0');
        }
        if (v > 255) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(v);
        text = i < 3 ? text.substr(dot + 1) : std::string_view();
    }
    return out;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint32_t(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

std::optional<Endpoint> parseEndpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto address = parseIpv4(text.substr(0, colon));
    auto port = parsePort(text.substr(colon + 1));
    if (!address || !port || *port == 0) return std::nullopt;
    return Endpoint{*address, *port};
}

std::optional<Ipv4> unmapIpv4(std::string_view text) {
    if (auto v4 = parseIpv4(text)) return v4;
    if (text.find(':') == std::string_view::npos || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    std::string buf(text);
    in6_addr a{};
    if (inet_pton(AF_INET6, buf.c_str(), &a) != 1 || !IN6_IS_ADDR_V4MAPPED(&a)) return std::nullopt;
    return Ipv4{a.s6_addr[12], a.s6_addr[13], a.s6_addr[14], a.s6_addr[15]};
}

bool isLocal(const Ipv4& a) {
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
           isLoopback(a) || (a[0] == 169 && a[1] == 254);
}

bool isLocal(std::string_view address) {
    auto ip = parseIpv4(address);
    return ip && isLocal(*ip);
}

bool isLoopback(const Ipv4& a) { return a[0] == 127; }

}  // namespace corvantis::net
