// Discovery and Wake-on-LAN between lab namespaces: services find each other and forget a stopped
// one, crafted datagrams never show a wrong device nor stop a service, the port is the service's
// alone, and the magic packet reaches only the matching subnet's broadcast address on port 9.
// Every service and every packet stays inside the lab's namespaces.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "base/codec.hpp"
#include "base/text.hpp"
#include "discovery/discovery.hpp"
#include "discovery/wake.hpp"
#include "lab/lab.hpp"
#include "support/files.hpp"

namespace corvantis::discovery {
namespace {

using namespace std::chrono_literals;
using test::Lab;
using test::Process;
using test::SpawnOptions;

const std::string kProbe = PROBE_PATH;

std::string fp(char c) { return std::string(64, c); }

// The device list of the last "devices" line, or nothing yet.
std::optional<nlohmann::json> lastDevices(const Process& p) {
    auto lines = p.lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->rfind("devices ", 0) == 0) return nlohmann::json::parse(it->substr(8));
    }
    return std::nullopt;
}

std::set<std::string> idsOf(const nlohmann::json& list) {
    std::set<std::string> ids;
    for (const auto& d : list) ids.insert(d["id"].get<std::string>());
    return ids;
}

// Every id that any "devices" line has shown.
std::set<std::string> everShown(const Process& p) {
    std::set<std::string> ids;
    for (const auto& line : p.lines()) {
        if (line.rfind("devices ", 0) == 0) {
            for (const auto& id : idsOf(nlohmann::json::parse(line.substr(8)))) ids.insert(id);
        }
    }
    return ids;
}

