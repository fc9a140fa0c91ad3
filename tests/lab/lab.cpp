#include "lab/lab.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvantis::test {
namespace {

constexpr int kMaxHosts = 200;

const char* directionName(Direction d) {
    switch (d) {
        case Direction::In: return "in";
        case Direction::Out: return "out";
        case Direction::Both: break;
    }
    return "both";
}

bool onPath(const char* prog) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
    std::size_t start = 0;
    for (;;) {
        auto end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace

std::string Lab::script() {
    if (const char* env = std::getenv("CORVANTIS_LAB_SH"); env != nullptr && *env != '\0') return env;
    return CORVANTIS_LAB_SH;
}

Status Lab::available() {
    if (::geteuid() != 0) return Error("network namespaces need root");
    if (!onPath("ip")) return Error("ip (iproute2) is not installed");
    if (!std::filesystem::exists("/proc/self/ns/net")) return Error("the kernel has no network namespaces");
    if (!std::filesystem::exists(script())) return Error("missing " + script());
    return {};
}

std::string Lab::address(int i) { return fmt::format("10.77.0.{}", 10 + i); }

std::string Lab::ns(int i) const { return fmt::format("{}-h{}", prefix_, i); }

Lab::Lab(int hosts) : hosts_(hosts) {
    static std::atomic<int> counter{0};
    // The owner's pid in the name lets `lab.sh gc` find labs whose test crashed.
    prefix_ = fmt::format("cl{}-{}", ::getpid(), ++counter);
    build();
}

void Lab::build() {
    if (auto st = available(); !st) GTEST_SKIP() << "no lab here: " << st.error().text();
    if (hosts_ < 1 || hosts_ > kMaxHosts) GTEST_FAIL() << "a lab has 1.." << kMaxHosts << " hosts, not " << hosts_;
    // Leftovers of crashed tests, and of an earlier process that had our pid.
    (void)corvantis::test::run({"bash", script(), "gc"}, std::chrono::seconds(60));
    (void)corvantis::test::run({"bash", script(), "down", prefix_}, std::chrono::seconds(60));

    auto r = corvantis::test::run({"bash", script(), "up", prefix_, std::to_string(hosts_)},
                                  std::chrono::seconds(120));
    created_ = true;
    if (r.exitCode == 3) GTEST_SKIP() << "no lab here: " << r.output;
    if (r.exitCode != 0) GTEST_FAIL() << "building lab " << prefix_ << " failed: " << r.output;
    up_ = true;
}

Lab::~Lab() {
    if (!created_) return;
    if (auto st = down(); !st) ADD_FAILURE() << st.error().text();
}

Status Lab::down() {
    if (!created_) return {};
    auto r = corvantis::test::run({"bash", script(), "down", prefix_}, std::chrono::seconds(120));
    if (r.exitCode != 0) return Error(fmt::format("tearing down lab {}: {}", prefix_, r.output));
    up_ = false;
    return {};
}

Status Lab::checkHost(int i) const {
    if (!up_) return Error(fmt::format("lab {} is not up", prefix_));
    if (i < 1 || i > hosts_) return Error(fmt::format("lab {} has no host {}", prefix_, i));
    return {};
}

RunResult Lab::run(int i, const std::string& command, std::chrono::milliseconds timeout) const {
    if (auto st = checkHost(i); !st) return RunResult{127, st.error().text(), false};
    return corvantis::test::run({"ip", "netns", "exec", ns(i), "/bin/sh", "-c", command}, timeout);
}

Result<std::unique_ptr<Process>> Lab::spawn(int i, std::vector<std::string> argv,
                                            std::map<std::string, std::string> env,
                                            SpawnOptions options) const {
    if (auto st = checkHost(i); !st) return st.error();
    if (argv.empty()) return Error("lab spawn: empty command line");
    if (options.name.empty()) options.name = std::filesystem::path(argv[0]).filename().string() + "@h" + std::to_string(i);
    options.argv = {"ip", "netns", "exec", ns(i)};
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
    options.env = std::move(env);
    return Process::Spawn(std::move(options));
}

Status Lab::loss(int i, int percent, Direction dir) {
    if (auto st = checkHost(i); !st) return st;
    auto r = corvantis::test::run({"bash", script(), "loss", prefix_, std::to_string(i),
                                   std::to_string(percent), directionName(dir)});
    if (r.exitCode != 0) return Error(fmt::format("loss on host {}: {}", i, r.output));
    return {};
}

Status Lab::rate(int i, const std::string& rate, Direction dir) {
    if (auto st = checkHost(i); !st) return st;
    auto r = corvantis::test::run({"bash", script(), "rate", prefix_, std::to_string(i), rate,
                                   directionName(dir)});
    if (r.exitCode != 0) return Error(fmt::format("rate on host {}: {}", i, r.output));
    return {};
}

Status Lab::defaultRoute(int i, bool on) {
    if (auto st = checkHost(i); !st) return st;
    auto r = corvantis::test::run({"bash", script(), "defroute", prefix_, std::to_string(i), on ? "on" : "off"});
    if (r.exitCode != 0) return Error(fmt::format("default route on host {}: {}", i, r.output));
    return {};
}

}  // namespace corvantis::test
