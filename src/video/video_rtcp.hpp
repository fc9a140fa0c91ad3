// The viewer's RTCP about the video track, folded into the session's counters that the 2-second
// window reads.
#pragma once

#include <cstdint>
#include <span>

#include "video/video_window.hpp"

namespace corvantis::video {

// Counts one compound RTCP datagram from the viewer: every generic NACK, PLI and FIR packet adds
// one to its counter; every report block of a receiver report replaces the latest lost count,
// fraction and jitter and adds one to `rrCount`. False (and nothing counted) when the datagram
// does not parse. Called on the RTCP reader's thread; the capture task reads the atomics.
bool countVideoRTCP(std::span<const std::uint8_t> compound, videoRTCPStats& stats);

}  // namespace corvantis::video
