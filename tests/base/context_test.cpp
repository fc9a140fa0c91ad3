#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/context.hpp"
#include "support/detached_threads.hpp"

using namespace corvantis;
using namespace std::chrono_literals;

TEST(Context, CancelCascadesDownNotUp) {
    auto root = Context::background();
    auto mid = Context::withCancel(root);
    auto leaf = Context::withCancel(mid);
    auto sibling = Context::withCancel(root);

    mid->cancel();
    EXPECT_TRUE(mid->done());
    EXPECT_TRUE(leaf->done());
    EXPECT_FALSE(root->done());
    EXPECT_FALSE(sibling->done());
    ASSERT_TRUE(leaf->err().has_value());
    EXPECT_TRUE(leaf->err()->is(errCanceled()));

    // A child of an ended context starts ended.
    auto late = Context::withCancel(mid);
    EXPECT_TRUE(late->done());
}

TEST(Context, DeadlineEndsContextAndChildren) {
    auto root = Context::background();
    auto ctx = Context::withTimeout(root, 50ms);
    auto child = Context::withCancel(ctx);
    EXPECT_FALSE(ctx->done());
    EXPECT_TRUE(child->waitFor(5s));
    ASSERT_TRUE(ctx->err().has_value());
    EXPECT_TRUE(ctx->err()->is(errDeadlineExceeded()));
    EXPECT_TRUE(child->err()->is(errDeadlineExceeded()));
    // The child inherits the nearer deadline.
    auto d = Context::withTimeout(root, 1h);
    auto inner = Context::withTimeout(d, 10h);
    EXPECT_EQ(inner->deadline(), d->deadline());
}

TEST(Context, ExpiredDeadlineEndsAtOnce) {
    auto ctx = Context::withDeadline(Context::background(), Context::Clock::now() - 1s);
    EXPECT_TRUE(ctx->done());
    EXPECT_TRUE(ctx->err()->is(errDeadlineExceeded()));
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
    auto ctx = Context::withCancel(Context::background());
    std::atomic<int> ran{0}, removed{0};
    ctx->onDone([&] { ++ran; });
    auto id = ctx->onDone([&] { ++removed; });
    ctx->removeCallback(id);
    ctx->cancel();
    ctx->cancel();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(removed.load(), 0);
    // Registering after the end runs at once.
    ctx->onDone([&] { ++ran; });
    EXPECT_EQ(ran.load(), 2);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
    auto ctx = Context::withCancel(Context::background());
    std::thread t([ctx] {
        std::this_thread::sleep_for(20ms);
        ctx->cancel();
    });
    ctx->wait();
    EXPECT_TRUE(ctx->done());
    t.join();
    EXPECT_FALSE(Context::withCancel(Context::background())->waitFor(10ms));
}

TEST(Context, ChildDestroyedBeforeParentLeavesNoCallback) {
    auto root = Context::withCancel(Context::background());
    std::weak_ptr<Context> weak;
    {
        auto child = Context::withCancel(root);
        weak = child;
    }
    EXPECT_TRUE(weak.expired());
    root->cancel();  // must not touch the destroyed child
    EXPECT_TRUE(root->done());
}

// Removal waits for a callback already running on the cancelling thread, so whatever the callback
// uses may go as soon as removeCallback returns.
TEST(Context, RemovalWaitsForCallbackInFlight) {
    auto ctx = Context::withCancel(Context::background());
    std::atomic<bool> started{false}, gone{false}, touchedAfterRemoval{false};
    const auto id = ctx->onDone([&] {
        started = true;
        std::this_thread::sleep_for(50ms);
        if (gone) touchedAfterRemoval = true;
    });
    std::thread canceller([ctx] { ctx->cancel(); });
    while (!started) std::this_thread::yield();
    ctx->removeCallback(id);
    gone = true;
    canceller.join();
    EXPECT_FALSE(touchedAfterRemoval.load());
}

// Removal racing cancellation, many times: after removeCallback the callback has either finished or
// never runs; removal from inside the callback itself (a child dropped there) does not deadlock.
TEST(Context, RemovalRacingCancellation) {
    for (int round = 0; round < 2000; ++round) {
        auto ctx = Context::withCancel(Context::background());
        auto alive = std::make_shared<std::atomic<bool>>(true);
        std::atomic<int> ranWhileGone{0};
        auto state = std::make_unique<int>(round);
        int* raw = state.get();
        const auto id = ctx->onDone([&, raw, alive] {
            if (!*alive) ++ranWhileGone;
            (void)*raw;
        });
        std::thread canceller([ctx] { ctx->cancel(); });
        ctx->removeCallback(id);
        *alive = false;
        state.reset();
        canceller.join();
        ASSERT_EQ(ranWhileGone.load(), 0) << "round " << round;
    }

    auto root = Context::withCancel(Context::background());
    auto child = std::make_shared<Ctx>(Context::withCancel(root));
    Context::CallbackId selfId = 0;
    std::atomic<bool> ran{false};
    selfId = root->onDone([&] {
        root->removeCallback(selfId);
        child->reset();  // the child's destructor removes its hook on `root` from inside root's end
        ran = true;
    });
    std::thread t([root] { root->cancel(); });
    t.join();
    EXPECT_TRUE(ran.load());
}

TEST(WaitGroup, WaitsForAllTasks) {
    WaitGroup wg;
    std::atomic<int> finished{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
        wg.add();
        ts.emplace_back([&] {
            std::this_thread::sleep_for(10ms);
            ++finished;
            wg.done();
        });
    }
    wg.wait();
    EXPECT_EQ(finished.load(), 4);
    for (auto& t : ts) t.join();
}

TEST(TaskGroup, WaitJoinsEveryTaskAndTheGroupIsReusable) {
    TaskGroup group;
    std::atomic<int> finished{0};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) {
            group.start([&] {
                std::this_thread::sleep_for(5ms);
                ++finished;
            });
        }
        group.wait();
        EXPECT_EQ(finished.load(), 4 * (round + 1));
    }
    // A task may start another one; wait() covers it too, and what a task holds is gone by then.
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> weak = held;
    group.start([&group, &finished, held = std::move(held)] {
        group.start([&finished] { ++finished; });
    });
    group.wait();
    EXPECT_EQ(finished.load(), 13);
    EXPECT_TRUE(weak.expired());
}

// A thread that ends its owner's life (and so cannot be joined by it) is joined by the process
// instead of being detached.
TEST(JoinLater, AThreadHandedOnIsJoinedNotDetached) {
    const int before = test::detachedThreads();
    std::promise<std::thread*> self;
    std::atomic<bool> handedOn{false};
    auto owner = std::make_unique<std::thread>([&, mine = self.get_future()]() mutable {
        std::thread* t = mine.get();
        joinLater(std::move(*t));
        handedOn = true;
    });
    self.set_value(owner.get());
    while (!handedOn) std::this_thread::yield();
    EXPECT_FALSE(owner->joinable());
    EXPECT_EQ(test::detachedThreads(), before);
}
