// LAN discovery: every sharing computer announces itself by a small UDP broadcast on each directly
// attached private subnet every 2 s and listens for the others. A device is known by the SHA-256
// fingerprint of its host certificate, so a connection request can pin it without an invite.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/net.hpp"

namespace corvantis::discovery {

using Ipv4 = net::Ipv4;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint16_t kPort = 48732;
inline constexpr std::size_t kMaxDatagram = 768;
inline constexpr std::size_t kMaxDevices = 64;
inline constexpr auto kAnnounceEvery = std::chrono::seconds(2);
inline constexpr auto kExpiry = std::chrono::seconds(7);

inline constexpr std::string_view kBadOwnAddressText =
    "discovery requires a local IPv4 listener address and port";
inline constexpr std::string_view kBadOwnIdentityText =
    "discovery requires a device name and a SHA-256 fingerprint";

// A discovered peer as the page sees it; `Fingerprint` stays in memory only.
struct Device {
    std::string id;       // lower-case fingerprint
    std::string name;
    std::string address;  // "10.77.0.11:41234": the sender's address and the announced port
    std::string mac;      // "02:11:22:33:44:55" or empty
    std::string Fingerprint;

    friend bool operator==(const Device&, const Device&) = default;
};

// {"id", "name", "address", "mac" (left out when empty)} in this order.
nlohmann::ordered_json deviceJson(const Device& d);
nlohmann::ordered_json devicesJson(const std::vector<Device>& list);

// One usable address of a broadcast-capable interface.
struct Subnet {
    Ipv4 local{};
    Ipv4 network{};
    Ipv4 broadcast{};
    int prefix = 0;
    std::string mac;  // the interface's hardware address, or empty

    [[nodiscard]] bool contains(const Ipv4& a) const;
    // Inside the subnet and neither its network nor its broadcast address.
    [[nodiscard]] bool hostAddress(const Ipv4& a) const;
    friend bool operator==(const Subnet&, const Subnet&) = default;
};

// Private (10/8, 172.16/12, 192.168/16) or link-local (169.254/16).
bool privateOrLinkLocal(const Ipv4& a);
// The subnet of an interface address, when it is usable for discovery: private or link-local
// address and broadcast, prefix length 1 to 30.
std::optional<Subnet> subnetOf(const Ipv4& address, int prefix, std::string mac);
// Hardware address as lower-case pairs with colons, only for 6-byte, unicast, non-zero ones.
std::string macText(std::span<const std::uint8_t> hw);

// Trimmed, non-empty, valid UTF-8, at most 64 code points, no control or format character.
bool validDeviceName(std::string_view name);
// 64 hexadecimal digits (either case) → lower case; nothing otherwise.
std::optional<std::string> normalFingerprint(std::string_view text);

struct Announcement {
    std::string protocol = "corvantis";
    int version = 1;
    std::string name;
    std::string fingerprint;
    std::uint16_t port = 0;
    std::string mac;  // left out when empty
};
std::string encodeAnnouncement(const Announcement& a);

// The device a datagram announces, or nothing when any rule refuses it (size, UTF-8, sender
// neither private nor link-local, JSON shape, protocol, version, port, name, fingerprint, own).
std::optional<Device> decodeAnnouncement(std::string_view datagram, const Ipv4& sender,
                                         std::string_view ownFingerprint);

// The seen devices: at most 64, each gone 7 s after its last announcement.
class DeviceTable {
public:
    // Stores a decoded device from `sender`; false when the sender lies in no current subnet (or
    // is a network or broadcast address there) or the table is full of fresh devices.
    bool record(const Device& d, const Ipv4& sender, const std::vector<Subnet>& subnets, Clock::time_point now);
    void expire(Clock::time_point now);
    // Drops stale entries and copies the rest out, unsorted (callers sort outside their lock).
    std::vector<Device> current(Clock::time_point now);
    void clear() { seen_.clear(); }
    [[nodiscard]] std::size_t size() const { return seen_.size(); }

private:
    struct Seen {
        Device device;
        Clock::time_point at;
    };
    std::map<std::string, Seen> seen_;
};

// Sorted as the page lists them: by name, then by id (both as byte strings).
void sortDevices(std::vector<Device>& list);

// The directly attached subnets usable for discovery and Wake-on-LAN.
std::vector<Subnet> localSubnets();

// The announcing computer.
struct Own {
    std::string name;
    std::string address;      // "10.77.0.11:41234": the host's listen address and port
    std::string fingerprint;  // 64 hexadecimal digits
};

// What start checks before it touches a socket: the announcement and the own IPv4 address, or
// the texts "discovery requires a local IPv4 listener address and port" and "discovery requires a
// device name and a SHA-256 fingerprint".
struct Announcing {
    Announcement announcement;
    Ipv4 address{};
};
Result<Announcing> announcingFor(const Own& own);

namespace detail {
class listener;
}

class Service {
public:
    // Devices heard within the last 7 s, sorted by name and then id.
    std::vector<Device> Devices();
    // Stops announcing and listening and waits for the service's task; clears the list.
    void Close();
    // True once the service has stopped (closed, cancelled, or its socket failed).
    [[nodiscard]] bool done() const { return ctx_->done(); }
    // The UDP port the service listens and announces on.
    [[nodiscard]] std::uint16_t port() const { return port_; }

    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    struct Private {};
    Service(Private, Ctx ctx, std::unique_ptr<detail::listener> socket, std::uint16_t port);

private:
    friend Result<std::shared_ptr<Service>> start(const Ctx&, std::uint16_t, const Own&);
    void run(Announcement announcement, Ipv4 ownAddress);
    void receive(std::string ownFingerprint);

    std::unique_ptr<detail::listener> socket_;
    Ctx ctx_;
    std::thread task_;
    std::mutex closeMu_;  // one joiner at a time
    std::mutex mu_;
    DeviceTable devices_;
    std::vector<Subnet> subnets_;
    std::uint16_t port_ = 0;
};

// Binds UDP `port` on all addresses for this program alone and starts announcing `own` at once.
Result<std::shared_ptr<Service>> start(const Ctx& ctx, std::uint16_t port, const Own& own);

}  // namespace corvantis::discovery
