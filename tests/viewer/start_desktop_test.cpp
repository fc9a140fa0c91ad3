// StartDesktop: the usual port first, any port when it is taken (and then every check uses the
// port in the page address), sharing switched on, and a stop that releases everything.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "viewer/fixtures.hpp"
#include "viewer/http_client.hpp"
#include "viewer/start_desktop.hpp"

namespace corvantis::viewertest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 (port 0: any), closed with the object.
class Occupied {
public:
    explicit Occupied(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 1) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Occupied() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string error_;
};

struct Page {
    std::uint16_t port = 0;
    std::string key;
};

Page parsePage(const std::string& address) {
    static const std::regex re(R"(^http://127\.0\.0\.1:(\d+)/#desktop=([A-Z2-7]{26})$)");
    std::smatch m;
    if (!std::regex_match(address, m, re)) return {};
    return Page{static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

json waitState(std::uint16_t port, const std::string& key, const std::string& state) {
    json j;
    for (int i = 0; i < 500; ++i) {
        auto r = get(port, "/api/host/status", {"X-Corvantis-Desktop: " + key});
        if (r && r->status == 200) {
            j = json::parse(r->body, nullptr, false);
            if (j.value("state", "") == state) return j;
        }
        std::this_thread::sleep_for(20ms);
    }
    return j;
}

TEST(StartDesktop, TakenPortGivesAnotherAndEveryCheckUsesIt) {
    Occupied taken;
    ASSERT_NE(taken.port(), 0) << taken.error();
    FakeRuns runs;
    viewer::StartOptions options;
    options.port = taken.port();
    options.env = runs.env();
    options.name = "测试机";
    auto started = viewer::StartDesktop(Context::background(), options);
    ASSERT_TRUE(started) << started.error().text();
    const Page page = parsePage(started->pageAddress);
    ASSERT_NE(page.port, 0) << "page address: (not shown, it holds the key)";
    EXPECT_NE(page.port, taken.port());

    const std::string rightHost = "127.0.0.1:" + std::to_string(page.port);
    const std::string wrongHost = "127.0.0.1:" + std::to_string(taken.port());
    auto ok = roundTrip(page.port, requestText("GET", "/", rightHost));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto wrong = roundTrip(page.port, requestText("GET", "/", wrongHost));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    auto wrongOrigin = roundTrip(page.port, requestText("POST", "/api/link", rightHost,
                                                       {"Origin: http://" + wrongHost, "Content-Type: application/json"},
                                                       "{}"));
    ASSERT_TRUE(wrongOrigin);
    EXPECT_EQ(wrongOrigin->status, 403);
    auto rightOrigin = roundTrip(page.port, requestText("POST", "/api/link", rightHost,
                                                       {"Origin: http://" + rightHost, "Content-Type: application/json"},
                                                       "{}"));
    ASSERT_TRUE(rightOrigin);
    EXPECT_EQ(rightOrigin->status, 400);  // past the guard: the empty invite does not parse
    auto hostRoute = get(page.port, "/api/host/status",
                         {"X-Corvantis-Desktop: " + page.key, "Origin: http://" + wrongHost});
    ASSERT_TRUE(hostRoute);
    EXPECT_EQ(hostRoute->status, 403);

    // Sharing was switched on at once.
    auto waiting = waitState(page.port, page.key, "waiting");
    EXPECT_EQ(waiting.value("state", ""), "waiting") << waiting.dump();
    EXPECT_EQ(waiting.value("name", ""), "测试机");

    started->stop();
    started->stop();  // a second stop is harmless
    // The port is free again and the host service is closed: it starts no more runs.
    auto rebind = viewer::localServer(page.port, std::nullopt);
    EXPECT_TRUE(rebind) << rebind.error().text();
    EXPECT_EQ(started->desktop->Start().state, "idle");
    EXPECT_EQ(runs.runs(), 1);
}

// A fresh network namespace of this thread, with its loopback up: the usual port is free there.
Status ownLoopback() {
    if (::unshare(CLONE_NEWNET) != 0) return Error(std::string("unshare: ") + std::strerror(errno));
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Error("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    if (!ok) return Error("bring lo up");
    return {};
}

TEST(StartDesktop, UsualPortFirstThenAnyPort) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
    // Everything runs on one thread that has moved into its own namespace; the serving threads it
    // starts inherit it.
    std::thread t([] {
        if (auto s = ownLoopback(); !s) {
            ADD_FAILURE() << s.error().text();
            return;
        }
        FakeRuns runs;
        viewer::StartOptions options;
        options.env = runs.env();
        auto first = viewer::StartDesktop(Context::background(), options);
        ASSERT_TRUE(first) << first.error().text();
        const Page a = parsePage(first->pageAddress);
        EXPECT_EQ(a.port, 48733);
        auto r = get(48733, "/");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 200);

        // A second copy (another user, say) finds the port taken and takes any other.
        FakeRuns runs2;
        options.env = runs2.env();
        auto second = viewer::StartDesktop(Context::background(), options);
        ASSERT_TRUE(second) << second.error().text();
        const Page b = parsePage(second->pageAddress);
        EXPECT_NE(b.port, 0);
        EXPECT_NE(b.port, 48733);
        EXPECT_NE(a.key, b.key);
        second->stop();
        first->stop();
        auto free = viewer::localServer(48733, std::nullopt);
        EXPECT_TRUE(free) << free.error().text();
    });
    t.join();
}

}  // namespace
}  // namespace corvantis::viewertest
