// One task of a session's own that runs the jobs posted to it one at a time, in the order posted.
// The WebRTC stack calls its channel handlers on the network thread that also carries every RTP
// and RTCP packet, ICE consent and DTLS record of the run; a handler that may wait (a clipboard
// request waits up to its 2-second deadline) posts its work here instead.
//
// Threads: post() from any thread, never blocks. Jobs run on the strand's own thread. stop() (and
// the destructor) from any thread: drops what is queued, waits for the running job, and from a job
// of the strand itself returns at once (the thread is joined once it has ended).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "base/context.hpp"

namespace corvantis::host {

class messageStrand {
public:
    // What may wait at once. A post beyond either is dropped.
    struct Limits {
        std::size_t jobs = 1024;
        std::size_t bytes = 4u << 20;
    };
    // `onLoss` runs on the strand where the first dropped job would have run, with the number
    // dropped since it last ran, so that its owner can mend what the lost jobs leave behind. The
    // strand stops for good when `ctx` ends.
    messageStrand(Ctx ctx, Limits limits, std::function<void(std::size_t dropped)> onLoss);
    ~messageStrand();
    messageStrand(const messageStrand&) = delete;
    messageStrand& operator=(const messageStrand&) = delete;

    // Queues `job`, weighing `bytes` against the limit; false when it was dropped (full, or stopped).
    bool post(std::function<void()> job, std::size_t bytes);
    void stop();

private:
    struct State;
    static void run(const std::shared_ptr<State>& st);

    std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
    std::thread thread_;
    std::unique_ptr<ContextHook> hook_;
};

}  // namespace corvantis::host
