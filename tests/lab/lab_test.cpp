// The lab itself: hosts reach each other and nothing else, impairments act, teardown is complete.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "lab/lab.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"

using namespace corvantis;
using namespace corvantis::test;
using namespace std::chrono_literals;

namespace {

std::set<std::string> labNamespaces(const std::string& prefix) {
    std::set<std::string> out;
    auto r = run({"ip", "netns", "list"});
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        auto name = line.substr(0, line.find(' '));
        if (name.rfind(prefix + "-", 0) == 0) out.insert(name);
    }
    return out;
}

std::set<std::string> rootLinks() {
    std::set<std::string> out;
    auto r = run({"ip", "-o", "link", "show"});
    std::istringstream in(r.output);
    std::string line;
    static const std::regex name(R"(^\d+:\s+([^:@]+))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, name)) out.insert(m[1]);
    }
    return out;
}

std::string trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
    return s;
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

bool gone(pid_t pid) {
    for (int i = 0; i < 250 && alive(pid); ++i) std::this_thread::sleep_for(20ms);
    return !alive(pid);
}

// Replies received by `ping -c count` from host `from` to `to`.
int pingReplies(const Lab& lab, int from, const std::string& to, int count) {
    auto r = lab.run(from, "ping -n -q -c " + std::to_string(count) + " -i 0.005 -W 1 " + to, 120s);
    std::smatch m;
    static const std::regex received(R"((\d+) received)");
    if (!std::regex_search(r.output, m, received)) return -1;
    return std::stoi(m[1]);
}

// A TCP echo server bound to one lab address; prints "listening" when it accepts.
const char* kEchoServer = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen()
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.sendall(c.recv(1024))
    c.close()
)";

}  // namespace

TEST(Lab, HostsReachEachOtherByPingAndTcp) {
    Lab lab(2);
    if (!lab.up()) return;
    EXPECT_EQ(Lab::address(1), "10.77.0.11");
    EXPECT_EQ(Lab::address(2), "10.77.0.12");
    EXPECT_EQ(lab.ns(2), lab.prefix() + "-h2");

    auto addr = lab.run(2, "ip -4 -o addr show dev eth0; cat /sys/class/net/eth0/mtu");
    ASSERT_EQ(addr.exitCode, 0) << addr.output;
    EXPECT_NE(addr.output.find("inet 10.77.0.12/24"), std::string::npos) << addr.output;
    EXPECT_NE(addr.output.find("\n1500"), std::string::npos) << "own /sys inside the host: " << addr.output;

    EXPECT_EQ(pingReplies(lab, 1, Lab::address(2), 3), 3);
    EXPECT_EQ(pingReplies(lab, 2, Lab::address(1), 3), 3);

    auto server = lab.spawn(2, {"python3", "-c", kEchoServer, Lab::address(2), "7000"});
    ASSERT_TRUE(server.ok()) << server.error().text();
    ASSERT_TRUE((*server)->waitForLine("^listening$", 20s).ok()) << (*server)->describe();
    auto client = lab.run(1,
        "python3 -c 'import socket; c = socket.create_connection((\"10.77.0.12\", 7000), 5); "
        "c.sendall(b\"hello-lab\"); print(c.recv(64).decode())'", 30s);
    EXPECT_EQ(client.exitCode, 0) << client.output;
    EXPECT_EQ(client.output, "hello-lab");
}

