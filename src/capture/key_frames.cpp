#include "capture/key_frames.hpp"

#include <utility>

namespace corvantis::capture {

void keyFrameRequests::request() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        wanted_ = true;
        wake = waker_;
    }
    if (wake) wake();
}

bool keyFrameRequests::pending() {
    std::lock_guard lock(mu_);
    return wanted_;
}

bool keyFrameRequests::take() {
    std::lock_guard lock(mu_);
    return std::exchange(wanted_, false);
}

void keyFrameRequests::setWaker(std::function<void()> waker) {
    std::lock_guard lock(mu_);
    waker_ = std::move(waker);
}

}  // namespace corvantis::capture
