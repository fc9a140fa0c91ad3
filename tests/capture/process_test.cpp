#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "capture/process.hpp"
#include "support/files.hpp"

namespace corvantis::capture {
namespace {

using namespace std::chrono_literals;

std::string readLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Orphans of this test are re-parented to us, so we can reap them and see how they ended.
class Subreaper : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    // Waits for an orphan re-parented to us and returns the signal that ended it (0 if it exited).
    static int reapOrphan(pid_t pid) {
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &st, 0);
        } while (r < 0 && errno == EINTR);
        if (r != pid) return -1;
        return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    }
};

TEST(DiagnosticTail, KeepsTheLast4096Bytes) {
    struct Case {
        const char* name;
        std::vector<std::size_t> writes;  // sizes; each write repeats its index letter
        std::size_t wantSize;
        char wantFirst;
        char wantLast;
    };
    const Case cases[] = {
        {"small writes", {10, 20}, 30, 'a', 'b'},
        {"exactly the limit", {4096}, 4096, 'a', 'a'},
        {"one large write keeps its own end", {100, 5000}, 4096, 'b', 'b'},
        {"small then overflowing", {4000, 200}, 4096, 'a', 'b'},
        {"overflow then small", {5000, 10}, 4096, 'a', 'b'},
    };
    for (const auto& tc : cases) {
        diagnosticTail t;
        for (std::size_t i = 0; i < tc.writes.size(); ++i) t.write(std::string(tc.writes[i], char('a' + i)));
        auto text = t.text();
        EXPECT_EQ(text.size(), tc.wantSize) << tc.name;
        EXPECT_EQ(text.front(), tc.wantFirst) << tc.name;
        EXPECT_EQ(text.back(), tc.wantLast) << tc.name;
    }
    diagnosticTail t;
    t.write("  \n[x11grab] Cannot open display\n\n");
    EXPECT_EQ(t.trimmed(), "[x11grab] Cannot open display");
}

TEST(ChildProcess, ExitStatusAndStandardError) {
    std::atomic<int> exits{0};
    SpawnOptions o;
    o.onExit = [&](const ExitStatus& st) {
        EXPECT_EQ(st.code, 3);
        ++exits;
    };
    auto c = ChildProcess::Spawn("sh", {"-c", "echo 'broken pipe here' >&2; exit 3"}, std::move(o));
    ASSERT_TRUE(c.ok()) << c.error().text();
    ExitStatus st = (*c)->wait();
    EXPECT_EQ(st.code, 3);
    EXPECT_EQ(st.signal, 0);
    EXPECT_FALSE(st.clean());
    EXPECT_EQ(st.text(), "exit status 3");
    EXPECT_EQ((*c)->stderrTrimmed(), "broken pipe here");
    pid_t pid = (*c)->pid();
    c->reset();
    EXPECT_EQ(exits.load(), 1);
    // Reaped: nothing of it is left to wait for.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, KillEndsItAndIsSafeTwice) {
    auto c = ChildProcess::Spawn("sleep", {"30"});
    ASSERT_TRUE(c.ok()) << c.error().text();
    (*c)->kill();
    (*c)->kill();
    ExitStatus st = (*c)->wait();
    EXPECT_EQ(st.signal, SIGKILL);
    EXPECT_EQ(st.text(), "signal: killed");
    (*c)->kill();  // after reaping: does nothing
    EXPECT_EQ((*c)->exited()->signal, SIGKILL);
}

TEST(ChildProcess, RunsInItsOwnProcessGroup) {
    SpawnOptions o;
    o.pipeStdout = true;
    auto c = ChildProcess::Spawn("sh", {"-c", "ps -o pgid= -p $$; sleep 30"}, std::move(o));
    ASSERT_TRUE(c.ok());
    std::string pgid = readLine((*c)->stdoutFd());
    EXPECT_EQ(std::stoi(pgid), (*c)->pid());
    EXPECT_NE(::getpgid((*c)->pid()), ::getpgrp());
}

TEST(ChildProcess, StartFailures) {
    auto missing = ChildProcess::Spawn("corvantis-no-such-program", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(),
              "exec: \"corvantis-no-such-program\": executable file not found in $PATH");

    auto absent = ChildProcess::Spawn("/nonexistent/ffmpeg", {});
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().text(), "fork/exec /nonexistent/ffmpeg: No such file or directory");

    test::TempDir dir("spawn");
    const auto garbage = (dir / "not-a-program").string();
    ASSERT_TRUE(test::writeFile(garbage, std::string("\x7f" "ELF broken", 11)));
    ::chmod(garbage.c_str(), 0755);
    auto notExec = ChildProcess::Spawn(garbage, {});
    ASSERT_FALSE(notExec.ok());
    EXPECT_EQ(notExec.error().text(), "fork/exec " + garbage + ": Exec format error");
}

