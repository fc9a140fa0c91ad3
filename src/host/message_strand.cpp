#include "host/message_strand.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace corvantis::host {

struct messageStrand::State {
    struct Item {
        std::function<void()> job;  // empty: the place of a loss
        std::size_t bytes = 0;
    };

    Limits limits;
    std::function<void(std::size_t)> onLoss;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    std::size_t bytes = 0;    // of the queued jobs
    std::size_t dropped = 0;  // since the last loss was reported
    bool lossQueued = false;
    bool stopped = false;

    // Everything queued, taken out to be destroyed outside the lock (a job may hold what it works on).
    std::deque<Item> halt() {
        std::lock_guard lk(mu);
        stopped = true;
        bytes = 0;
        cv.notify_all();
        return std::exchange(items, {});
    }
};

messageStrand::messageStrand(Ctx ctx, Limits limits, std::function<void(std::size_t)> onLoss)
    : state_(std::make_shared<State>()) {
    state_->limits = limits;
    state_->onLoss = std::move(onLoss);
    thread_ = std::thread([st = state_] { run(st); });
    hook_ = std::make_unique<ContextHook>(std::move(ctx), [st = state_] { (void)st->halt(); });
}

messageStrand::~messageStrand() { stop(); }

bool messageStrand::post(std::function<void()> job, std::size_t bytes) {
    std::lock_guard lk(state_->mu);
    State& st = *state_;
    if (st.stopped) return false;
    if (st.items.size() >= st.limits.jobs || bytes > st.limits.bytes - st.bytes) {
        ++st.dropped;
        // The one mark of a loss may go beyond the limits; later losses join it until it has run.
        if (!st.lossQueued) {
            st.lossQueued = true;
            st.items.push_back({});
            st.cv.notify_one();
        }
        return false;
    }
    st.bytes += bytes;
    st.items.push_back({std::move(job), bytes});
    st.cv.notify_one();
    return true;
}

void messageStrand::stop() {
    hook_.reset();
    (void)state_->halt();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        joinLater(std::move(thread_));
    } else {
        thread_.join();
    }
}

void messageStrand::run(const std::shared_ptr<State>& st) {
    for (;;) {
        State::Item item;
        std::size_t lost = 0;
        {
            std::unique_lock lk(st->mu);
            st->cv.wait(lk, [&] { return st->stopped || !st->items.empty(); });
            if (st->stopped) return;
            item = std::move(st->items.front());
            st->items.pop_front();
            if (item.job) {
                st->bytes -= item.bytes;
            } else {
                st->lossQueued = false;
                lost = std::exchange(st->dropped, 0);
            }
        }
        if (item.job) {
            item.job();
        } else if (st->onLoss) {
            st->onLoss(lost);
        }
        // Whatever the job held goes before the state is looked at again; its owner may go with it.
    }
}

}  // namespace corvantis::host
