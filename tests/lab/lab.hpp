// A LAN for one test: n host namespaces on a bridge (tests/lab/lab.sh), torn down on every exit
// path of the test. Host i has address(i) = 10.77.0.(10+i) and reaches only the other hosts.
//
//   TEST(Discovery, FindsPeer) {
//       Lab lab(2);
//       if (!lab.up()) return;  // skipped (not root, no namespaces) or failed: already reported
//       auto host = lab.spawn(1, {"./corvantis-host"});
//       ...
//   }
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "support/process.hpp"

namespace corvantis::test {

enum class Direction { In, Out, Both };

class Lab {
public:
    // Builds the lab. When network namespaces are not available here (not root, no iproute2, no
    // kernel support) the current test is marked skipped; when building fails it fails fatally.
    // In both cases up() is false and the test should return.
    explicit Lab(int hosts);
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    [[nodiscard]] bool up() const { return up_; }
    [[nodiscard]] int hosts() const { return hosts_; }
    // Unique per lab: "cl<pid>-<n>".
    [[nodiscard]] const std::string& prefix() const { return prefix_; }
    // Host i's namespace ("<prefix>-h<i>"), for `ip netns exec` or an option's netns field.
    [[nodiscard]] std::string ns(int i) const;
    [[nodiscard]] std::string switchNs() const { return prefix_ + "-sw"; }
    // "10.77.0.(10+i)"; the lab's network is 10.77.0.0/24.
    [[nodiscard]] static std::string address(int i);

    // Runs `sh -c command` inside host i.
    [[nodiscard]] RunResult run(int i, const std::string& command,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Starts argv inside host i (through `ip netns exec`, which also gives it host i's /sys).
    // `options.argv` and `options.env` are replaced by the arguments; the rest is kept.
    [[nodiscard]] Result<std::unique_ptr<Process>> spawn(int i, std::vector<std::string> argv,
                                                         std::map<std::string, std::string> env = {},
                                                         SpawnOptions options = {}) const;

    // Drops `percent` of host i's IP packets in that direction (0 removes the loss).
    [[nodiscard]] Status loss(int i, int percent, Direction dir = Direction::Both);
    // Limits host i's traffic with a token bucket: "500kbit", "2mbit", ...; "off" removes it.
    [[nodiscard]] Status rate(int i, const std::string& rate, Direction dir = Direction::Both);

    // Gives host i an on-link default route (or removes it), guarded so that every unicast packet
    // to an address outside the lab is rejected before it leaves the host. Chromium gathers no ICE
    // candidates without a default route; broadcast and multicast then also have a route.
    [[nodiscard]] Status defaultRoute(int i, bool on = true);

    // Ends every process still inside and removes the namespaces. Idempotent; the destructor
    // calls it.
    [[nodiscard]] Status down();

    // Why labs cannot be built here, or success.
    [[nodiscard]] static Status available();
    // The path of lab.sh.
    [[nodiscard]] static std::string script();

private:
    void build();  // reports a skip or a fatal failure through GoogleTest
    [[nodiscard]] Status checkHost(int i) const;

    int hosts_ = 0;
    std::string prefix_;
    bool up_ = false;
    bool created_ = false;
};

}  // namespace corvantis::test
