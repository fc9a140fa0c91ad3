// The headless program under a connection flood in the lab, with an open-file limit of 1024 that
// it cannot raise: 2,000 connections from one address and 2,000 more spread over 20 addresses,
// held open and fed a byte a second (and re-opened when closed), while a client on another address
// makes a request every 200 ms and the page server is asked for its page as often. Every request
// is answered within a second, the program stays clear of its descriptor limit, and once the flood
// ends its descriptors are back to where they were.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/test_client.hpp"
#include "lab/lab.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"
#include "viewer/http_client.hpp"

namespace corvantis::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kProgramHost = 1, kClientHost = 2, kFloodHost = 3, kSpreadHost = 4;
constexpr int kFloodCount = 2000;
constexpr int kSpreadAddresses = 20;
constexpr auto kFloodTime = 25s;
constexpr auto kAnswerBound = 1000ms;
constexpr int kFileLimit = 1024;

std::size_t openFiles(pid_t pid) {
    std::size_t n = 0;
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

std::string softFileLimit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("Max open files")) return line;
    }
    return {};
}

struct Sample {
    std::chrono::milliseconds took{};
    int status = 0;
    std::string error;
};

class FloodLab : public ::testing::Test {
protected:
    // A POST /disconnect with the invite's token from the client host: admitted by the token, then
    // answered 204 (no such session). A new TLS connection each time, as a relaying viewer makes.
    Sample apiRequest() {
        return timed(kClientHost, [&]() -> Result<int> {
            auto c = servertest::TestClient::connect(apiPort_, {}, Lab::address(kProgramHost), kAnswerBound * 2);
            if (!c) return c.error();
            auto r = (*c)->request("POST", "/disconnect", R"({"session":"none"})",
                                   "Authorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n");
            if (!r) return r.error();
            return r->status;
        });
    }

    // The page from the page server, inside the program's host.
    Sample pageRequest() {
        return timed(kProgramHost, [&]() -> Result<int> {
            auto r = viewertest::get(pagePort_, "/");
            if (!r) return r.error();
            return r->status;
        });
    }

    // Runs `call` inside host `host`'s namespace: its status or error, and how long it took.
    Sample timed(int host, const std::function<Result<int>()>& call) {
        Sample s;
        const auto start = Clock::now();
        auto st = viewertest::inNetns(lab_->ns(host), [&] {
            auto r = call();
            if (r) {
                s.status = *r;
            } else {
                s.error = r.error().text();
            }
        });
        if (!st) s.error = st.error().text();
        s.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return s;
    }

    std::unique_ptr<Lab> lab_;
    std::uint16_t apiPort_ = 0;
    std::uint16_t pagePort_ = 0;
    std::string token_;
};

