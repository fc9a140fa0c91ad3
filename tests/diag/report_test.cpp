#include "diag/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "base/log.hpp"
#include "diag/logs.hpp"

namespace corvantis::diag {
namespace {

using ojson = nlohmann::ordered_json;
const std::string kFpA(64, 'a');
const std::string kFpB(64, 'b');
const std::string kFpC(64, 'c');

std::vector<std::string> keys(const ojson& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

NodeReport fullReport() {
    NodeReport r;
    r.device = "客厅电脑";
    r.version = "0.6.0";
    r.os = "linux";
    r.arch = "amd64";
    r.pid = 4242;
    r.address = "10.0.0.2:41000";
    r.link = "wired";
    r.state = "connected";
    r.activePeer = "10.0.0.9";
    r.display = "1920x1080 monitors=1";
    r.micDevice = "CABLE Input";
    r.micProblem = "";
    r.uptimeSec = 77;
    r.now = "2026-12-15T12:00:00+08:00";
    r.logPath = "/home/u/.local/share/Tavimor/logs/tavimor.log";
    r.mode = "summary";
    r.totalLines = 3;
    r.peers = {{"id1", "书房", "10.0.0.3:42000", kFpB, ""}, {"id2", "卧室", "10.0.0.4:43000", "", "02:00:00:00:00:01"}};
    r.lines = {"first", "second"};
    return r;
}

TEST(NodeReportJson, MembersInOrderOptionalOnesLeftOutAndRoundTrip) {
    auto r = fullReport();
    auto j = toJson(r);
    EXPECT_EQ(keys(j), (std::vector<std::string>{"device", "version", "os", "arch", "pid", "address", "link", "state",
                                                 "activePeer", "display", "micDevice", "uptimeSec", "now", "logPath",
                                                 "mode", "totalLines", "peers", "lines"}));
    EXPECT_EQ(keys(j["peers"][0]), (std::vector<std::string>{"id", "name", "address", "fingerprint"}));
    EXPECT_EQ(keys(j["peers"][1]), (std::vector<std::string>{"id", "name", "address", "mac"}));
    auto back = parseNodeReport(j.dump());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, r);

    r.local = true;
    r.peers.clear();
    r.lines.clear();
    auto k = keys(toJson(r));
    EXPECT_EQ(k.back(), "local");
    EXPECT_EQ(std::count(k.begin(), k.end(), "peers"), 0);
    EXPECT_EQ(toJson(r)["lines"], ojson::array()) << "lines is always a list";

    auto e = toJson(errorReport("书房", "10.0.0.3:42000", "raw", "boom"));
    EXPECT_EQ(keys(e), (std::vector<std::string>{"device", "address", "mode", "now", "error"}));
}

TEST(NodeReportJson, UnreadableAnswersAreRefused) {
    for (const char* body : {"", "[1]", "{\"pid\": \"x\"}", "{\"lines\": [1]}", "{\"peers\": {}}", "{bad"}) {
        EXPECT_FALSE(parseNodeReport(body)) << body;
    }
    auto extra = parseNodeReport(R"({"device":"d","newerMember":1})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->device, "d");
}

TEST(PeerInviteTest, AddressAndFingerprintRules) {
    auto ok = PeerInvite(" 10.0.0.3:42000 ", " " + std::string(64, 'A') + " ");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->address.text(), "10.0.0.3:42000");
    EXPECT_TRUE(ok->token.empty());
    EXPECT_EQ(ok->fingerprint[0], 0xaa);
    struct Case { std::string address, fp, error; };
    const std::vector<Case> cases = {
        {"10.0.0.3", kFpA, "invalid LAN address \"10.0.0.3\""},
        {"10.0.0.3:0", kFpA, "invalid LAN address \"10.0.0.3:0\""},
        {"10.0.0.3:70000", kFpA, "invalid LAN address \"10.0.0.3:70000\""},
        {"8.8.8.8:443", kFpA, "invalid LAN address \"8.8.8.8:443\""},
        {"host.lan:443", kFpA, "invalid LAN address \"host.lan:443\""},
        {"a\"b", kFpA, "invalid LAN address \"a\\\"b\""},
        {"10.0.0.3:42000", std::string(62, 'a'), "invalid peer TLS fingerprint"},
        {"10.0.0.3:42000", std::string(64, 'g'), "invalid peer TLS fingerprint"},
        {"10.0.0.3:42000", "", "invalid peer TLS fingerprint"},
    };
    for (const auto& c : cases) {
        auto r = PeerInvite(c.address, c.fp);
        ASSERT_FALSE(r) << c.address;
        EXPECT_EQ(r.error().text(), c.error);
    }
}

// A LAN of fake nodes: each address answers a report listing the peers it knows, or an error.
struct FakeLan {
    std::map<std::string, Result<NodeReport>> nodes;
    std::mutex mu;
    std::vector<std::string> asked;

