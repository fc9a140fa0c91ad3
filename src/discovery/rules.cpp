// The rules of discovery that need no socket: names, fingerprints, subnets, the announcement's
// wire form and the table of seen devices.
#include <algorithm>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/text.hpp"
#include "discovery/discovery.hpp"
#include "discovery/wake.hpp"

namespace corvantis::discovery {

namespace {

std::uint32_t toU32(const Ipv4& a) {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

Ipv4 fromU32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

std::uint32_t maskOf(int prefix) { return prefix <= 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

}  // namespace

nlohmann::ordered_json deviceJson(const Device& d) {
    nlohmann::ordered_json j;
    j["id"] = d.id;
    j["name"] = d.name;
    j["address"] = d.address;
    if (!d.mac.empty()) j["mac"] = d.mac;
    return j;
}

nlohmann::ordered_json devicesJson(const std::vector<Device>& list) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& d : list) arr.push_back(deviceJson(d));
    return arr;
}

bool Subnet::contains(const Ipv4& a) const {
    return (toU32(a) & maskOf(prefix)) == toU32(network);
}

bool Subnet::hostAddress(const Ipv4& a) const { return contains(a) && a != network && a != broadcast; }

bool privateOrLinkLocal(const Ipv4& a) {
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
}

std::optional<Subnet> subnetOf(const Ipv4& address, int prefix, std::string mac) {
    if (prefix < 1 || prefix > 30 || !privateOrLinkLocal(address)) return std::nullopt;
    const std::uint32_t mask = maskOf(prefix);
    Subnet s;
    s.local = address;
    s.network = fromU32(toU32(address) & mask);
    s.broadcast = fromU32(toU32(address) | ~mask);
    s.prefix = prefix;
    s.mac = std::move(mac);
    if (!privateOrLinkLocal(s.broadcast)) return std::nullopt;
    return s;
}

std::string macText(std::span<const std::uint8_t> hw) {
    if (hw.size() != 6) return {};
    Mac mac;
    std::copy(hw.begin(), hw.end(), mac.begin());
    if ((mac[0] & 1) != 0 || mac == Mac{}) return {};
    return macString(mac);
}

bool validDeviceName(std::string_view name) {
    if (!decodeUtf8(name)) return false;
    const auto cps = decodeUtf8(trimSpace(name));
    if (!cps || cps->empty() || cps->size() > 64) return false;
    return std::none_of(cps->begin(), cps->end(), [](char32_t c) { return isControl(c) || isFormat(c); });
}

std::optional<std::string> normalFingerprint(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    auto bytes = hexDecode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return hexEncode(*bytes);
}

std::string encodeAnnouncement(const Announcement& a) {
    nlohmann::ordered_json j;
    j["protocol"] = a.protocol;
    j["version"] = a.version;
    j["name"] = a.name;
    j["fingerprint"] = a.fingerprint;
    j["port"] = a.port;
    if (!a.mac.empty()) j["mac"] = a.mac;
    // Invalid UTF-8 cannot reach here (names are checked), but an encoding failure must not throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Device> decodeAnnouncement(std::string_view datagram, const Ipv4& sender,
                                         std::string_view ownFingerprint) {
    if (datagram.empty() || datagram.size() > kMaxDatagram || !decodeUtf8(datagram)) return std::nullopt;
    if (!privateOrLinkLocal(sender)) return std::nullopt;
    auto j = nlohmann::json::parse(datagram, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;

    // Each listed member, when present, must have its type; members not listed are ignored.
    auto text = [&j](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        if (it == j.end()) return std::string();
        if (!it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto integer = [&j](const char* key) -> std::optional<std::int64_t> {
        auto it = j.find(key);
        if (it == j.end()) return std::int64_t{0};
        if (!it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };
    auto protocol = text("protocol"), name = text("name"), fingerprint = text("fingerprint"), mac = text("mac");
    auto version = integer("version"), port = integer("port");
    if (!protocol || !name || !fingerprint || !mac || !version || !port) return std::nullopt;
    if (*port < 0 || *port > 65535) return std::nullopt;

    if (*protocol != "corvantis" || *version != 1 || *port == 0) return std::nullopt;
    auto fp = normalFingerprint(*fingerprint);
    if (!validDeviceName(*name) || !fp) return std::nullopt;
    if (*fp == ownFingerprint) return std::nullopt;

    Device d;
    d.id = *fp;
    d.Fingerprint = *fp;
    d.name = trimSpace(*name);
    d.address = net::Endpoint{sender, static_cast<std::uint16_t>(*port)}.text();
    if (auto m = parseWakeMAC(*mac)) d.mac = macString(*m);
    return d;
}

bool DeviceTable::record(const Device& d, const Ipv4& sender, const std::vector<Subnet>& subnets,
                         Clock::time_point now) {
    const bool inside = std::any_of(subnets.begin(), subnets.end(), [&](const Subnet& s) { return s.hostAddress(sender); });
    if (!inside) return false;
    if (seen_.find(d.id) == seen_.end() && seen_.size() >= kMaxDevices) {
        expire(now);
        if (seen_.size() >= kMaxDevices) return false;
    }
    seen_[d.id] = Seen{d, now};
    return true;
}

void DeviceTable::expire(Clock::time_point now) {
    std::erase_if(seen_, [now](const auto& e) { return now - e.second.at >= kExpiry; });
}

std::vector<Device> DeviceTable::current(Clock::time_point now) {
    expire(now);
    std::vector<Device> out;
    out.reserve(seen_.size());
    for (const auto& [id, s] : seen_) out.push_back(s.device);
    return out;
}

void sortDevices(std::vector<Device>& list) {
    std::sort(list.begin(), list.end(), [](const Device& a, const Device& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
}

}  // namespace corvantis::discovery
