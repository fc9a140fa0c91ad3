// Key frames out of turn: a viewer that lost a picture asks for one (RTCP PLI or FIR). The session
// raises the request; the damage-driven capture that runs at the time takes it and marks its next
// grab for the encoder (feedFrames), which makes that frame a key frame.
#pragma once

#include <functional>
#include <mutex>

namespace corvantis::capture {

// Thread contract: `request` is called from the RTCP reader's thread, `take` and `setWaker` from the
// capture's feeding thread. The waker is called with the lock released.
class keyFrameRequests {
public:
    // Raises the request (several before the next grab count as one) and wakes the capture.
    void request();
    // Whether a request is raised.
    bool pending();
    // True once for a raised request, which it clears.
    bool take();
    // What `request` calls to wake the capture that waits for a change; an empty function for none.
    void setWaker(std::function<void()> waker);

private:
    std::mutex mu_;
    bool wanted_ = false;
    std::function<void()> waker_;
};

}  // namespace corvantis::capture
