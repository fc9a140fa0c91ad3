#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/ports.hpp"

using namespace corvantis::test;

TEST(TempDir, IsPrivateAndRemovedWithItsContent) {
    std::filesystem::path kept;
    std::filesystem::path removed;
    {
        TempDir a("corvantis-a");
        TempDir b("corvantis-a");
        ASSERT_FALSE(a.path().empty());
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(std::filesystem::is_directory(a.path()));
        EXPECT_EQ(a.path().filename().string().rfind("corvantis-a.", 0), 0u);
        std::filesystem::create_directories(a / "deep" / "er");
        ASSERT_TRUE(writeFile(a / "deep" / "er" / "f.txt", "x"));
        removed = a.path();
        b.keep();
        kept = b.path();
    }
    EXPECT_FALSE(std::filesystem::exists(removed));
    EXPECT_TRUE(std::filesystem::exists(kept));
    std::filesystem::remove_all(kept);
}

TEST(Artifacts, PathIsNamedAfterTheRunningTest) {
    auto p = artifactPath("shot.png");
    EXPECT_EQ(p.filename().string(), "Artifacts.PathIsNamedAfterTheRunningTest-shot.png");
    EXPECT_TRUE(std::filesystem::is_directory(p.parent_path()));
}

TEST(Ports, FreePortsCanBeBound) {
    struct Case {
        int type;
        corvantis::Result<int> (*pick)(const std::string&);
    } cases[] = {{SOCK_STREAM, freeTcpPort}, {SOCK_DGRAM, freeUdpPort}};
    for (const auto& c : cases) {
        auto port = c.pick("127.0.0.1");
        ASSERT_TRUE(port.ok()) << port.error().text();
        EXPECT_GT(*port, 0);
        EXPECT_LT(*port, 65536);
        int fd = ::socket(AF_INET, c.type, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(*port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << *port;
        ::close(fd);
    }
}

TEST(Ports, BadAddressesAreErrors) {
    for (const char* bad : {"", "localhost", "127.0.0.256", "::g"}) {
        auto port = freeTcpPort(bad);
        ASSERT_FALSE(port.ok()) << bad;
    }
    // A well-formed address this machine does not have cannot be bound.
    auto foreign = freeUdpPort("203.0.113.1");
    EXPECT_FALSE(foreign.ok());
    auto v6 = freeTcpPort("::1");
    if (v6.ok()) {
        EXPECT_GT(*v6, 0);  // hosts without IPv6 loopback report an error instead
    }
}
