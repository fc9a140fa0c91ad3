#include "support/xvfb.hpp"

#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>

namespace corvantis::test {

Result<std::unique_ptr<XvfbServer>> XvfbServer::Start(XvfbOptions o) {
    static const std::regex screenRe(R"(\d+x\d+(x\d+)?)");
    if (!std::regex_match(o.screen, screenRe)) {
        return Error(fmt::format("xvfb: bad screen \"{}\" (e.g. 1280x720x24)", o.screen));
    }
    SpawnOptions so;
    if (!o.netns.empty()) so.argv = {"ip", "netns", "exec", o.netns};
    // The display number arrives on stdout, alone on its line, once the server accepts clients.
    for (const char* a : {"Xvfb", "-displayfd", "1", "-screen", "0"}) so.argv.emplace_back(a);
    so.argv.push_back(o.screen);
    for (const char* a : {"-nolisten", "tcp", "-noreset"}) so.argv.emplace_back(a);
    so.argv.insert(so.argv.end(), o.extraArgs.begin(), o.extraArgs.end());
    so.name = "Xvfb";
    auto proc = Process::Spawn(std::move(so));
    if (!proc) return wrap("start Xvfb: %w", proc.error());

    auto line = (*proc)->waitForLine(R"(^\s*(\d+)\s*$)", o.startTimeout);
    if (!line) return wrap("start Xvfb: %w", line.error());

    std::unique_ptr<XvfbServer> x(new XvfbServer());
    x->number_ = std::stoi(line->groups[1]);
    x->display_ = ":" + std::to_string(x->number_);
    x->proc_ = std::move(*proc);
    std::string socket = fmt::format("/tmp/.X11-unix/X{}", x->number_);
    if (!std::filesystem::exists(socket)) {
        return Error(fmt::format("start Xvfb: display {} has no socket {}", x->display_, socket));
    }
    return x;
}

}  // namespace corvantis::test
