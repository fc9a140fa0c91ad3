// The session's control task: one job at a time in the order posted, on a thread of its own; the
// limits and what a loss leaves in the order; the end by the context and by the owner.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/message_strand.hpp"

using namespace corvantis;
using namespace corvantis::host;
using namespace std::chrono_literals;

namespace {

// A place a job waits at until the test opens it.
class Gate {
public:
    void pass() {
        std::unique_lock lk(mu_);
        reached_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
    }
    void waitReached() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return reached_; });
    }
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool reached_ = false;
    bool open_ = false;
};

// What the jobs did, in order.
struct Trace {
    std::mutex mu;
    std::vector<std::string> steps;
    std::promise<void> last;
    void add(std::string s) {
        std::lock_guard lk(mu);
        steps.push_back(std::move(s));
    }
    std::vector<std::string> get() {
        std::lock_guard lk(mu);
        return steps;
    }
};

}  // namespace

TEST(MessageStrand, RunsJobsOneAtATimeInOrderOnItsOwnThread) {
    messageStrand strand(Context::withCancel(Context::background()), {}, nullptr);
    std::mutex mu;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> done;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(strand.post(
            [&, i] {
                if (running.fetch_add(1) != 0) overlapped = true;
                {
                    std::lock_guard lk(mu);
                    order.push_back(i);
                    threads.insert(std::this_thread::get_id());
                }
                running.fetch_sub(1);
                if (i == 299) done.set_value();
            },
            100));
    }
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard lk(mu);
    ASSERT_EQ(order.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// While one job runs, what exceeds the count or the bytes is refused; the loss is reported once,
// in the place of the first refused job, before anything posted after it.
TEST(MessageStrand, WhatDoesNotFitIsDroppedAndTheLossTakesItsPlace) {
    struct Case {
        const char* name;
        messageStrand::Limits limits;
        std::vector<std::pair<std::string, std::size_t>> posts;  // name, bytes
        std::vector<bool> taken;
        std::vector<std::string> ran;
    };
    const Case cases[] = {
        {"count", {.jobs = 3, .bytes = 1000},
         {{"a", 10}, {"b", 10}, {"c", 10}, {"d", 10}, {"e", 10}},
         {true, true, true, false, false},
         {"a", "b", "c", "lost 2", "after"}},
        {"bytes", {.jobs = 10, .bytes = 25},
         {{"a", 10}, {"b", 10}, {"c", 10}, {"d", 5}, {"e", 1}},
         {true, true, false, true, false},
         {"a", "b", "lost 2", "d", "after"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Trace trace;
        Gate gate;
        std::promise<void> reported, finished;
        messageStrand strand(Context::withCancel(Context::background()), c.limits, [&](std::size_t n) {
            trace.add("lost " + std::to_string(n));
            reported.set_value();
        });
        ASSERT_TRUE(strand.post([&] { gate.pass(); }, 0));
        gate.waitReached();  // the worker holds the first job; the queue is empty
        for (std::size_t i = 0; i < c.posts.size(); ++i) {
            const auto& [name, bytes] = c.posts[i];
            EXPECT_EQ(strand.post([&trace, n = name] { trace.add(n); }, bytes), c.taken[i]) << name;
        }
        gate.open();
        ASSERT_EQ(reported.get_future().wait_for(10s), std::future_status::ready);
        // Room again, now that the worker has moved on.
        EXPECT_TRUE(strand.post(
            [&] {
                trace.add("after");
                finished.set_value();
            },
            1));
        ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
        EXPECT_EQ(trace.get(), c.ran);
    }
}

// The context's end drops what waits; stop() returns once the running job has ended, and nothing
// is taken afterwards.
TEST(MessageStrand, TheContextsEndDropsTheQueueAndStopWaitsForTheRunningJob) {
    auto ctx = Context::withCancel(Context::background());
    messageStrand strand(ctx, {}, nullptr);
    std::promise<void> started;
    std::atomic<bool> ended{false}, queuedRan{false};
    ASSERT_TRUE(strand.post(
        [&] {
            started.set_value();
            ctx->wait();  // a job that lasts until the session ends
            std::this_thread::sleep_for(50ms);
            ended = true;
        },
        0));
    started.get_future().wait();
    ASSERT_TRUE(strand.post([&] { queuedRan = true; }, 0));
    ctx->cancel();
    strand.stop();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(queuedRan);
    EXPECT_FALSE(strand.post([&] { queuedRan = true; }, 0));
    strand.stop();  // twice is harmless
}

// A job may hold the last reference to the strand's owner (a session whose teardown finished
// meanwhile); the owner then goes on the strand's own thread without waiting for itself.
TEST(MessageStrand, AJobMayEndItsOwner) {
    struct Owner {
        messageStrand strand{Context::withCancel(Context::background()), {}, nullptr};
    };
    for (bool inJob : {true, false}) {
        SCOPED_TRACE(inJob ? "the job drops it" : "the finished job's capture drops it");
        auto owner = std::make_shared<Owner>();
        std::weak_ptr<Owner> weak = owner;
        Gate gate;
        if (inJob) {
            ASSERT_TRUE(owner->strand.post(
                [&gate, weak] {
                    auto self = weak.lock();
                    gate.pass();
                },
                0));
        } else {
            ASSERT_TRUE(owner->strand.post([&gate, keep = owner] { gate.pass(); }, 0));
        }
        gate.waitReached();
        owner.reset();
        gate.open();
        for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(weak.expired());
    }
}
