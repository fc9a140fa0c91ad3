#include "base/context.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <thread>
#include <utility>

namespace corvantis {

const Error& errCanceled() {
    static const Error e("context canceled");
    return e;
}

const Error& errDeadlineExceeded() {
    static const Error e("context deadline exceeded");
    return e;
}

namespace {

// One thread for all deadlines of the process, started on first use and joined at exit (it holds
// contexts only weakly, so a context outliving it is simply never expired).
class DeadlineTimer {
public:
    static DeadlineTimer& get() {
        static DeadlineTimer t;
        return t;
    }

    ~DeadlineTimer() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
        {
            std::lock_guard lk(mu_);
            if (stopping_) return;
            due_.emplace(when, std::move(ctx));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        cv_.notify_one();
    }

    // Ends `ctx` with the deadline error; defined by Context through a friend-free hook below.
    std::function<void(const Ctx&)> expire;

private:
    void run() {
        std::unique_lock lk(mu_);
        while (!stopping_) {
            if (due_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto first = due_.begin();
            if (Context::Clock::now() < first->first) {
                cv_.wait_until(lk, first->first);
                continue;
            }
            auto weak = std::move(first->second);
            due_.erase(first);
            lk.unlock();
            if (auto c = weak.lock()) expire(c);
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Context::Clock::time_point, std::weak_ptr<Context>> due_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

Ctx Context::background() { return std::make_shared<Context>(Private{}); }

Ctx Context::withCancel(const Ctx& parent) { return make(parent, std::nullopt); }

Ctx Context::withDeadline(const Ctx& parent, Clock::time_point deadline) {
    return make(parent, deadline);
}

Ctx Context::withTimeout(const Ctx& parent, Clock::duration timeout) {
    return make(parent, Clock::now() + timeout);
}

Ctx Context::make(const Ctx& parent, std::optional<Clock::time_point> deadline) {
    auto c = std::make_shared<Context>(Private{});
    c->parent_ = parent;
    if (parent) {
        if (auto pd = parent->deadline(); pd && (!deadline || *pd < *deadline)) deadline = pd;
        std::weak_ptr<Context> weak = c;
        c->parentHook_ = parent->onDone([weak, p = parent.get()] {
            if (auto self = weak.lock()) self->finish(p->err().value_or(errCanceled()));
        });
    }
    c->deadline_ = deadline;
    if (deadline && !c->done()) {
        if (Clock::now() >= *deadline) {
            c->finish(errDeadlineExceeded());
        } else {
            auto& timer = DeadlineTimer::get();
            static std::once_flag once;
            std::call_once(once, [&timer] {
                timer.expire = [](const Ctx& x) { x->finish(errDeadlineExceeded()); };
            });
            timer.add(*deadline, c);
        }
    }
    return c;
}

Context::~Context() {
    if (parent_ && parentHook_ != 0) parent_->removeCallback(parentHook_);
}

void Context::cancel() { finish(errCanceled()); }

void Context::finish(const Error& why) {
    std::unique_lock lk(mu_);
    if (err_) return;
    err_ = why;
    cv_.notify_all();
    // One callback at a time, taken from the list under the lock, so that removeCallback can still
    // drop one that has not started and wait for the one that has.
    while (!callbacks_.empty()) {
        auto fn = std::move(callbacks_.front().second);
        running_ = callbacks_.front().first;
        runningOn_ = std::this_thread::get_id();
        callbacks_.erase(callbacks_.begin());
        lk.unlock();
        fn();
        fn = nullptr;  // what it holds goes before a remover waiting for it returns
        lk.lock();
        running_ = 0;
        callbackDone_.notify_all();
    }
}

bool Context::done() const {
    std::lock_guard lk(mu_);
    return err_.has_value();
}

std::optional<Error> Context::err() const {
    std::lock_guard lk(mu_);
    return err_;
}

void Context::wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return err_.has_value(); });
}

bool Context::waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

bool Context::waitUntil(Clock::time_point t) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, t, [this] { return err_.has_value(); });
}

Context::CallbackId Context::onDone(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        if (!err_) {
            CallbackId id = nextId_++;
            callbacks_.emplace_back(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Context::removeCallback(CallbackId id) {
    if (id == 0) return;
    std::unique_lock lk(mu_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
        if (it->first == id) {
            callbacks_.erase(it);
            return;
        }
    }
    // Removing itself from inside the callback must not wait for its own end.
    callbackDone_.wait(lk, [&] { return running_ != id || runningOn_ == std::this_thread::get_id(); });
}

void WaitGroup::add(int n) {
    std::lock_guard lk(mu_);
    count_ += n;
}

void WaitGroup::done() {
    // Notified under the lock: a waiter that wakes may destroy the group at once.
    std::lock_guard lk(mu_);
    if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return count_ <= 0; });
}

void TaskGroup::start(std::function<void()> fn) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::vector<Task> finished;
    {
        std::lock_guard lk(mu_);
        auto running = std::stable_partition(tasks_.begin(), tasks_.end(), [](const Task& t) { return !*t.ended; });
        std::move(running, tasks_.end(), std::back_inserter(finished));
        tasks_.erase(running, tasks_.end());
        tasks_.push_back(Task{std::thread([fn = std::move(fn), ended]() mutable {
                                  // What the task holds goes before it counts as ended.
                                  std::exchange(fn, nullptr)();
                                  *ended = true;
                              }),
                              ended});
    }
    for (auto& t : finished) t.thread.join();
}

void TaskGroup::wait() {
    // A task may start another while the first ones are joined.
    for (;;) {
        std::vector<Task> all;
        {
            std::lock_guard lk(mu_);
            all.swap(tasks_);
        }
        if (all.empty()) return;
        for (auto& t : all) t.thread.join();
    }
}

namespace {

class Joiner {
public:
    static Joiner& get() {
        static Joiner j;
        return j;
    }
    ~Joiner() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    void add(std::thread t) {
        {
            std::lock_guard lk(mu_);
            handed_.push_back(std::move(t));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        cv_.notify_all();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [this] { return stopping_ || !handed_.empty(); });
            if (handed_.empty()) return;
            std::thread t = std::move(handed_.front());
            handed_.erase(handed_.begin());
            lk.unlock();
            t.join();
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> handed_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

void joinLater(std::thread thread) {
    if (thread.joinable()) Joiner::get().add(std::move(thread));
}

void waitFirst(const Ctx& a, const Ctx& b, std::chrono::milliseconds timeout) {
    auto w = Context::withTimeout(a, timeout);
    {
        ContextHook wake(b, [w] { w->cancel(); });
        w->wait();
    }
    w->cancel();
}

}  // namespace corvantis
