// Capture that follows the screen's changes: the X server's DAMAGE extension says when the grabbed
// area changed, MIT-SHM copies it, and the frame goes to FFmpeg as raw bgr0 through a pipe. A
// changed screen is grabbed at once, at most at the configured frame rate; an unchanged one only
// once per repeat interval, which keeps a late viewer and loss recovery supplied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/context.hpp"
#include "base/error.hpp"
#include "capture/config.hpp"
#include "capture/key_frames.hpp"

namespace corvantis::capture {

// How often an unchanged screen is grabbed and sent again.
inline constexpr std::chrono::milliseconds kIdleRepeat{1000};

// The switch between the damage-driven source and x11grab polling at the frame rate. On unless the
// environment says CORVANTIS_DAMAGE_CAPTURE=0; x11grab is also what runs when the X server lacks
// DAMAGE or MIT-SHM.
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

    // Waits until the area changed since the last call, until `until`, until `ctx` ends or until
    // the waker is called. True when it changed.
    Result<bool> waitForChange(const Ctx& ctx, std::chrono::steady_clock::time_point until);
    // Ends the current or next wait early; callable from any thread, also after the grabber is gone
    // (it then does nothing).
    [[nodiscard]] std::function<void()> waker() const;
    // The area now, width x height x 4 bytes; valid until the next grab.
    Result<std::span<const std::uint8_t>> grab();

private:
    damageGrabber();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The stamps of the frames fed to FFmpeg, at the 90 kHz RTP clock from the first grab: even and
// increasing by at least 2, so that every frame keeps its own stamp; a frame that must be a key frame
// gets the odd stamp right above its even one, which FFmpeg's key-frame rule looks for.
class frameStamp {
public:
    std::uint64_t next(std::chrono::steady_clock::duration sinceStart, bool key);

private:
    bool started_ = false;
    std::uint64_t lastEven_ = 0;
};

// The encoder's rate buffer, followed from the sizes of the frames it gives out the way the encoder
// counts it: `frameBits` flow in with every frame, up to `bufferBits`, and each frame's own bits
// flow out; it starts nine tenths full. Fed by whoever reads the encoder's output (any thread).
class encoderRateBuffer {
public:
    encoderRateBuffer(double frameBits, double bufferBits)
        : frameBits_(frameBits), bufferBits_(bufferBits), missingBits_(bufferBits / 10) {}
    void frameOut(std::size_t bytes);
    // Whether it lacks no more than one frame's inflow, which the frame in work brings.
    [[nodiscard]] bool refilled();

private:
    std::mutex mu_;
    const double frameBits_, bufferBits_;
    double missingBits_;  // below a full buffer
};

// How frames are fed to the encoder.
struct feedSettings {
    int fps = 30;
    // How long frames keep coming at the frame rate after a change, unchanged or not. The encoder
    // counts time in frames at the frame rate: only frames refill its rate buffer and sharpen a
    // picture it had to send coarse. The time its buffer takes to refill is right.
    std::chrono::milliseconds linger{0};
    keyFrameRequests* keyFrames = nullptr;  // requests for a key frame out of turn; none when null
    // The encoder's rate buffer as its output shows it; lingering ends early once it is refilled.
    encoderRateBuffer* rateBuffer = nullptr;
};

// Writes frames to `fd` as an IVF stream until `ctx` ends or writing fails: the first at once, then
// one as soon as the area changes but no sooner than 1/fps after the previous one, then one per 1/fps
// until `linger` has passed without a change or `rateBuffer` shows the encoder's rate buffer
// refilled, and one per kIdleRepeat while nothing changes. Each
// frame is stamped with its grab time at 90 kHz, an even number, or the odd one above it when it
// must be a key frame: the first frame after a request of `keyFrames` (which also brings the grab
// forward, within the frame rate). Returns the error that stopped it (the context's when it ended).
Status feedFrames(const Ctx& ctx, damageGrabber& grabber, int fd, const feedSettings& settings);

}  // namespace corvantis::capture