// Polls until `pred` holds on the last list or `timeout` passes.
bool waitDevices(const Process& p, const std::function<bool(const nlohmann::json&)>& pred,
                 std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        auto d = lastDevices(p);
        if (d && pred(*d)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

Result<std::unique_ptr<Process>> serve(const Lab& lab, int i, const std::string& name, char fpChar) {
    SpawnOptions o;
    o.pipeStdin = true;
    auto p = lab.spawn(i, {kProbe, "serve", name, fp(fpChar), fmt::format("{}:{}", Lab::address(i), 4000 + i)}, {},
                       o);
    if (!p) return p.error();
    auto started = (*p)->waitForLine("^(started|error: .*)$", 10s);
    if (!started) return started.error();
    if (started->line != "started") return Error((*p)->describe());
    return p;
}

std::string announcement(const std::string& name, const std::string& fingerprint, long port, int version = 1,
                         const std::string& extra = "") {
    return fmt::format(R"({{"protocol":"corvantis","version":{},"name":{},"fingerprint":"{}","port":{}{}}})", version,
                       nlohmann::json(name).dump(), fingerprint, port, extra);
}

// Sends "SOURCE DEST PORT HEX" lines from host i through raw sockets.
void sendAll(const Lab& lab, int i, const std::vector<std::string>& lines) {
    test::TempDir dir;
    const std::string file = (dir.path() / "datagrams").string();
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    ASSERT_TRUE(test::writeFile(file, text));
    auto r = lab.run(i, kProbe + " send - < " + file);
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

std::string datagram(const std::string& source, const std::string& payload, const std::string& dest = "10.77.0.255") {
    return fmt::format("{} {} {} {}", source, dest, kPort, hexEncode(asBytes(payload)));
}

TEST(DiscoveryLab, ServicesFindEachOtherAndForgetAStoppedOne) {
    Lab lab(3);
    if (!lab.up()) return;
    std::vector<std::unique_ptr<Process>> s;
    std::vector<std::chrono::steady_clock::time_point> started;
    const std::string names[] = {"甲机", "乙机", "丙机"};
    for (int i = 1; i <= 3; ++i) {
        auto p = serve(lab, i, names[i - 1], static_cast<char>('0' + i));
        ASSERT_TRUE(p.ok()) << p.error().text();
        s.push_back(std::move(*p));
        started.push_back(std::chrono::steady_clock::now());
    }
    auto macOf = [&](int i) {
        auto r = lab.run(i, "cat /sys/class/net/eth0/address");
        return trimSpace(r.output);
    };
    for (int i = 1; i <= 3; ++i) {
        // Within 3 s of its own start each lists the other two, sorted by name, with their
        // addresses, announced ports and MACs.
        const auto deadline = started[i - 1] + 3s;
        auto& p = *s[i - 1];
        ASSERT_TRUE(waitDevices(p, [](const nlohmann::json& d) { return d.size() == 2; },
                                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
            << p.describe();
        auto list = *lastDevices(p);
        std::vector<int> others;
        for (int j = 1; j <= 3; ++j) {
            if (j != i) others.push_back(j);
        }
        std::sort(others.begin(), others.end(), [&](int a, int b) { return names[a - 1] < names[b - 1]; });
        for (std::size_t k = 0; k < 2; ++k) {
            const int j = others[k];
            EXPECT_EQ(list[k]["id"], fp(static_cast<char>('0' + j)));
            EXPECT_EQ(list[k]["name"], names[j - 1]);
            EXPECT_EQ(list[k]["address"], fmt::format("{}:{}", Lab::address(j), 4000 + j));
            EXPECT_EQ(list[k]["mac"], macOf(j));
        }
    }

    // Host 3 stops: the others keep it while its last announcement is younger than 7 s.
    ASSERT_TRUE(s[2]->writeStdin("close\n").ok());
    ASSERT_TRUE(s[2]->waitForLine("^stopped$", 5s).ok()) << s[2]->describe();
    const auto stopped = std::chrono::steady_clock::now();
    const auto gone = [](const nlohmann::json& d) { return d.size() == 1; };
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(lastDevices(*s[0])->size(), 2u) << "dropped before 7 s had passed since its last announcement";
    ASSERT_TRUE(waitDevices(*s[0], gone, 5s)) << s[0]->describe();
    ASSERT_TRUE(waitDevices(*s[1], gone, 1s)) << s[1]->describe();
    const auto after = std::chrono::steady_clock::now() - stopped;
    EXPECT_GE(after, 5s);
    EXPECT_EQ((*lastDevices(*s[0]))[0]["id"], fp('2'));
    EXPECT_EQ((*lastDevices(*s[1]))[0]["id"], fp('1'));
}

TEST(DiscoveryLab, CraftedDatagramsNeverShowAWrongDeviceNorStopTheService) {
    Lab lab(2);
    if (!lab.up()) return;
    // No reverse-path filter: datagrams from outside the subnet do reach the service's socket.
    ASSERT_EQ(lab.run(1, "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.eth0.rp_filter=0").exitCode, 0);
    auto p = serve(lab, 1, "receiver", 'f');
    ASSERT_TRUE(p.ok()) << p.error().text();
    Process& svc = **p;

    const std::string in = Lab::address(2);
    std::string big = announcement("pc", fp('5'), 4000, 1, ",\"pad\":\"\"");
    big.insert(big.size() - 2, std::string(769 - big.size(), 'p'));
    ASSERT_EQ(big.size(), 769u);
    const std::vector<std::string> bad = {
        datagram("192.168.50.5", announcement("outside", fp('a'), 4000)),
        datagram("8.8.8.8", announcement("public", fp('b'), 4000)),
        datagram("10.77.0.255", announcement("from-broadcast", fp('c'), 4000)),
        datagram("10.77.0.0", announcement("from-network", fp('d'), 4000)),
        datagram(in, announcement("version2", fp('1'), 4000, 2)),
        datagram(in, announcement("port0", fp('2'), 0)),
        datagram(in, announcement("short-fp", std::string(63, '3'), 4000)),
        datagram(in, announcement(std::string(65, 'n'), fp('4'), 4000)),
        datagram(in, announcement("zero\u200bwidth", fp('6'), 4000)),
        datagram(in, big),
        datagram(in, announcement("bad-utf8", fp('7'), 4000, 1, ",\"x\":\"\xc3\x28\"")),
        datagram(in, announcement("own", fp('f'), 4000)),
        datagram(in, "not json at all", Lab::address(1)),
    };
    sendAll(lab, 2, bad);
    // A good announcement after them shows, so the service still runs and has read past them all.
    sendAll(lab, 2, {datagram(in, announcement("good", fp('9'), 4321, 1, R"(,"mac":"02-AA-BB-CC-DD-EE")"))});
    ASSERT_TRUE(waitDevices(svc, [](const nlohmann::json& d) { return d.size() == 1; }, 3s)) << svc.describe();
    auto list = *lastDevices(svc);
    EXPECT_EQ(list[0]["id"], fp('9'));
    EXPECT_EQ(list[0]["address"], in + ":4321");
    EXPECT_EQ(list[0]["mac"], "02:aa:bb:cc:dd:ee");
    EXPECT_EQ(everShown(svc), std::set<std::string>{fp('9')});
    ASSERT_TRUE(svc.running());

    // A fresh service: 64 fresh devices fill it and the 65th is ignored.
    ASSERT_TRUE(svc.writeStdin("close\n").ok());
    ASSERT_TRUE(svc.waitForLine("^stopped$", 5s).ok());
    auto q = serve(lab, 1, "receiver", 'f');
    ASSERT_TRUE(q.ok()) << q.error().text();
    Process& full = **q;
    std::vector<std::string> flood;
    for (int k = 0; k < 65; ++k) {
        flood.push_back(datagram(fmt::format("10.77.0.{}", 100 + k),
                                 announcement(fmt::format("fake{:02}", k), fmt::format("{:064x}", k + 1), 5000)));
    }
    sendAll(lab, 2, flood);
    ASSERT_TRUE(waitDevices(full, [](const nlohmann::json& d) { return d.size() == 64; }, 3s)) << full.describe(3);
    std::this_thread::sleep_for(500ms);
    auto shown = everShown(full);
    EXPECT_EQ(shown.size(), 64u);
    EXPECT_EQ(shown.count(fmt::format("{:064x}", 65)), 0u) << "the 65th device was taken";
    EXPECT_TRUE(full.running());
}

TEST(DiscoveryLab, ThePortBelongsToTheServiceAlone) {
    Lab lab(1);
    if (!lab.up()) return;
    SpawnOptions o;
    o.pipeStdin = true;
    auto holder = lab.spawn(1, {kProbe, "hold", std::to_string(kPort)}, {}, o);
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE((*holder)->waitForLine("^bound$", 5s).ok()) << (*holder)->describe();
    auto refused = lab.run(1, fmt::format("{} serve pc {} {}:4000", kProbe, fp('a'), Lab::address(1)), 10s);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find(fmt::format("error: listen for LAN discovery on UDP port {}: bind: ", kPort)),
              std::string::npos)
        << refused.output;
    (*holder)->closeStdin();
    (*holder)->stop();

    auto svc = serve(lab, 1, "pc", 'a');
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    // Even a socket that asks to share the port cannot bind it while the service has it.
    for (const char* mode : {"reuse", "plain"}) {
        auto sharer = lab.run(1, fmt::format("{} hold {} {} < /dev/null", kProbe, kPort, mode), 10s);
        EXPECT_EQ(sharer.exitCode, 1) << mode << ": " << sharer.output;
        EXPECT_NE(sharer.output.find("refused"), std::string::npos) << sharer.output;
    }
}

TEST(DiscoveryLab, WakePacketGoesOnlyToTheMatchingSubnet) {
    Lab lab(2);
    if (!lab.up()) return;
    // A second subnet on the same wire.
    ASSERT_EQ(lab.run(1, "ip addr add 192.168.77.1/24 dev eth0").exitCode, 0);
    ASSERT_EQ(lab.run(2, "ip addr add 192.168.77.2/24 dev eth0").exitCode, 0);
    auto cap = lab.spawn(2, {kProbe, "capture", std::to_string(kWakePort)});
    ASSERT_TRUE(cap.ok());
    ASSERT_TRUE((*cap)->waitForLine("^capturing$", 5s).ok()) << (*cap)->describe();

    const std::string mac = "02:11:22:33:44:55";
    std::string packet(12, 'f');
    for (int i = 0; i < 16; ++i) packet += "021122334455";
    std::size_t seen = 1;  // after "capturing"
    auto expectPackets = [&](const std::string& address, std::set<std::string> want) {
        auto r = lab.run(1, fmt::format("{} wake {} '{}'", kProbe, mac, address), 10s);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("sent"), std::string::npos);
        std::set<std::string> got;
        for (std::size_t k = 0; k < want.size(); ++k) {
            auto line = (*cap)->waitForLine("^from ", 3s, seen);
            ASSERT_TRUE(line.ok()) << (*cap)->describe();
            seen = line->index + 1;
            got.insert(line->line);
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ((*cap)->lines().size(), seen) << "more packets than subnets: " << (*cap)->describe();
        std::set<std::string> full;
        for (const auto& w : want) full.insert(w + " len 102 hex " + packet);
        EXPECT_EQ(got, full) << "target " << address;
    };
    expectPackets("10.77.0.12", {"from 10.77.0.11 to 10.77.0.255"});
    expectPackets("192.168.77.2:41234", {"from 192.168.77.1 to 192.168.77.255"});
    expectPackets("", {"from 10.77.0.11 to 10.77.0.255", "from 192.168.77.1 to 192.168.77.255"});

    struct Bad {
        std::string mac, address, text;
    };
    const std::vector<Bad> bad = {
        {"01:11:22:33:44:55", "", "Wake-on-LAN requires a nonzero unicast MAC address"},
        {"00:00:00:00:00:00", "", "Wake-on-LAN requires a nonzero unicast MAC address"},
        {mac, "10.77.0.255", "Wake-on-LAN target must be on a directly attached private IPv4 subnet"},
        {mac, "172.20.0.5", "Wake-on-LAN target must be on a directly attached private IPv4 subnet"},
        {mac, "8.8.8.8", "Wake-on-LAN target must be on a directly attached private IPv4 subnet"},
    };
    for (const auto& b : bad) {
        auto r = lab.run(1, fmt::format("{} wake '{}' '{}'", kProbe, b.mac, b.address), 10s);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(trimSpace(r.output), "error: " + b.text);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ((*cap)->lines().size(), seen) << (*cap)->describe();
}

}  // namespace
}  // namespace corvantis::discovery