TEST(ChildProcess, StdinAndStdoutPipes) {
    SpawnOptions o;
    o.pipeStdin = true;
    o.pipeStdout = true;
    auto c = ChildProcess::Spawn("tr", {"a-z", "A-Z"}, std::move(o));
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(::write((*c)->stdinFd(), "pcm frames\n", 11), 11);
    (*c)->closeStdin();
    EXPECT_EQ(readLine((*c)->stdoutFd()), "PCM FRAMES");
    EXPECT_TRUE((*c)->wait().clean());
}

TEST_F(Subreaper, KillTakesTheWholeGroup) {
    SpawnOptions o;
    o.pipeStdout = true;
    auto c = ChildProcess::Spawn("sh", {"-c", "sleep 30 & echo $!; wait"}, std::move(o));
    ASSERT_TRUE(c.ok());
    pid_t grandchild = std::stoi(readLine((*c)->stdoutFd()));
    ASSERT_GT(grandchild, 0);
    (*c)->kill();
    EXPECT_EQ((*c)->wait().signal, SIGKILL);
    EXPECT_EQ(reapOrphan(grandchild), SIGKILL);
}

TEST_F(Subreaper, LeftoversOfTheGroupDieWhenTheChildExits) {
    SpawnOptions o;
    o.pipeStdout = true;
    // The shell exits at once and leaves a background sleeper in its group.
    auto c = ChildProcess::Spawn("sh", {"-c", "sleep 30 >/dev/null 2>&1 & echo $!"}, std::move(o));
    ASSERT_TRUE(c.ok());
    pid_t grandchild = std::stoi(readLine((*c)->stdoutFd()));
    EXPECT_TRUE((*c)->wait().clean());
    EXPECT_EQ(reapOrphan(grandchild), SIGKILL);
}

TEST_F(Subreaper, ChildDiesWithItsParent) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        // The owner starts a long child, reports its pid, and dies without cleaning up.
        auto c = ChildProcess::Spawn("sleep", {"30"});
        if (!c.ok()) ::_exit(1);
        pid_t p = (*c)->pid();
        (void)!::write(pipeFds[1], &p, sizeof p);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    pid_t sleeper = 0;
    ASSERT_EQ(::read(pipeFds[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(pipeFds[0]);
    int st = 0;
    ASSERT_EQ(::waitpid(owner, &st, 0), owner);
    EXPECT_EQ(reapOrphan(sleeper), SIGKILL);
}

TEST(RunForOutput, ReturnsStandardOutput) {
    auto out = runForOutput(Context::background(), "sh", {"-c", "echo one; echo two; echo noise >&2"}, 5s);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out, "one\ntwo\n");
}

TEST(RunForOutput, FailingStatusCarriesTheTail) {
    auto out = runForOutput(Context::background(), "sh", {"-c", "echo partial; echo 'Unknown encoder' >&2; exit 1"}, 5s);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), "exit status 1\nUnknown encoder");
}

TEST_F(Subreaper, TimeoutKillsTheGroupEvenWhenAGrandchildHoldsTheOutput) {
    auto out = runForOutput(Context::background(), "sh", {"-c", "sleep 30 & echo $!; sleep 30; wait"}, 300ms);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().is(errDeadlineExceeded())) << out.error().text();
}

TEST(RunForOutput, CancellationEndsIt) {
    Ctx ctx = Context::withCancel(Context::background());
    std::thread t([&] {
        std::this_thread::sleep_for(200ms);
        ctx->cancel();
    });
    auto out = runForOutput(ctx, "sleep", {"30"}, 60s);
    t.join();
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().is(errCanceled())) << out.error().text();

    auto already = runForOutput(ctx, "echo", {"x"}, 5s);
    ASSERT_FALSE(already.ok());
    EXPECT_TRUE(already.error().is(errCanceled()));
}

TEST(RunForOutput, KeepsAtMostTheLimit) {
    auto out = runForOutput(Context::background(), "sh", {"-c", "head -c 100000 /dev/zero"}, 5s, 1000);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->size(), 1000u);
}

}  // namespace
}  // namespace corvantis::capture
