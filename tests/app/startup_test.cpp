#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "app/startup.hpp"
#include "base/log.hpp"

using namespace corvantis;
using namespace corvantis::app;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/corvantis-app-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void writeBytes(const fs::path& p, std::size_t n, char c) {
    std::ofstream f(p, std::ios::binary);
    f << std::string(n, c);
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace

TEST(DesktopLog, RotatesOnlyAboveTwoMebibytes) {
    TempDir d;
    fs::path log = d.path / "tavimor.log", old = d.path / "tavimor.log.old";

    writeBytes(log, 2097152, 'a');
    rotateLog(log, 2097152);
    EXPECT_TRUE(fs::exists(log));
    EXPECT_FALSE(fs::exists(old));

    writeBytes(old, 10, 'o');  // an older rotation is replaced
    writeBytes(log, 2097153, 'b');
    rotateLog(log, 2097152);
    EXPECT_FALSE(fs::exists(log));
    ASSERT_TRUE(fs::exists(old));
    EXPECT_EQ(fs::file_size(old), 2097153u);
}

TEST(DesktopLog, WritesStartAndExitLines) {
    TempDir d;
    fs::path file;
    {
        auto log = DesktopLog::open(d.path);
        file = log->path();
        ASSERT_EQ(file, d.path / "logs" / "tavimor.log");
        corvantis::log::info("[host] hello");
    }
    std::string text = slurp(file);
    std::string pid = std::to_string(::getpid());
    EXPECT_NE(text.find("msg=\"=== Tavimor 0.6.0 启动 (pid=" + pid + ") ===\""), std::string::npos) << text;
    EXPECT_NE(text.find("msg=\"[host] hello\""), std::string::npos);
    EXPECT_NE(text.find("msg=\"=== Tavimor 退出 (pid=" + pid + ") ===\""), std::string::npos);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(DesktopLog, UnwritableFolderLeavesNoLogButDoesNotFail) {
    TempDir d;
    writeBytes(d.path / "logs", 1, 'x');  // a file where the folder should be
    auto log = DesktopLog::open(d.path);
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->path().empty());
}

TEST(Instance, SecondStartActivatesTheOwnerAndEndsQuietly) {
    TempDir d;
    auto first = acquireInstance(d.path, ":7");
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE((*first)->lone());
    std::atomic<int> activations{0};
    (*first)->watch([&] { ++activations; });

    auto second = acquireInstance(d.path, ":7");
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().is(errAlreadyRunning()));
    EXPECT_EQ(activations.load(), 1);

    // Another display is another instance.
    auto other = acquireInstance(d.path, ":8");
    EXPECT_TRUE(other.ok());
}

TEST(Instance, OwnerThatDoesNotAnswerGivesTheUserText) {
    TempDir d;
    auto first = acquireInstance(d.path, ":7");
    ASSERT_TRUE(first.ok());  // owns the lock but never watches
    auto second = acquireInstance(d.path, ":7", std::chrono::milliseconds(300));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), kNotRespondingText);
}

TEST(Instance, CrashedOwnerIsTakenOverAtOnce) {
    TempDir d;
    pid_t child = ::fork();
    if (child == 0) {
        auto g = acquireInstance(d.path, ":7");
        // Leave without any clean-up, as a crash would: the socket file stays behind.
        ::_exit(g.ok() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto g = acquireInstance(d.path, ":7", std::chrono::milliseconds(300));
    ASSERT_TRUE(g.ok()) << g.error().text();
    EXPECT_FALSE((*g)->lone());
    // And it answers activations on the fresh socket.
    (*g)->watch([] {});
    auto again = acquireInstance(d.path, ":7");
    EXPECT_TRUE(!again.ok() && again.error().is(errAlreadyRunning()));
}

TEST(Startup, MediaSwitchAndFlags) {
    struct Case { const char* current; const char* want; };
    const Case cases[] = {
        {"", "--use-fake-ui-for-media-stream"},
        {"   ", "--use-fake-ui-for-media-stream"},
        {"--enable-logging", "--enable-logging --use-fake-ui-for-media-stream"},
        {"--a --use-fake-ui-for-media-stream --b", "--a --use-fake-ui-for-media-stream --b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withSwitch(c.current, "--use-fake-ui-for-media-stream"), c.want) << c.current;
        // Twice in a row changes nothing more.
        EXPECT_EQ(withSwitch(withSwitch(c.current, "--use-fake-ui-for-media-stream"),
                             "--use-fake-ui-for-media-stream"),
                  c.want);
    }

    EXPECT_TRUE(hasFlag({"prog", "--minimized"}, "--minimized"));
    EXPECT_TRUE(hasFlag({"prog", "--x", "--minimized"}, "--minimized"));
    EXPECT_FALSE(hasFlag({"prog", "--minimized=1"}, "--minimized"));
    EXPECT_FALSE(hasFlag({"--minimized"}, "--minimized"));  // the program path does not count
    EXPECT_EQ(instanceName("root", ":0.0"), "tavimor-desktop-root-_0.0");
    EXPECT_EQ(instanceName("a/b", ""), "tavimor-desktop-a_b-headless");
}