    void node(const std::string& name, const std::string& address, std::vector<PeerInfo> peers = {}) {
        NodeReport r = fullReport();
        r.device = name;
        r.address = address;
        r.peers = std::move(peers);
        nodes.insert_or_assign(address, r);
    }
    PeerFetch fetch() {
        return [this](const Ctx&, std::string_view mode, int limit, const pairing::Invite& inv) -> Result<NodeReport> {
            EXPECT_EQ(mode, "raw");
            EXPECT_EQ(limit, 2000);
            {
                std::lock_guard lk(mu);
                asked.push_back(inv.address.text());
            }
            auto it = nodes.find(inv.address.text());
            if (it == nodes.end()) return Error("无法拉取 " + inv.address.text() + " 的日志：connection refused");
            return it->second;
        };
    }
};

PeerInfo peer(const std::string& name, const std::string& address, const std::string& fp = kFpA) {
    return PeerInfo{"id-" + name, name, address, fp, ""};
}

std::vector<std::string> devices(const std::vector<NodeReport>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.device + "@" + r.address + (r.error.empty() ? "" : "!"));
    return out;
}

TEST(CollectLogsTest, TwoWavesSortedWithErrorsInPlace) {
    FakeLan lan;
    NodeReport own = fullReport();
    own.device = "本机";
    own.address = "10.0.0.1:40000";
    // B knows D (not discovered here) and A and ourselves; C knows D too: D is fetched once.
    lan.node("B", "10.0.0.3:1", {peer("A", "10.0.0.2:1"), peer("D", "10.0.0.5:1"), peer("self", "10.0.0.1:40000")});
    lan.node("C", "10.0.0.4:1", {peer("D", "10.0.0.5:1"), peer("nofp", "10.0.0.7:1", ""), peer("bad", "1.2.3.4:5")});
    lan.node("D", "10.0.0.5:1");
    lan.nodes.insert_or_assign("10.0.0.6:1", Result<NodeReport>(Error(std::string(kOldPeerText))));
    std::vector<PeerInfo> discovered = {peer("C", "10.0.0.4:1"), peer("B", "10.0.0.3:1"), peer("A", "10.0.0.2:1"),
                                        peer("Old", "10.0.0.6:1"), peer("Broken", "10.0.0.8:1", "zz")};
    auto out = CollectLogs(Context::background(), " ALL ", "RAW", 9999, own, discovered, lan.fetch());
    EXPECT_EQ(devices(out), (std::vector<std::string>{"本机@10.0.0.1:40000", "A@10.0.0.2:1!", "B@10.0.0.3:1",
                                                      "Broken@10.0.0.8:1!", "C@10.0.0.4:1", "D@10.0.0.5:1",
                                                      "Old@10.0.0.6:1!"}));
    EXPECT_TRUE(out[0].local);
    EXPECT_EQ(out[6].error, kOldPeerText);
    EXPECT_EQ(out[3].error, "invalid peer TLS fingerprint");
    EXPECT_EQ(out[1].mode, "raw");
    std::sort(lan.asked.begin(), lan.asked.end());
    EXPECT_EQ(lan.asked, (std::vector<std::string>{"10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1", "10.0.0.5:1", "10.0.0.6:1"}))
        << "each node asked once, unlisted or fingerprint-less entries and the own address never";
}

TEST(CollectLogsTest, Targets) {
    FakeLan lan;
    lan.node("Study PC", "10.0.0.3:1", {peer("D", "10.0.0.5:1")});
    lan.node("Attic", "10.0.0.4:1");
    lan.node("D", "10.0.0.5:1");
    NodeReport own = fullReport();
    own.device = "Living Room";
    own.address = "10.0.0.1:40000";
    std::vector<PeerInfo> discovered = {peer("Study PC", "10.0.0.3:1"), peer("Attic", "10.0.0.4:1")};
    discovered[1].id = kFpC;
    struct Case { std::string target; std::vector<std::string> want; };
    const std::vector<Case> cases = {
        {"local", {"Living Room@10.0.0.1:40000"}},
        {"SELF", {"Living Room@10.0.0.1:40000"}},
        {"study", {"Study PC@10.0.0.3:1"}},          // name, no second wave for a target
        {"10.0.0.4", {"Attic@10.0.0.4:1"}},          // address
        {std::string(64, 'C'), {"Attic@10.0.0.4:1"}},  // identifier, any letter case
        {"10.0.0", {"Attic@10.0.0.4:1", "Study PC@10.0.0.3:1"}},  // own report not added to matches
        {"living", {"Living Room@10.0.0.1:40000"}},  // only the own device matches
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        lan.asked.clear();
        auto out = CollectLogs(Context::background(), c.target, "raw", 2000, own, discovered, lan.fetch());
        std::vector<std::string> got;
        for (const auto& r : out) got.push_back(r.device + "@" + r.address);
        EXPECT_EQ(got, c.want) << c.target;
        if (c.target == "local" || c.target == "SELF") {
            EXPECT_TRUE(lan.asked.empty()) << "no request for " << c.target;
        }
    }
}

TEST(CollectLogsTest, PeersAreFetchedInParallel) {
    std::atomic<int> inFlight{0}, most{0};
    PeerFetch slow = [&](const Ctx&, std::string_view, int, const pairing::Invite& inv) -> Result<NodeReport> {
        int now = ++inFlight;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        --inFlight;
        return errorReport("x", inv.address.text(), "raw", "late");
    };
    std::vector<PeerInfo> discovered;
    for (int i = 1; i <= 5; ++i) discovered.push_back(peer("p" + std::to_string(i), "10.0.1." + std::to_string(i) + ":1"));
    auto start = std::chrono::steady_clock::now();
    auto out = CollectLogs(Context::background(), "all", "raw", 1, fullReport(), discovered, slow);
    EXPECT_EQ(out.size(), 6u);
    EXPECT_EQ(most.load(), 5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(FormatBundleTest, LayoutOfReportsAndErrors) {
    NodeReport own = fullReport();
    own.local = true;
    own.micProblem = "无输出";
    NodeReport failed = errorReport("书房", "10.0.0.3:42000", "summary", "设备证书指纹已变化，请刷新设备列表后重试");
    auto text = FormatBundle({own, failed});
    auto header = text.substr(0, text.find('\n'));
    EXPECT_TRUE(header.starts_with("=== 雾梭 Tavimor 局域网诊断日志 (")) << header;
    EXPECT_TRUE(header.ends_with(", 共 2 台设备) ===")) << header;
    const std::string eq(60, '='), dash(60, '-');
    const std::string want = "\n" + eq + "\n[本机] 客厅电脑 (10.0.0.2:41000)\n" +
                             "版本: v0.6.0 | 系统: linux/amd64 | 网络: wired | 状态: connected | PID: 4242 | 运行: 77s\n" +
                             "当前接入主控: 10.0.0.9\n显示与桌面: 1920x1080 monitors=1\n" +
                             "虚拟麦克风: CABLE Input (问题: 无输出)\n" +
                             "已发现附近设备(2): 书房 (10.0.0.3:42000), 卧室 (10.0.0.4:43000)\n" +
                             "日志模式: summary | 显示 2 / 总读取 3 行\n" + dash + "\nfirst\nsecond\n" +
                             "\n" + eq + "\n[远端设备] 书房 (10.0.0.3:42000)\n" +
                             "状态: 拉取失败 -> 设备证书指纹已变化，请刷新设备列表后重试\n";
    EXPECT_EQ(text.substr(header.size() + 1), want);
}

TEST(BuildNodeReportTest, FillsFixedValuesAndReadsTheLog) {
    SetAppVersion("9.8.7");
    InstallLogRing();
    log::info("[diag-test] report line corvantis://10.0.0.2:1?token=SECRET");
    NodeFacts facts;
    facts.device = "dev";
    facts.state = "waiting";
    auto r = BuildNodeReport(facts, "raw", 2000);
    EXPECT_EQ(r.version, "9.8.7");
    EXPECT_EQ(r.pid, ::getpid());
    EXPECT_EQ(r.mode, "raw");
    EXPECT_GE(r.totalLines, static_cast<std::int64_t>(r.lines.size()));
    ASSERT_FALSE(r.lines.empty());
    EXPECT_NE(r.lines.back().find("report line corvantis://[REDACTED]"), std::string::npos) << r.lines.back();
    EXPECT_EQ(r.now.size(), std::string("2026-12-15T12:00:00").size() + (r.now.ends_with("Z") ? 1 : 6)) << r.now;
}

}  // namespace
}  // namespace corvantis::diag

namespace corvantis::diag {
namespace {

TEST(ParseLogQueryTest, FirstValuesAndLimits) {
    struct Case { std::string query; std::string target, mode; int limit; };
    const std::vector<Case> cases = {
        {"", "", "summary", 300},
        {"mode=raw&lines=50&target=all", "all", "raw", 50},
        {"lines=abc", "", "summary", 300},
        {"lines=0", "", "summary", 300},
        {"lines=2001", "", "summary", 2000},
        {"mode=RAW%20&lines=10&lines=20&mode=summary", "", "raw", 10},
        {"target=%E4%B9%A6%E6%88%BF+pc&x=1", "书房 pc", "summary", 300},
        {"target=50%25&mode", "50%", "summary", 300},
    };
    for (const auto& c : cases) {
        auto q = ParseLogQuery(c.query);
        EXPECT_EQ(q.target, c.target) << c.query;
        EXPECT_EQ(q.mode, c.mode) << c.query;
        EXPECT_EQ(q.limit, c.limit) << c.query;
    }
}

}  // namespace
}  // namespace corvantis::diag