TEST(Lab, NothingOutsideTheLabIsReachable) {
    Lab lab(2);
    if (!lab.up()) return;
    auto routes = lab.run(1, "ip -4 route show; ip -6 route show default");
    ASSERT_EQ(routes.exitCode, 0);
    EXPECT_EQ(trim(routes.output), "10.77.0.0/24 dev eth0 proto kernel scope link src 10.77.0.11")
        << "only the lab's own network, no default route";

    auto links = lab.run(1, "ls /sys/class/net | sort | tr '\\n' ' '");
    EXPECT_EQ(links.output, "eth0 lo ");

    // Documentation addresses (never routed anywhere) stand in for "any address outside".
    for (const char* dst : {"198.51.100.7", "203.0.113.5", "10.77.1.1"}) {
        auto r = lab.run(1, std::string("ip route get ") + dst);
        EXPECT_NE(r.exitCode, 0) << dst << ": " << r.output;
        EXPECT_NE(r.output.find("unreachable"), std::string::npos) << r.output;
        auto send = lab.run(1, std::string("python3 -c 'import socket; socket.socket(socket.AF_INET, "
                                           "socket.SOCK_DGRAM).sendto(b\"x\", (\"") +
                                   dst + "\", 9))'");
        EXPECT_NE(send.exitCode, 0) << dst;
        EXPECT_NE(send.output.find("Network is unreachable"), std::string::npos) << send.output;
    }

    // The machine's loopback is not the host's: a server there is invisible inside the lab.
    auto outside = Process::Spawn({.argv = {"python3", "-c", kEchoServer, "127.0.0.1", "7001"}});
    ASSERT_TRUE(outside.ok()) << outside.error().text();
    ASSERT_TRUE((*outside)->waitForLine("^listening$", 20s).ok()) << (*outside)->describe();
    auto r = lab.run(1, "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", 7001), 5)'");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("Connection refused"), std::string::npos) << r.output;
}

TEST(Lab, GuardedDefaultRouteKeepsReachInsideTheLab) {
    Lab lab(2);
    if (!lab.up()) return;
    ASSERT_TRUE(lab.defaultRoute(1).ok());
    auto routes = lab.run(1, "ip -4 route show default");
    EXPECT_EQ(trim(routes.output), "default dev eth0 scope link");

    // The route exists, the reach does not: outside addresses are refused before leaving the host.
    const char* probe = R"(python3 -c '
import socket, sys
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    u.sendto(b"x", (sys.argv[1], 9)); print("udp sent")
except OSError as e: print("udp", e.strerror)
try:
    socket.create_connection((sys.argv[1], 80), 5); print("tcp connected")
except OSError as e: print("tcp", e.strerror)
' )";
    auto out = lab.run(1, std::string(probe) + "203.0.113.5");
    EXPECT_EQ(out.output, "udp Operation not permitted\ntcp Connection refused") << out.output;
    // Inside the lab, unicast and broadcast still work.
    EXPECT_EQ(pingReplies(lab, 1, Lab::address(2), 2), 2);
    auto bcast = lab.run(1, "python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                            "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); "
                            "s.sendto(b\"x\", (\"255.255.255.255\", 9)); print(\"ok\")'");
    EXPECT_EQ(bcast.output, "ok");

    ASSERT_TRUE(lab.defaultRoute(1, false).ok());
    EXPECT_EQ(lab.run(1, "ip -4 route show default").output, "");
    EXPECT_EQ(lab.run(1, "nft list ruleset").output, "");
}

TEST(Lab, TeardownRemovesNamespacesAndProcesses) {
    if (!Lab::available()) GTEST_SKIP() << Lab::available().error().text();
    auto linksBefore = rootLinks();
    std::string prefix;
    pid_t escaped = 0;
    {
        Lab lab(3);
        if (!lab.up()) return;
        prefix = lab.prefix();
        EXPECT_EQ(labNamespaces(prefix),
                  (std::set<std::string>{prefix + "-sw", prefix + "-h1", prefix + "-h2", prefix + "-h3"}));
        // A process that left the group of whoever started it; only the lab knows it is there. It
        // writes its pid once it has its own session, so run() ending the shell's group misses it.
        TempDir dir("corvantis-lab");
        auto pidFile = (dir / "pid").string();
        auto r = lab.run(3, "setsid sh -c 'echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile +
                                "; exec sleep 300' </dev/null >/dev/null 2>&1 & "
                                "while [ ! -s " + pidFile + " ]; do sleep 0.05; done; cat " + pidFile);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        escaped = std::stoi(r.output);
        ASSERT_TRUE(alive(escaped));
        EXPECT_TRUE(rootLinks() == linksBefore) << "lab interfaces never appear in the caller's namespace";
    }
    EXPECT_TRUE(labNamespaces(prefix).empty());
    EXPECT_TRUE(gone(escaped)) << "pid " << escaped << " survived teardown";
    EXPECT_TRUE(rootLinks() == linksBefore);
    // Down again is harmless.
    EXPECT_EQ(run({"bash", Lab::script(), "down", prefix}).exitCode, 0);
}

