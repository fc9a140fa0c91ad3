#include "support/pulse.hpp"

#include <filesystem>
#include <regex>

#include <fmt/format.h>

namespace corvantis::test {

std::map<std::string, std::string> PulseServer::env() const {
    return {{"PULSE_SERVER", server_}, {"PULSE_CLIENTCONFIG", clientConfig_}};
}

RunResult PulseServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, std::chrono::seconds(20), env());
}

Result<std::unique_ptr<PulseServer>> PulseServer::Start(PulseOptions o) {
    static const std::regex nameRe(R"([A-Za-z0-9_.-]+)");
    for (const auto& s : o.nullSinks) {
        if (!std::regex_match(s, nameRe)) return Error(fmt::format("pulse: bad sink name \"{}\"", s));
    }
    std::unique_ptr<PulseServer> p(new PulseServer());
    if (p->dir_.path().empty()) return Error("pulse: no temporary folder");
    const auto& dir = p->dir_.path();
    std::error_code ec;
    for (const char* sub : {"run", "state", "config"}) {
        std::filesystem::create_directories(dir / sub, ec);
        if (ec) return Error(fmt::format("pulse: create {}: {}", (dir / sub).string(), ec.message()));
    }
    // Pulse refuses a runtime folder that others can read.
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all, ec);

    std::string socket = (dir / "native").string();
    p->server_ = "unix:" + socket;
    p->clientConfig_ = (dir / "client.conf").string();
    if (!writeFile(p->clientConfig_, "autospawn = no\n")) return Error("pulse: cannot write client.conf");

    SpawnOptions so;
    if (!o.netns.empty()) so.argv = {"ip", "netns", "exec", o.netns};
    // -n: no default.pa, so only the modules named here load (no hardware, no X11, no D-Bus
    // modules). As root pulseaudio warns and runs; --system would need a system user.
    for (const char* a : {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                          "--disallow-exit=yes", "--disallow-module-loading=no", "--use-pid-file=no",
                          "--log-target=stderr", "--log-level=info"}) {
        so.argv.emplace_back(a);
    }
    so.argv.push_back("-L");
    so.argv.push_back(fmt::format("module-native-protocol-unix socket={} auth-anonymous=1", socket));
    for (const auto& sink : o.nullSinks) {
        so.argv.push_back("-L");
        so.argv.push_back(fmt::format("module-null-sink sink_name={}", sink));
    }
    for (const auto& m : o.modules) {
        so.argv.push_back("-L");
        so.argv.push_back(m);
    }
    so.env = {
        {"HOME", dir.string()},
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"PULSE_RUNTIME_PATH", (dir / "run").string()},
        {"PULSE_STATE_PATH", (dir / "state").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        // A bus that does not exist: no dbus-daemon gets autolaunched (it would escape the group).
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
    };
    so.unsetEnv = {"DISPLAY", "PULSE_SERVER", "PULSE_CLIENTCONFIG", "DBUS_SYSTEM_BUS_ADDRESS"};
    so.name = "pulseaudio";
    auto proc = Process::Spawn(std::move(so));
    if (!proc) return wrap("start pulseaudio: %w", proc.error());
    auto ready = (*proc)->waitForLine("Daemon startup complete", o.startTimeout);
    if (!ready) return wrap("start pulseaudio: %w", ready.error());
    p->proc_ = std::move(*proc);

    if (!o.nullSinks.empty()) {
        auto r = p->pactl({"set-default-sink", o.nullSinks.front()});
        if (r.exitCode != 0) return Error("pulse: set-default-sink: " + r.output);
    }
    return p;
}

}  // namespace corvantis::test
