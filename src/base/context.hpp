// Cancellation contexts: a tree in which cancelling a node cancels everything below it. Every long
// task takes one, stops when it is done, and its owner waits for the task before returning.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace corvantis {

class Context;
using Ctx = std::shared_ptr<Context>;

// The two reasons a context ends; test with Error::is.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
public:
    using Clock = std::chrono::steady_clock;
    using CallbackId = std::uint64_t;

    // The root: never ends by itself; cancel() still ends it and its children.
    static Ctx background();
    static Ctx withCancel(const Ctx& parent);
    static Ctx withDeadline(const Ctx& parent, Clock::time_point deadline);
    static Ctx withTimeout(const Ctx& parent, Clock::duration timeout);

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    void cancel();
    [[nodiscard]] bool done() const;
    // Why it ended (errCanceled or errDeadlineExceeded), or nothing while it runs.
    [[nodiscard]] std::optional<Error> err() const;
    [[nodiscard]] std::optional<Clock::time_point> deadline() const { return deadline_; }

    // Blocks until the context ends; the timed forms return whether it has.
    void wait() const;
    bool waitFor(Clock::duration d) const;
    bool waitUntil(Clock::time_point t) const;

    // Runs `fn` once when the context ends (at once, on this thread, when it already has). It runs
    // on the thread that ends the context, outside any lock of the context; keep it short and
    // non-blocking (post to an executor). Remove it when the waiter goes away.
    CallbackId onDone(std::function<void()> fn);
    // Once this returns, `fn` has either finished or will never run, so what it uses may go. It
    // waits for a callback running on another thread: do not call it while holding a lock that the
    // callback takes. Called from inside the callback itself it returns at once.
    void removeCallback(CallbackId id);

private:
    struct Private {};

public:
    explicit Context(Private) {}

private:
    void finish(const Error& why);
    static Ctx make(const Ctx& parent, std::optional<Clock::time_point> deadline);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::optional<Error> err_;
    std::optional<Clock::time_point> deadline_;
    std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
    CallbackId nextId_ = 1;
    CallbackId running_ = 0;  // the callback finish() is running now
    std::thread::id runningOn_;
    std::condition_variable callbackDone_;
    Ctx parent_;                    // keeps the chain alive while children exist
    CallbackId parentHook_ = 0;     // our registration on the parent
};

// Runs `fn` when `ctx` ends, for as long as this object lives. Once it is destroyed, `fn` has
// either finished or will never run, so `fn` may use what is destroyed after it.
class ContextHook {
public:
    ContextHook(Ctx ctx, std::function<void()> fn) : ctx_(std::move(ctx)), id_(ctx_->onDone(std::move(fn))) {}
    ~ContextHook() { ctx_->removeCallback(id_); }
    ContextHook(const ContextHook&) = delete;
    ContextHook& operator=(const ContextHook&) = delete;

private:
    Ctx ctx_;
    Context::CallbackId id_;
};

// Returns when `a` or `b` ends, or after `timeout`; the caller tells which by asking them.
void waitFirst(const Ctx& a, const Ctx& b, std::chrono::milliseconds timeout);

// Counts running tasks; wait() returns when all have called done().
class WaitGroup {
public:
    void add(int n = 1);
    void done();
    void wait();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

// Threads that one owner starts and joins: wait() (and the destructor) returns once every task has
// ended. A task must neither keep its owner alive nor be the one to destroy it. Tasks that have
// ended are joined at the next start, so a long-lived owner does not collect them.
class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup() { wait(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void start(std::function<void()> fn);
    void wait();

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex mu_;
    std::vector<Task> tasks_;
};

// Takes a thread whose owner cannot join it because the owner is being destroyed on that very
// thread: a process-wide joiner joins it once it has ended, and is itself joined at exit.
void joinLater(std::thread thread);

// Runs a function on every exit path of the scope.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() {
        if (armed_) f_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    void release() { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};

}  // namespace corvantis
