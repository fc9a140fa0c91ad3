// The installed program answers --help and --version on a machine without a display (a terminal
// over SSH, a package check): the text on standard output, exit code 0, and nothing started: no
// log file, no instance lock, no message box.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

using namespace corvantis;
namespace fs = std::filesystem;

namespace {

struct Answer {
    int code = -1;
    std::string out;     // standard output
    std::string err;     // standard error (captured lines)
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Runs the program with no display at all and every folder it could write to inside `home`.
Answer runWithoutDisplay(const test::TempDir& home, const std::vector<std::string>& args,
                         const std::string& stdoutPath) {
    test::SpawnOptions o;
    o.argv = {CORVANTIS_DESKTOP_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"};
    o.env = {{"HOME", home.str()},
             {"XDG_DATA_HOME", (home / "data").string()},
             {"XDG_CONFIG_HOME", (home / "config").string()},
             {"XDG_CACHE_HOME", (home / "cache").string()},
             {"XDG_RUNTIME_DIR", (home / "run").string()}};
    o.stdoutPath = stdoutPath;
    auto p = test::Process::Spawn(std::move(o));
    if (!p) {
        ADD_FAILURE() << p.error().text();
        return {};
    }
    Answer a;
    auto code = (*p)->wait(std::chrono::seconds(20));
    a.code = code ? *code : (*p)->stop();
    a.err = (*p)->output();
    if (fs::is_regular_file(stdoutPath)) a.out = slurp(stdoutPath);  // not /dev/full
    return a;
}

}  // namespace

TEST(CommandLine, HelpAndVersionAnswerWithoutDisplayAndStartNothing) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;  // each must appear on standard output
    };
    const std::string version = std::string(app::kBrandTitle) + " " + std::string(app::kVersion) + "\n";
    const std::vector<Case> cases = {
        {{"--version"}, {version}},
        // Also when another flag comes first: the answer wins over a start.
        {{"--headless", "--version"}, {version}},
        {{"--help"}, {"用法：corvantis-desktop [选项]", "--headless", "--minimized", "--help", "--version",
                      "man corvantis-desktop"}},
        {{"-h"}, {"--headless", "--minimized"}},
        {{"--minimized", "--help"}, {"--headless", "--minimized"}},
    };
    for (const auto& c : cases) {
        const std::string label = c.args.back() + " after " + std::to_string(c.args.size() - 1) + " other";
        test::TempDir home("corvantis-cli");
        const auto a = runWithoutDisplay(home, c.args, (home / "stdout").string());
        EXPECT_EQ(a.code, 0) << label << "\n" << a.err;
        EXPECT_EQ(a.err, "") << label;
        for (const auto& e : c.expected) EXPECT_NE(a.out.find(e), std::string::npos) << label << ": " << e << " in\n" << a.out;
        if (c.args.back() == "--version") {
            EXPECT_EQ(a.out, version) << label;
        }
        // Only the captured output file: no log folder, no lock or socket, no web engine folder.
        std::vector<std::string> made;
        for (const auto& e : fs::recursive_directory_iterator(home.path())) made.push_back(e.path().filename().string());
        EXPECT_EQ(made, std::vector<std::string>{"stdout"}) << label;
    }
}

TEST(CommandLine, VersionOnAFullOutputFailsWithExitCodeOne) {
    test::TempDir home("corvantis-cli");
    const auto a = runWithoutDisplay(home, {"--version"}, "/dev/full");
    EXPECT_EQ(a.code, 1) << a.err;
}
