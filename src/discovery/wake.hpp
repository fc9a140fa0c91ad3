// Wake-on-LAN: the standard magic packet, sent from this computer to the directed broadcast
// address of each directly attached private subnet that can reach the device.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "discovery/discovery.hpp"

namespace corvantis::discovery {

using Mac = std::array<std::uint8_t, 6>;

inline constexpr std::uint16_t kWakePort = 9;

// Distinguished errors; test with Error::is through any wrapping.
const Error& errWakeBadMAC();        // "Wake-on-LAN requires a nonzero unicast MAC address"
const Error& errWakeBadTarget();     // "Wake-on-LAN target must be on a directly attached private IPv4 subnet"
const Error& errWakeNoInterface();   // "no private IPv4 broadcast interface for Wake-on-LAN"

// Trimmed, at most 17 characters: twelve plain hexadecimal digits, or colon- or hyphen-separated
// pairs, or dot-separated groups of four; 6 bytes, unicast, not all zero.
Result<Mac> parseWakeMAC(std::string_view text);
// "02:11:22:33:44:55".
std::string macString(const Mac& mac);

// Empty (after trimming) means no target; otherwise an IPv4 address, optionally with a port that is
// ignored, at most 21 characters, private or link-local.
Result<std::optional<Ipv4>> wakeAddress(std::string_view text);

// Every subnet without a target; with one, the longest-prefix subnets containing it where it is a
// host address.
Result<std::vector<Subnet>> wakeSubnets(const std::optional<Ipv4>& target, const std::vector<Subnet>& subnets);

// Six 0xFF bytes, then the MAC sixteen times.
std::array<std::uint8_t, 102> magicPacket(const Mac& mac);

// Sends one datagram from `local` to `to`:`port`.
using SendFn = std::function<Status(const Ipv4& local, const Ipv4& to, std::uint16_t port,
                                    std::span<const std::uint8_t> data)>;

// The rules of Wake on a given subnet table and sender.
Status wakeOn(const Ctx& ctx, std::string_view mac, std::string_view address, const std::vector<Subnet>& subnets,
              const SendFn& send);

// Sends the magic packet for `mac` on the subnets that reach `address` (all of them without one).
Status Wake(const Ctx& ctx, std::string_view mac, std::string_view address);

}  // namespace corvantis::discovery
