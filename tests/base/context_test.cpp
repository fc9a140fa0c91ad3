#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.hpp"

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
