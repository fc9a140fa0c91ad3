// A private PulseAudio daemon for a test: its own runtime folder and socket, null sinks, no
// autospawn, no D-Bus, no session state; usable as root. Ended with the test.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace corvantis::test {

struct PulseOptions {
    // Null sinks to load, by sink name; the first becomes the default sink (and its ".monitor"
    // the default source).
    std::vector<std::string> nullSinks = {"corvantis_null"};
    // Further modules, one "-L" argument each, e.g. "module-null-sink sink_name=x".
    std::vector<std::string> modules;
    std::string netns;  // run the daemon inside this network namespace
    std::chrono::milliseconds startTimeout = std::chrono::seconds(20);
};

class PulseServer {
public:
    [[nodiscard]] static Result<std::unique_ptr<PulseServer>> Start(PulseOptions options = {});

    // "unix:<dir>/native": the value for PULSE_SERVER.
    [[nodiscard]] const std::string& server() const { return server_; }
    // PULSE_SERVER and a client configuration that never autospawns a daemon of its own.
    [[nodiscard]] std::map<std::string, std::string> env() const;
    // Runs `pactl <args...>` against this server.
    [[nodiscard]] RunResult pactl(const std::vector<std::string>& args) const;
    [[nodiscard]] Process& process() { return *proc_; }
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

private:
    PulseServer() : dir_("corvantis-pulse") {}
    TempDir dir_;
    std::unique_ptr<Process> proc_;
    std::string server_;
    std::string clientConfig_;
};

}  // namespace corvantis::test