namespace {
std::string gFailedPrefix;
pid_t gFailedChild = 0;

void failingTestWithALab() {
    Lab lab(2);
    if (!lab.up()) return;
    gFailedPrefix = lab.prefix();
    auto p = lab.spawn(1, {"sleep", "300"});
    ASSERT_TRUE(p.ok());
    gFailedChild = (*p)->pid();
    ASSERT_EQ(1, 2) << "deliberate failure with a lab up";
}
}  // namespace

TEST(Lab, TeardownAlsoAfterAFailedAssertion) {
    if (!Lab::available()) GTEST_SKIP() << Lab::available().error().text();
    EXPECT_FATAL_FAILURE(failingTestWithALab(), "deliberate failure with a lab up");
    ASSERT_FALSE(gFailedPrefix.empty());
    EXPECT_TRUE(labNamespaces(gFailedPrefix).empty());
    EXPECT_TRUE(gone(gFailedChild));
}

TEST(Lab, GcRemovesLabsOfDeadOwners) {
    if (!Lab::available()) GTEST_SKIP() << Lab::available().error().text();
    // A pid that has just ended stands in for a test that crashed with its lab up.
    auto dead = Process::Spawn({.argv = {"true"}});
    ASSERT_TRUE(dead.ok());
    pid_t pid = (*dead)->pid();
    (*dead)->stop();
    dead->reset();
    std::string orphan = "cl" + std::to_string(pid) + "-1";
    auto up = run({"bash", Lab::script(), "up", orphan, "1"});
    ASSERT_EQ(up.exitCode, 0) << up.output;

    Lab lab(1);  // a new lab collects labs of owners that are gone
    if (!lab.up()) return;
    EXPECT_TRUE(labNamespaces(orphan).empty()) << orphan << " was left behind";
    EXPECT_EQ(labNamespaces(lab.prefix()).size(), 2u) << "the live lab stays";
    (void)run({"bash", Lab::script(), "down", orphan});
}

TEST(Lab, LossDropsTheGivenShareOfPackets) {
    Lab lab(2);
    if (!lab.up()) return;
    // 200 echo requests; the expected replies, and a range wide enough (> 5 standard deviations)
    // that chance never fails the test while a wrong rule always does.
    struct Case {
        int percent;
        Direction dir;
        int low, high;
    } cases[] = {
        {0, Direction::Both, 200, 200},
        {50, Direction::In, 60, 140},     // only requests dropped: 50 %
        {50, Direction::Both, 20, 85},    // request and reply each: 25 % survive
        {100, Direction::Out, 0, 0},
        {0, Direction::Both, 200, 200},   // 0 removes the loss again
    };
    for (const auto& c : cases) {
        auto st = lab.loss(1, c.percent, c.dir);
        ASSERT_TRUE(st.ok()) << st.error().text();
        int replies = pingReplies(lab, 2, Lab::address(1), 200);
        EXPECT_GE(replies, c.low) << c.percent << "% dir " << static_cast<int>(c.dir);
        EXPECT_LE(replies, c.high) << c.percent << "% dir " << static_cast<int>(c.dir);
    }
    // Loss on host 1 never touches host 1's loopback.
    ASSERT_TRUE(lab.loss(1, 100).ok());
    EXPECT_EQ(pingReplies(lab, 1, "127.0.0.1", 20), 20);
}

TEST(Lab, RateLimitShapesBothDirections) {
    Lab lab(2);
    if (!lab.up()) return;
    ASSERT_TRUE(lab.rate(1, "2mbit").ok());
    auto out = lab.run(1, "tc qdisc show dev eth0");
    EXPECT_NE(out.output.find("tbf"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("rate 2Mbit"), std::string::npos) << out.output;

    // Traffic still flows, and it flows through the shaper.
    EXPECT_EQ(pingReplies(lab, 2, Lab::address(1), 20), 20);
    auto stats = lab.run(1, "tc -s qdisc show dev eth0");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(stats.output, m, std::regex(R"(Sent (\d+) bytes (\d+) pkt)"))) << stats.output;
    EXPECT_GE(std::stoi(m[2]), 20);
    auto sw = run({"ip", "netns", "exec", lab.switchNs(), "tc", "qdisc", "show", "dev", "h1"});
    EXPECT_NE(sw.output.find("rate 2Mbit"), std::string::npos) << "traffic towards host 1: " << sw.output;

    ASSERT_TRUE(lab.rate(1, "off").ok());
    out = lab.run(1, "tc qdisc show dev eth0");
    EXPECT_EQ(out.output.find("tbf"), std::string::npos) << out.output;
}

