// The session's run task: waits (15 s at most) for the connection, runs capture in a loop onto the
// video track (restarts, live preset changes, adaptive changes), tells the viewer why capture
// failed, and runs the teardown when it ends.
#pragma once

#include <chrono>
#include <memory>

#include "capture/config.hpp"

namespace corvantis::host {

struct Session;

// How long the run task waits for the first connected state.
inline constexpr std::chrono::seconds kConnectBound{15};

// Starts the run task on a thread of its own; it ends with the teardown of the session.
void startRun(const std::shared_ptr<Session>& s, capture::Config cfg);

// The run task itself, on the calling thread.
void run(const std::shared_ptr<Session>& s, capture::Config cfg);

// Waits up to 1 s for the control channel; when it comes, sends {"message": problem, "type":
// "error"} on it and waits out the rest of that second (or the session's end) so that the
// message leaves before teardown.
void sendCaptureError(Session& s);

}  // namespace corvantis::host