TEST_F(FloodLab, BothServersAnswerThroughAFloodAndNothingIsLeftOver) {
    lab_ = std::make_unique<Lab>(4);
    if (!lab_->up()) return;
    // The spread flood's addresses, on the one link of its host.
    std::string add;
    for (int i = 0; i < kSpreadAddresses; ++i) add += "ip addr add 10.77.0." + std::to_string(100 + i) + "/24 dev eth0 && ";
    auto added = lab_->run(kSpreadHost, add + "true");
    ASSERT_EQ(added.exitCode, 0) << added.output;

    auto xvfb = XvfbServer::Start({.screen = "1280x720x24", .netns = lab_->ns(kProgramHost)});
    ASSERT_TRUE(xvfb.ok()) << xvfb.error().text();
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "run");
    SpawnOptions options;
    options.logPath = artifactPath("program.log").string();
    // The limit is fixed at 1024 both ways: the budget must hold without raising it.
    auto program = lab_->spawn(kProgramHost,
                               {"prlimit", "--nofile=" + std::to_string(kFileLimit) + ":" + std::to_string(kFileLimit),
                                "--", CORVANTIS_DESKTOP_BIN, "--headless"},
                               {{"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                                {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                {"DISPLAY", (*xvfb)->display()}},
                               options);
    ASSERT_TRUE(program.ok()) << program.error().text();
    auto& proc = **program;
    auto page = proc.waitForLine(R"(^page: http://127\.0\.0\.1:(\d+)/)", 60s);
    ASSERT_TRUE(page.ok()) << page.error().text();
    pagePort_ = static_cast<std::uint16_t>(std::stoi(page->groups[1]));
    auto invite = proc.waitForLine(R"(^invite: corvantis://10\.77\.0\.\d+:(\d+)\?fp=[0-9a-f]{64}&token=([A-Za-z0-9_-]{43})$)", 60s);
    ASSERT_TRUE(invite.ok()) << invite.error().text();
    apiPort_ = static_cast<std::uint16_t>(std::stoi(invite->groups[1]));
    token_ = invite->groups[2];
    const pid_t pid = proc.pid();
    {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        ASSERT_TRUE(name.starts_with("corvantis")) << "pid " << pid << " is " << name;
    }
    ASSERT_NE(softFileLimit(pid).find(std::to_string(kFileLimit)), std::string::npos) << softFileLimit(pid);

    // Quiet: both servers answer, and this is the program's descriptor baseline.
    const auto quietApi = apiRequest();
    ASSERT_EQ(quietApi.status, 204) << quietApi.error << "\n"
                                    << lab_->run(kProgramHost, "ss -ltnp").output << "\n"
                                    << lab_->run(kClientHost, "ip -4 addr; ip route").output;
    const auto quietPage = pageRequest();
    ASSERT_EQ(quietPage.status, 200) << quietPage.error;
    std::this_thread::sleep_for(4s);  // the requests' connections are gone
    const std::size_t baseline = openFiles(pid);
    ASSERT_GT(baseline, 0U);

    const std::string target = Lab::address(kProgramHost);
    const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kFloodTime).count());
    std::vector<std::string> one = {"python3", FLOOD_CLIENT, target, std::to_string(apiPort_),
                                    std::to_string(kFloodCount), seconds, Lab::address(kFloodHost)};
    std::vector<std::string> spread = {"python3", FLOOD_CLIENT, target, std::to_string(apiPort_),
                                       std::to_string(kFloodCount), seconds};
    for (int i = 0; i < kSpreadAddresses; ++i) spread.push_back("10.77.0." + std::to_string(100 + i));
    SpawnOptions floodOpts;
    floodOpts.logPath = artifactPath("flood-one.log").string();
    auto floodOne = lab_->spawn(kFloodHost, one, {}, floodOpts);
    ASSERT_TRUE(floodOne.ok()) << floodOne.error().text();
    floodOpts.logPath = artifactPath("flood-spread.log").string();
    auto floodSpread = lab_->spawn(kSpreadHost, spread, {}, floodOpts);
    ASSERT_TRUE(floodSpread.ok()) << floodSpread.error().text();

    // Through the flood: a request to each server every 200 ms, and the descriptor count.
    std::vector<Sample> api, pages;
    std::size_t maxFiles = 0;
    const auto end = Clock::now() + kFloodTime;
    std::this_thread::sleep_for(3s);  // the flood is in full swing
    while (Clock::now() < end - 1s) {
        const auto tick = Clock::now();
        api.push_back(apiRequest());
        pages.push_back(pageRequest());
        maxFiles = std::max(maxFiles, openFiles(pid));
        std::this_thread::sleep_until(tick + 200ms);
    }
    auto rcOne = (*floodOne)->wait(kFloodTime + 30s);
    auto rcSpread = (*floodSpread)->wait(kFloodTime + 30s);
    ASSERT_TRUE(rcOne.ok() && rcSpread.ok()) << (*floodOne)->describe(5) << (*floodSpread)->describe(5);
    // The client's summary is its last JSON line (its output and warnings share one stream).
    const auto summary = [](const std::vector<std::string>& lines) {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->starts_with('{')) return *it;
        return std::string{};
    };
    const std::string oneCounts = summary((*floodOne)->lines());
    const std::string spreadCounts = summary((*floodSpread)->lines());
    const auto counts = [](const std::string& line) { return nlohmann::json::parse(line, nullptr, false); };
    // The floods really were floods: thousands of connections made (or attempted and cut short).
    const auto attempts = [&](const std::string& line) {
        const auto j = counts(line);
        return j.is_object() ? j.value("opened", 0) + j.value("failed", 0) : 0;
    };
    EXPECT_GE(attempts(oneCounts), kFloodCount) << oneCounts;
    EXPECT_GE(attempts(spreadCounts), kFloodCount) << spreadCounts;

    auto slowest = [](const std::vector<Sample>& v) {
        return std::max_element(v.begin(), v.end(), [](const Sample& a, const Sample& b) { return a.took < b.took; })
            ->took;
    };
    ASSERT_FALSE(api.empty());
    int apiBad = 0, pageBad = 0;
    for (const auto& s : api) {
        if (s.status != 204 || s.took > kAnswerBound) ++apiBad;
        EXPECT_EQ(s.status, 204) << s.error << " after " << s.took.count() << " ms";
        EXPECT_LE(s.took, kAnswerBound);
    }
    for (const auto& s : pages) {
        if (s.status != 200 || s.took > kAnswerBound) ++pageBad;
        EXPECT_EQ(s.status, 200) << s.error << " after " << s.took.count() << " ms";
        EXPECT_LE(s.took, kAnswerBound);
    }
    EXPECT_LT(maxFiles, static_cast<std::size_t>(kFileLimit) - 100) << "close to the descriptor limit";
    std::printf("flood: %zu api requests (slowest %lld ms, %d bad), %zu page requests (slowest %lld ms, %d bad); "
                "descriptors: baseline %zu, at most %zu of %d; one address %s; spread %s\n",
                api.size(), static_cast<long long>(slowest(api).count()), apiBad, pages.size(),
                static_cast<long long>(slowest(pages).count()), pageBad, baseline, maxFiles, kFileLimit,
                oneCounts.c_str(), spreadCounts.c_str());

    // Afterwards nothing is left: the descriptors come back to the baseline.
    std::size_t after = 0;
    const auto settle = Clock::now() + 20s;
    while (Clock::now() < settle) {
        after = openFiles(pid);
        if (after <= baseline) break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_LE(after, baseline) << "descriptors left over after the flood";
    EXPECT_TRUE(proc.running());
    EXPECT_EQ(apiRequest().status, 204);
    EXPECT_TRUE(proc.waitForLine("connection budget", 1s).ok()) << "the budget never reported closing anything";
}

}  // namespace
}  // namespace corvantis::test
