// Cancellation contexts: a tree in which cancelling a node cancels everything below it. Every long
// task takes one, stops when it is done, and its owner waits for the task before returning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    Ctx parent_;                    // keeps the chain alive while children exist
    CallbackId parentHook_ = 0;     // our registration on the parent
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
