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

// Microseconds since the Unix epoch.
std::int64_t wallMicros(std::chrono::system_clock::time_point t);

}  // namespace corvantis::trace
