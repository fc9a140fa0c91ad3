// The sockets behind discovery and Wake-on-LAN (internal).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "discovery/discovery.hpp"

namespace corvantis::discovery::detail {

// The listening socket: IPv4, all addresses, one port, for this socket alone. `interrupt` wakes a
// blocked `receive` from another thread.
class listener {
public:
    static Result<std::unique_ptr<listener>> open(std::uint16_t port);
    ~listener();
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    struct datagram {
        std::size_t size = 0;
        Ipv4 sender{};
    };
    // The next datagram into `buffer`; nothing once interrupted; an error when the socket fails.
    Result<std::optional<datagram>> receive(std::span<std::uint8_t> buffer);
    void interrupt();
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    listener(int fd, int wake, std::uint16_t port) : fd_(fd), wake_(wake), port_(port) {}
    int fd_ = -1;
    int wake_ = -1;  // eventfd
    std::uint16_t port_ = 0;
};

// One datagram to `to`:`port` from a new socket bound to `local` (so it leaves through that
// interface), broadcast allowed, with a 200 ms send deadline.
Status sendFrom(const Ipv4& local, const Ipv4& to, std::uint16_t port, std::span<const std::uint8_t> data);

}  // namespace corvantis::discovery::detail
