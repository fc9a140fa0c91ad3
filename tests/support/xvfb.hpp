// A private X server for a test: Xvfb on the first free display from :100 on (its lock file settles
// races between parallel tests), ready when Start returns, ended with the test.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "support/process.hpp"

namespace corvantis::test {

struct XvfbOptions {
    std::string screen = "1280x720x24";  // width x height x depth of screen 0
    // Run the server inside this network namespace (clients anywhere still reach it through its
    // socket in /tmp/.X11-unix).
    std::string netns;
    std::vector<std::string> extraArgs;
    std::chrono::milliseconds startTimeout = std::chrono::seconds(20);
};

class XvfbServer {
public:
    [[nodiscard]] static Result<std::unique_ptr<XvfbServer>> Start(XvfbOptions options = {});

    [[nodiscard]] const std::string& display() const { return display_; }  // ":N"
    [[nodiscard]] int number() const { return number_; }
    // {"DISPLAY": ":N"}: merge into a child's environment.
    [[nodiscard]] std::map<std::string, std::string> env() const { return {{"DISPLAY", display_}}; }
    [[nodiscard]] Process& process() { return *proc_; }

private:
    XvfbServer() = default;
    std::unique_ptr<Process> proc_;
    std::string display_;
    int number_ = -1;
};

}  // namespace corvantis::test
