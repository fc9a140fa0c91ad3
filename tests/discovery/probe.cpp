// The lab test's tool inside a namespace:
//   serve NAME FINGERPRINT ADDRESS:PORT [UDPPORT]  runs a discovery service; prints "started" and
//                                                  then "devices <json>" whenever the list changes
//                                                  ("stopped" when the service ends); "close" or
//                                                  end of input closes it
//   send SOURCE DEST PORT HEX                      one UDP datagram with any source address (raw)
//   send -                                         the same for every "SOURCE DEST PORT HEX" line of
//                                                  the input
//   hold PORT [reuse]                              keeps a UDP socket on PORT (with SO_REUSEADDR and
//                                                  SO_REUSEPORT when asked); prints "bound" or "refused"
//   wake MAC ADDRESS                               Wake; prints "sent" or "error: <text>"
//   capture PORT                                   prints "from S to D len N hex H" per datagram
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "base/codec.hpp"
#include "discovery/discovery.hpp"
#include "discovery/wake.hpp"

using namespace corvantis;
using namespace corvantis::discovery;

namespace {

int usage() {
    std::cerr << "usage: serve|send|hold|wake|capture ...\n";
    return 2;
}

int serve(int argc, char** argv) {
    if (argc < 5) return usage();
    std::uint16_t port = argc > 5 ? static_cast<std::uint16_t>(std::stoi(argv[5])) : kPort;
    auto ctx = Context::withCancel(Context::background());
    auto s = start(ctx, port, Own{argv[2], argv[4], argv[3]});
    if (!s) {
        std::cout << "error: " << s.error().text() << std::endl;
        return 1;
    }
    std::cout << "started" << std::endl;
    std::atomic<bool> quit = false;
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line) && line != "close") {
        }
        quit = true;
    });
    std::string last = "[]";
    bool reported = false;
    while (!quit && !(*s)->done()) {
        std::string now = devicesJson((*s)->Devices()).dump();
        if (now != last || !reported) {
            std::cout << "devices " << now << std::endl;
            last = now;
            reported = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool failed = (*s)->done() && !quit;
    (*s)->Close();
    std::cout << "stopped" << std::endl;
    if (failed) std::_Exit(1);  // the socket failed; the input thread still waits on stdin
    input.join();
    return 0;
}

std::uint16_t checksum(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (n % 2) sum += p[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

int sendOne(const std::string& source, const std::string& dest, const std::string& port, const std::string& hex) {
    in_addr src{}, dst{};
    if (inet_pton(AF_INET, source.c_str(), &src) != 1 || inet_pton(AF_INET, dest.c_str(), &dst) != 1) return usage();
    auto payload = hexDecode(hex);
    if (!payload) return usage();
    std::vector<std::uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload->size());
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 1;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    ip->saddr = src.s_addr;
    ip->daddr = dst.s_addr;
    ip->check = checksum(ip, sizeof(iphdr));
    udp->source = htons(40000);
    udp->dest = htons(static_cast<std::uint16_t>(std::stoi(port)));
    udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload->size()));
    udp->check = 0;  // optional for IPv4
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload->data(), payload->size());

    int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        std::perror("raw socket");
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = dst;
    if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        std::perror("sendto");
        return 1;
    }
    ::close(fd);
    return 0;
}

int sendRaw(int argc, char** argv) {
    if (argc == 3 && std::string(argv[2]) == "-") {
        std::string src, dst, port, hex;
        while (std::cin >> src >> dst >> port >> hex) {
            if (int rc = sendOne(src, dst, port, hex); rc != 0) return rc;
        }
        return 0;
    }
    if (argc < 6) return usage();
    return sendOne(argv[2], argv[3], argv[4], argv[5]);
}

int hold(int argc, char** argv) {
    if (argc < 3) return usage();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (argc > 3 && std::string(argv[3]) == "reuse") {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[2])));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::cout << "refused " << std::strerror(errno) << std::endl;
        return 1;
    }
    std::cout << "bound" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

int wake(int argc, char** argv) {
    if (argc < 4) return usage();
    auto st = Wake(Context::background(), argv[2], argv[3]);
    if (st) std::cout << "sent" << std::endl;
    else std::cout << "error: " << st.error().text() << std::endl;
    return st ? 0 : 1;
}

int capture(int argc, char** argv) {
    if (argc < 3) return usage();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[2])));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::perror("bind");
        return 1;
    }
    std::cout << "capturing" << std::endl;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        sockaddr_in from{};
        char control[256];
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, 0);
        if (n < 0) return 1;
        char dst[INET_ADDRSTRLEN] = "?", src[INET_ADDRSTRLEN] = "?";
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                inet_ntop(AF_INET, &info.ipi_addr, dst, sizeof dst);
            }
        }
        inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
        std::cout << "from " << src << " to " << dst << " len " << n << " hex "
                  << hexEncode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n))) << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    if (cmd == "serve") return serve(argc, argv);
    if (cmd == "send") return sendRaw(argc, argv);
    if (cmd == "hold") return hold(argc, argv);
    if (cmd == "wake") return wake(argc, argv);
    if (cmd == "capture") return capture(argc, argv);
    return usage();
}
