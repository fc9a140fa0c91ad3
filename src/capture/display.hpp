// Facts about the desktop that capture depends on or reports: the monitors of the X screen, the
// graphics adapters, the screen saver, and the diagnostics record that failure texts are made from.
// The record, its formatting and the failure texts are platform-neutral; gathering the facts is the
// backend's work (display_x11.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "capture/config.hpp"

namespace corvantis::capture {

// The X screen and its monitors. Monitor 0 is the primary one, the rest follow in XRandR order.
struct ScreenLayout {
    int width = 0;
    int height = 0;
    std::vector<MonitorArea> monitors;
};

// The X display this process shows on ($DISPLAY).
Result<std::string> xDisplayName();
Result<ScreenLayout> queryScreen(const std::string& display);

// Descriptions of the graphics adapters under a DRM sysfs root ("/sys/class/drm"), one per
// cardN, in card order, without duplicates: "NVIDIA 10de:2204 (nvidia, card0)".
std::vector<std::string> displayAdapters(const std::string& drmRoot = "/sys/class/drm");
// The vendor that decides the encoder family: the first adapter that classifies, else "software"
// (no adapter an FFmpeg hardware encoder could use).
std::string vendorOfAdapters(const std::vector<std::string>& adapters);

// Which hardware encoder device nodes exist under a device root ("/dev").
GpuNodes gpuNodes(const std::string& devRoot = "/dev");

struct DisplayInfo {
    int width = 0;   // the primary monitor, rounded down to even; 0 when unknown
    int height = 0;
    std::string vendor;  // the GPU class: "software" when no hardware encoder works (machineGpuClass)
};
// Used by the quality logic to choose automatic settings; `ffmpeg` is the FFmpeg the captures use
// ("ffmpeg" when empty).
DisplayInfo PrimaryDisplayInfo(const std::string& ffmpeg);

// This machine's GPU class for the FFmpeg at `ffmpeg`: the adapters' vendor, checked by trying its
// hardware encoders (encoderGpuClass). The listing and the trials are kept for the process, so
// asking when sharing starts keeps them off a session's way to its first picture.
std::string machineGpuClass(const Ctx& ctx, const std::string& ffmpeg);

// The desktop facts behind a capture failure. Fields as on every platform; Linux fills what it has:
// DesktopName is the X display name, Locked means the X screen saver is on (ScreenSaver), no
// session pair and never RDP.
struct DesktopDiag {
    std::string DesktopName;
    std::string DesktopErr;
    bool Locked = false;
    bool ScreenSaver = false;  // the screen saver (not a lock screen or prompt) is what hides the desktop
    bool RDP = false;
    std::uint32_t SessionID = 0;
    std::uint32_t ConsoleID = 0;
    bool SessionKnown = false;
    int Monitors = 0;
    int Width = 0;
    int Height = 0;
    std::vector<std::string> Adapters;
};

// The session value that means "no session attached to the console".
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFFu;

DesktopDiag DesktopDiagnostics();
// One short line: "1920x1080 monitors=1 desktop=:0 adapters=[...]".
std::string Format(const DesktopDiag& d);

// The system this build captures on (the backend's answer; the rules per system are in config.hpp).
Os currentOS();

// True for the texts that a refused screen access produces.
bool isAccessDeniedError(const Error& err);
// The desktop is locked or shown in another session than the console's: waking the display does
// not give the capture access back.
bool desktopOutOfReach(const DesktopDiag& d);
// The message the viewer sees for a capture failure, from the error and the desktop's state.
std::string describeCaptureFailure(const Error& err, const DesktopDiag& d);
// The same, gathering the diagnostics itself.
std::string DescribeCaptureFailure(const Error& err);

// Wakes the display (ends the screen saver, switches the monitor on).
void WakeDisplay();
// Keeps the screen saver off until the returned action runs.
std::function<void()> keepDisplayAwake();
// A finer system timer for the capture's duration where the platform needs one; Linux does not.
std::function<void()> beginLowLatencyTimer();

}  // namespace corvantis::capture