TEST(Lab, BadRequestsAreErrorsAndChangeNothing) {
    Lab lab(2);
    if (!lab.up()) return;
    EXPECT_FALSE(lab.loss(1, 101).ok());
    EXPECT_FALSE(lab.loss(1, -1).ok());
    EXPECT_FALSE(lab.loss(3, 10).ok());
    EXPECT_FALSE(lab.loss(0, 10).ok());
    EXPECT_FALSE(lab.rate(1, "fast").ok());
    EXPECT_FALSE(lab.rate(1, "2mb").ok());
    EXPECT_FALSE(lab.spawn(3, {"true"}).ok());
    EXPECT_FALSE(lab.spawn(1, {}).ok());
    EXPECT_EQ(lab.run(5, "true").exitCode, 127);
    auto rules = lab.run(1, "nft list ruleset; tc qdisc show dev eth0");
    EXPECT_EQ(rules.output.find("drop"), std::string::npos) << rules.output;
    EXPECT_EQ(rules.output.find("tbf"), std::string::npos) << rules.output;

    // The script refuses malformed calls with its usage status, and builds nothing.
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"up", "bad/prefix", "2"}, 2},
        {{"up", "", "2"}, 2},
        {{"up", "cl-usage-x", "0"}, 2},
        {{"up", "cl-usage-x", "201"}, 2},
        {{"up", "cl-usage-x", "two"}, 2},
        {{"up", lab.prefix(), "2"}, 1},  // exists already
        {{"exec", lab.prefix(), "9", "true"}, 1},
        {{"loss", lab.prefix(), "1", "50", "sideways"}, 2},
        {{"rate", lab.prefix(), "1", "1kbit"}, 2},
        {{"frobnicate"}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"bash", Lab::script()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv);
        EXPECT_EQ(r.exitCode, c.code) << c.args[0] << ": " << r.output;
        EXPECT_NE(r.output.find("lab:"), std::string::npos) << r.output;
    }
    EXPECT_TRUE(labNamespaces("cl-usage-x").empty());
    EXPECT_EQ(pingReplies(lab, 1, Lab::address(2), 2), 2) << "the existing lab is untouched";
}

TEST(Lab, TwoLabsCoexist) {
    Lab a(2);
    if (!a.up()) return;
    Lab b(2);
    if (!b.up()) return;
    EXPECT_NE(a.prefix(), b.prefix());
    // Same addresses, separate wires: loss in one lab leaves the other alone.
    ASSERT_TRUE(a.loss(2, 100).ok());
    EXPECT_EQ(pingReplies(a, 1, Lab::address(2), 3), 0);
    EXPECT_EQ(pingReplies(b, 1, Lab::address(2), 3), 3);
}

TEST(Lab, XvfbInsideAHostServesClientsAnywhere) {
    Lab lab(1);
    if (!lab.up()) return;
    // A server outside first: the one inside must not take its number (abstract X sockets are per
    // network namespace, so the inside server cannot see it by its socket alone).
    auto root = XvfbServer::Start({.screen = "800x600x24"});
    ASSERT_TRUE(root.ok()) << root.error().text();
    auto x = XvfbServer::Start({.screen = "640x480x24", .netns = lab.ns(1)});
    ASSERT_TRUE(x.ok()) << x.error().text();
    auto inside = lab.run(1, "xdpyinfo -display " + (*x)->display() + " | grep dimensions");
    EXPECT_NE(inside.output.find("640x480 pixels"), std::string::npos) << inside.output;
    auto outside = run({"sh", "-c", "xdpyinfo -display " + (*x)->display() + " | grep dimensions"});
    EXPECT_NE(outside.output.find("640x480 pixels"), std::string::npos) << outside.output;
    EXPECT_NE((*x)->display(), (*root)->display());
    auto rootSize = run({"sh", "-c", "xdpyinfo -display " + (*root)->display() + " | grep dimensions"});
    EXPECT_NE(rootSize.output.find("800x600 pixels"), std::string::npos) << rootSize.output;
    auto where = run({"ip", "netns", "identify", std::to_string((*x)->process().pid())});
    EXPECT_EQ(where.output, lab.ns(1));
}
