#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/process.hpp"

using namespace corvantis;
using namespace corvantis::test;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<Process> spawnShell(const std::string& script, SpawnOptions o = {}) {
    o.argv = {"/bin/sh", "-c", script};
    auto p = Process::Spawn(std::move(o));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
    return p.ok() ? std::move(*p) : nullptr;
}

// Alive and not a zombie: a killed orphan may linger as a zombie until init reaps it.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

bool gone(pid_t pid, std::chrono::milliseconds within = 5s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string readAll(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

}  // namespace

TEST(Process, CapturesStdoutAndStderrAsLines) {
    // The last line has no line feed and must still arrive; "\r\n" endings are trimmed.
    auto p = spawnShell("echo one; echo two >&2; printf 'crlf\\r\\n'; printf tail; exit 3");
    ASSERT_TRUE(p);
    auto code = p->wait(20s);
    ASSERT_TRUE(code.ok()) << code.error().text();
    EXPECT_EQ(*code, 3);
    EXPECT_EQ(p->stop(), 3);
    EXPECT_EQ(p->lines(), (std::vector<std::string>{"one", "two", "crlf", "tail"}));
    EXPECT_EQ(p->output(), "one\ntwo\ncrlf\ntail");
    EXPECT_TRUE(p->outputClosed());
}

TEST(Process, ExitCodesIncludeSignals) {
    struct Case {
        const char* script;
        int code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        auto p = spawnShell(c.script);
        ASSERT_TRUE(p);
        auto code = p->wait(20s);
        ASSERT_TRUE(code.ok()) << c.script;
        EXPECT_EQ(*code, c.code) << c.script;
        EXPECT_FALSE(p->running());
    }
}

TEST(Process, StartFailuresAreErrors) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir / "not-executable", "#!/bin/sh\necho hi\n"));
    struct Case {
        SpawnOptions options;
        const char* needle;
    } cases[] = {
        {{.argv = {}}, "empty command line"},
        {{.argv = {"corvantis-no-such-program"}}, "corvantis-no-such-program: program not found"},
        {{.argv = {(dir / "not-executable").string()}}, "program not found"},
        {{.argv = {"/bin/true"}, .cwd = (dir / "missing").string()}, "No such file or directory"},
    };
    for (auto& c : cases) {
        auto p = Process::Spawn(c.options);
        ASSERT_FALSE(p.ok()) << c.needle;
        EXPECT_NE(p.error().text().find(c.needle), std::string::npos) << p.error().text();
    }
}

TEST(Process, WaitForLineReturnsGroupsAndHonoursFrom) {
    auto p = spawnShell("sleep 0.2; echo 'noise'; echo 'port=4711'; echo 'x 1'; echo 'x 2'; sleep 30");
    ASSERT_TRUE(p);
    auto port = p->waitForLine(R"(port=(\d+))", 20s);
    ASSERT_TRUE(port.ok()) << port.error().text();
    EXPECT_EQ(port->line, "port=4711");
    EXPECT_EQ(port->index, 1u);
    ASSERT_EQ(port->groups.size(), 2u);
    EXPECT_EQ(port->groups[0], "port=4711");
    EXPECT_EQ(port->groups[1], "4711");

    auto first = p->waitForLine(R"(^x (\d)$)", 20s);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->groups[1], "1");
    auto second = p->waitForLine(R"(^x (\d)$)", 20s, first->index + 1);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->groups[1], "2");
}

TEST(Process, WaitForLineFailsWhenOutputEndsOrContextEnds) {
    {
        // Ended output is a failure at once, with the output in the message, not a long wait.
        auto p = spawnShell("echo last-words; exit 1");
        ASSERT_TRUE(p);
        auto r = p->waitForLine("never printed", Context::background());
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().text().find("before its output ended"), std::string::npos);
        EXPECT_NE(r.error().text().find("last-words"), std::string::npos) << r.error().text();
    }
    auto p = spawnShell("echo started; sleep 30");
    ASSERT_TRUE(p);
    auto canceled = Context::withCancel(Context::background());
    canceled->cancel();
    auto r = p->waitForLine("never printed", canceled);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(errCanceled())) << r.error().text();

    auto late = p->waitForLine("never printed", 100ms);
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().is(errDeadlineExceeded())) << late.error().text();

    auto bad = p->waitForLine("(unclosed", 1s);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().text().find("bad line pattern"), std::string::npos);
    EXPECT_TRUE(p->running());
}

TEST(Process, StopEndsTheWholeGroup) {
    // The grandchild is what a plain kill(pid) would leave behind.
    pid_t grandchild = 0;
    {
        auto p = spawnShell("sleep 300 & echo child=$!; wait");
        ASSERT_TRUE(p);
        auto line = p->waitForLine(R"(child=(\d+))", 20s);
        ASSERT_TRUE(line.ok()) << line.error().text();
        grandchild = std::stoi(line->groups[1]);
        ASSERT_TRUE(alive(grandchild));
        EXPECT_EQ(p->stop(), 128 + SIGTERM);
        EXPECT_TRUE(gone(grandchild));
        EXPECT_EQ(p->stop(), 128 + SIGTERM) << "a second stop returns the same code";
    }
    // The destructor does the same without an explicit stop().
    {
        auto p = spawnShell("sleep 300 & echo child=$!; wait");
        ASSERT_TRUE(p);
        auto line = p->waitForLine(R"(child=(\d+))", 20s);
        ASSERT_TRUE(line.ok());
        grandchild = std::stoi(line->groups[1]);
    }
    EXPECT_TRUE(gone(grandchild));
}

