#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace corvantis::test {
namespace {

Result<int> freePort(const std::string& address, int type) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof *v6;
    } else {
        return Error(fmt::format("free port: \"{}\" is not an IP address", address));
    }
    int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error("free port: socket: " + std::error_code(errno, std::system_category()).message());
    int port = -1;
    int err = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        err = errno;
    } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        err = errno;
    } else {
        port = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    }
    ::close(fd);
    if (err != 0) {
        return Error(fmt::format("free port on {}: {}", address,
                                 std::error_code(err, std::system_category()).message()));
    }
    return port;
}

}  // namespace

Result<int> freeTcpPort(const std::string& address) { return freePort(address, SOCK_STREAM); }
Result<int> freeUdpPort(const std::string& address) { return freePort(address, SOCK_DGRAM); }

}  // namespace corvantis::test
