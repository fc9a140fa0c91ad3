#include "support/xvfb.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

namespace corvantis::test {
namespace {

// Display numbers are chosen here, not by Xvfb's own -displayfd scan: that scan judges a number
// free by its abstract socket, and abstract sockets belong to a network namespace. A server inside
// a lab host would take a number a server outside already has (and replace its socket file).
// Starting high also keeps clear of the fixed numbers people use by hand (:0, :99).
constexpr int kFirstDisplay = 100;
constexpr int kLastDisplay = 999;

bool abstractSocketInUse(int n) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = fmt::format("/tmp/.X11-unix/X{}", n);
    std::memcpy(a.sun_path + 1, name.data(), name.size());  // leading NUL: the abstract namespace
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    bool used = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
    ::close(fd);
    return used;
}

bool displayLooksFree(int n) {
    std::error_code ec;
    return !std::filesystem::exists(fmt::format("/tmp/.X{}-lock", n), ec) &&
           !std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", n), ec) && !abstractSocketInUse(n);
}

}  // namespace

Result<std::unique_ptr<XvfbServer>> XvfbServer::Start(XvfbOptions o) {
    static const std::regex screenRe(R"(\d+x\d+(x\d+)?)");
    if (!std::regex_match(o.screen, screenRe)) {
        return Error(fmt::format("xvfb: bad screen \"{}\" (e.g. 1280x720x24)", o.screen));
    }
    auto deadline = Context::withTimeout(Context::background(), o.startTimeout);
    std::optional<Error> last;
    for (int n = kFirstDisplay; n <= kLastDisplay && !deadline->done(); ++n) {
        if (!displayLooksFree(n)) continue;
        SpawnOptions so;
        if (!o.netns.empty()) so.argv = {"ip", "netns", "exec", o.netns};
        // With an explicit display, -displayfd only reports readiness: the number arrives on
        // stdout, alone on its line, once the server accepts clients.
        for (const char* a : {"Xvfb", "-displayfd", "1", "-screen", "0"}) so.argv.emplace_back(a);
        so.argv.push_back(o.screen);
        for (const char* a : {"-nolisten", "tcp", "-noreset"}) so.argv.emplace_back(a);
        so.argv.insert(so.argv.end(), o.extraArgs.begin(), o.extraArgs.end());
        so.argv.push_back(fmt::format(":{}", n));
        so.name = fmt::format("Xvfb :{}", n);
        auto proc = Process::Spawn(std::move(so));
        if (!proc) return wrap("start Xvfb: %w", proc.error());

        auto line = (*proc)->waitForLine(R"(^\s*(\d+)\s*$)", deadline);
        if (!line) {
            // Another server took the number between the check and the start: try the next one.
            if ((*proc)->output().find("already active") != std::string::npos) {
                last = line.error();
                continue;
            }
            return wrap("start Xvfb: %w", line.error());
        }
        std::unique_ptr<XvfbServer> x(new XvfbServer());
        x->number_ = n;
        x->display_ = ":" + std::to_string(n);
        x->proc_ = std::move(*proc);
        if (std::stoi(line->groups[1]) != n) {
            return Error(fmt::format("start Xvfb: asked for :{}, it reported {}", n, line->groups[1]));
        }
        return x;
    }
    if (last) return wrap("start Xvfb: no free display: %w", *last);
    return Error("start Xvfb: no free display number");
}

}  // namespace corvantis::test
