// Capture that follows the screen's changes: the X server's DAMAGE extension says when the grabbed
// area changed, MIT-SHM copies it, and the frame goes to FFmpeg as raw bgr0 through a pipe. A
// changed screen is grabbed at once, at most at the configured frame rate; an unchanged one only
// once per repeat interval, which keeps a late viewer and loss recovery supplied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "base/context.hpp"
#include "base/error.hpp"
#include "capture/config.hpp"

namespace corvantis::capture {

// How often an unchanged screen is grabbed and sent again.
inline constexpr std::chrono::milliseconds kIdleRepeat{1000};

// The switch between the damage-driven source and x11grab polling at the frame rate. Off by default
// until it has run in the real program (CORVANTIS_DAMAGE_CAPTURE=1 in the environment turns it on);
// x11grab is also what runs when the X server lacks DAMAGE or MIT-SHM.
std::atomic<bool>& damageCaptureEnabled();

class damageGrabber {
public:
    // Opens its own X connection. Fails when DAMAGE or MIT-SHM is missing or the screen's pixels are
    // not 32-bit little-endian BGRX.
    static Result<std::unique_ptr<damageGrabber>> Open(const grabArea& grab);
    ~damageGrabber();
    damageGrabber(const damageGrabber&) = delete;
    damageGrabber& operator=(const damageGrabber&) = delete;

    [[nodiscard]] int width() const;
    [[nodiscard]] int height() const;

    // Waits until the area changed since the last call, until `until`, or until `ctx` ends. True
    // when it changed.
    Result<bool> waitForChange(const Ctx& ctx, std::chrono::steady_clock::time_point until);
    // The area now, width x height x 4 bytes; valid until the next grab.
    Result<std::span<const std::uint8_t>> grab();

private:
    damageGrabber();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes frames to `fd` until `ctx` ends or writing fails: the first at once, then one as soon as the
// area changes but no sooner than 1/fps after the previous one, and one per kIdleRepeat while
// nothing changes. Returns the error that stopped it (the context's when it ended).
Status feedFrames(const Ctx& ctx, damageGrabber& grabber, int fd, int fps);

}  // namespace corvantis::capture
