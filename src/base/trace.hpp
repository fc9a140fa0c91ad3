// Per-frame timing lines for measuring the video path stage by stage (grab, encode, send), written
// to the log with wall-clock times so that they line up with the viewer's own times on one machine.
// Off unless CORVANTIS_FRAME_TRACE=1 is in the environment: a line per frame costs more than the
// measurement is worth in normal use.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvantis::trace {

// Read once per process.
bool framesEnabled();

// The same for pointer moves (CORVANTIS_INPUT_TRACE=1): a line per move on the pointer channel
// with the times it reached the SCTP stack's delivery, its handler and the end of its backend call.
bool inputEnabled();

// Where a received message was when, on its way through the transport. Taken only while the input
// trace is on; zero otherwise, or when not known.
struct ReceiveTimes {
    std::chrono::system_clock::time_point arrived{};    // the kernel queued the datagram that completed it
    std::chrono::system_clock::time_point read{};       // the network thread took that datagram
    std::chrono::system_clock::time_point delivered{};  // the SCTP stack handed the message over
};

// Microseconds since the Unix epoch.
std::int64_t wallMicros(std::chrono::system_clock::time_point t);

}  // namespace corvantis::trace