TEST(Process, StopEscalatesWhenTermIsIgnored) {
    auto p = spawnShell("trap '' TERM; echo ready; while :; do sleep 0.05; done");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->waitForLine("ready", 20s).ok());
    EXPECT_EQ(p->stop(200ms), 128 + SIGKILL);
}

TEST(Process, ChildDiesWithTheSpawningThread) {
    // Stands in for a crashed test: the spawner goes away without stopping its child.
    std::unique_ptr<Process> p;
    std::thread([&] { p = spawnShell("exec sleep 300"); }).join();
    ASSERT_TRUE(p);
    auto code = p->wait(20s);
    ASSERT_TRUE(code.ok()) << "the child outlived its spawning thread";
    EXPECT_EQ(*code, 128 + SIGKILL);
}

TEST(Process, EnvironmentIsSetAndUnset) {
    ::setenv("CORVANTIS_TEST_INHERITED", "from-parent", 1);
    ::setenv("CORVANTIS_TEST_REMOVED", "should-not-show", 1);
    SpawnOptions o;
    o.env = {{"CORVANTIS_TEST_SET", "a b=c"}};
    o.unsetEnv = {"CORVANTIS_TEST_REMOVED"};
    auto p = spawnShell(
        R"(echo "$CORVANTIS_TEST_SET|$CORVANTIS_TEST_INHERITED|${CORVANTIS_TEST_REMOVED-unset}")", o);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait(20s).ok());
    p->stop();
    EXPECT_EQ(p->output(), "a b=c|from-parent|unset");
}

TEST(Process, StdinPipe) {
    SpawnOptions o;
    o.argv = {"cat"};
    o.pipeStdin = true;
    auto p = Process::Spawn(o);
    ASSERT_TRUE(p.ok()) << p.error().text();
    ASSERT_TRUE((*p)->writeStdin("first\nsecond\n").ok());
    ASSERT_TRUE((*p)->waitForLine("^second$", 20s).ok());
    (*p)->closeStdin();
    auto code = (*p)->wait(20s);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE((*p)->writeStdin("late").ok());

    // Without a pipe there is nothing to write to, and the program reads end of file.
    auto q = spawnShell("cat; echo eof");
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->writeStdin("x").ok());
    EXPECT_TRUE(q->waitForLine("^eof$", 20s).ok());
}

TEST(Process, WritingToAGoneReaderIsAnError) {
    SpawnOptions o;
    o.argv = {"true"};
    o.pipeStdin = true;
    auto p = Process::Spawn(o);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE((*p)->wait(20s).ok());
    // Would be SIGPIPE for the whole test binary with a plain pipe.
    std::string big(1 << 20, 'x');
    EXPECT_FALSE((*p)->writeStdin(big).ok());
}

TEST(Process, RawStdoutFileAndLogFile) {
    TempDir dir;
    SpawnOptions o;
    o.stdoutPath = (dir / "out.bin").string();
    o.logPath = (dir / "log.txt").string();
    auto p = spawnShell(R"(printf 'a\000b'; echo to-stderr >&2; echo more >&2)", o);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait(20s).ok());
    p->stop();
    EXPECT_EQ(readAll(dir / "out.bin"), std::string("a\0b", 3));
    EXPECT_EQ(p->lines(), (std::vector<std::string>{"to-stderr", "more"}));
    EXPECT_EQ(readAll(dir / "log.txt"), "to-stderr\nmore\n");
}

TEST(Process, OutputOfAGrandchildThatKeepsThePipeDoesNotHangStop) {
    // A daemon-like grandchild in its own session keeps stdout open after the shell ended; stop()
    // must still return, and the grandchild is not ours to kill.
    auto p = spawnShell("setsid sleep 3 & echo spawned");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->waitForLine("spawned", 20s).ok());
    ASSERT_TRUE(p->wait(20s).ok());
    EXPECT_EQ(p->stop(), 0);
}

TEST(Run, CollectsOutputAndEndsOnTimeout) {
    auto ok = run({"sh", "-c", "echo hello; exit 4"});
    EXPECT_EQ(ok.exitCode, 4);
    EXPECT_EQ(ok.output, "hello");
    EXPECT_FALSE(ok.timedOut);

    auto slow = runShell("echo before; sleep 300", 300ms);
    EXPECT_TRUE(slow.timedOut);
    EXPECT_EQ(slow.exitCode, 128 + SIGTERM);
    EXPECT_EQ(slow.output, "before");

    auto missing = run({"corvantis-no-such-program"});
    EXPECT_EQ(missing.exitCode, 127);
    EXPECT_NE(missing.output.find("program not found"), std::string::npos);

    auto env = runShell("echo $GREETING", 20s, {{"GREETING", "ni hao"}});
    EXPECT_EQ(env.output, "ni hao");
}
