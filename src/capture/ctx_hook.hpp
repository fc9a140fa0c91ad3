// A context-end action that is safe to tear down while the context ends on another thread.
//
// Context::finish runs its callbacks after releasing its lock, so removeCallback alone can race
// with a callback already on its way: the callback would then touch an object that is gone. The
// action here runs under a lock of its own, and the destructor takes that lock: once it returns,
// the action has either finished or will never run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/context.hpp"

namespace corvantis::capture {

class ctxHook {
public:
    ctxHook(const Ctx& ctx, std::function<void()> fn) : ctx_(ctx), state_(std::make_shared<State>()) {
        state_->fn = std::move(fn);
        id_ = ctx_->onDone([s = state_] {
            std::lock_guard lk(s->mu);
            if (s->armed) s->fn();
        });
    }
    ~ctxHook() {
        ctx_->removeCallback(id_);
        std::lock_guard lk(state_->mu);
        state_->armed = false;
    }
    ctxHook(const ctxHook&) = delete;
    ctxHook& operator=(const ctxHook&) = delete;

private:
    struct State {
        std::mutex mu;
        bool armed = true;
        std::function<void()> fn;
    };
    Ctx ctx_;
    std::shared_ptr<State> state_;
    Context::CallbackId id_ = 0;
};

}  // namespace corvantis::capture
