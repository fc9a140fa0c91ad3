// Capture settings, the encoder variant tables and the FFmpeg command lines built from them. All of
// this is pure: it reads no display and runs nothing, so tests reach every rule without a desktop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "capture/key_frames.hpp"

namespace corvantis::capture {

// The capture settings. Zero or empty fields take the defaults that `normalize` fills in.
struct Config {
    std::string FFmpeg;       // path of the FFmpeg executable; "ffmpeg" when empty
    std::string Encoder;      // "auto" or one encoder name of the variant table
    std::string Display;      // zero-based monitor index in decimal; "0" when empty
    int Width = 0;            // the box the picture must fit: 1920 x 1080 when zero
    int Height = 0;
    int FPS = 0;              // 30 when zero
    int BitrateKbps = 0;      // target and peak rate; 10000 when zero
    int H264Level = 0;        // level times ten (31 = 3.1); 0 leaves it to the encoder
    bool nativeSize = false;  // set by the capture itself: the picture leaves unscaled
    // The session's requests for a key frame out of turn; answered by the damage-driven capture
    // (x11grab runs on FFmpeg's own clock and cannot be told). None when empty.
    std::shared_ptr<keyFrameRequests> keyFrames;
};

// Fills the defaults and checks every field; the first failure is returned.
Status normalize(Config& cfg);

// One way of running an encoder.
struct encoderSettings {
    std::string name;                  // the FFmpeg encoder name
    bool gpuFrames = false;            // frames stay on the graphics card, unscaled
    bool cudaScale = false;            // frames are scaled on an NVIDIA card through CUDA
    bool useGDI = false;               // GDI capture instead of desktop duplication (Windows)
    std::vector<std::string> options;  // the encoder's own arguments

    friend bool operator==(const encoderSettings&, const encoderSettings&) = default;
};

// Every encoder name with its variants in trial order.
struct encoderEntry {
    std::string name;
    std::vector<encoderSettings> variants;
};

// The systems whose capture rules are known. Each has its table and FFmpeg source here, so that
// every rule can be tested on any machine; which one runs is the platform's answer (currentOS in
// display.hpp).
enum class Os { Linux, Windows };
std::string_view osName(Os os);  // "linux", "windows"

// The variant table of an operating system. The order of the entries is the order "auto" tries
// them in.
const std::vector<encoderEntry>& encoderCandidates(Os os);

// The video encoder names in the text that "ffmpeg -hide_banner -encoders" prints.
std::set<std::string> listedEncoders(std::string_view text);

// Set the first time a `cudaScale` variant fails to start; never cleared while the process runs.
std::atomic<bool>& cudaScalingUnavailable();

// The device nodes a hardware encoder opens on Linux. FFmpeg lists its hardware encoders whether or
// not the machine has the hardware, and a run without the node can only fail after seconds of
// driver probing; the time to the first picture should not pay for that.
struct GpuNodes {
    bool dri = false;     // a node under /dev/dri (VA-API and Quick Sync go through DRM)
    bool nvidia = false;  // /dev/nvidiactl (NVENC)
};

// `listed` without the hardware encoders whose device node is missing (Linux); other systems keep
// every listed encoder. Used for "auto": an encoder the user names is tried as named.
std::set<std::string> usableEncoders(Os os, const std::set<std::string>& listed, const GpuNodes& nodes);

// The GPU class the automatic presets choose by: "software" when no hardware encoder works, whatever
// card is present; "nvidia" when NVENC works; else the adapters' vendor ("" when none classifies).
// `working` holds the hardware encoders that encoded a trial frame.
std::string gpuClassOf(std::string_view adapterVendor, const std::set<std::string>& working);

// The FFmpeg arguments that encode one small generated frame with `encoder` and discard it: the same
// device set-up and pixel format as a capture run, so success means a capture can use the encoder.
std::vector<std::string> encoderTrialArgs(const std::string& encoder);

// The ordered variants to try for `cfg`, given the encoders that this FFmpeg has. May be empty.
std::vector<encoderSettings> variantChain(Os os, const Config& cfg,
                                          const std::set<std::string>& available,
                                          bool cudaUnavailable);

// One monitor of the X screen, in screen pixels.
struct MonitorArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};

// What x11grab reads: the X display and the region of the chosen monitor.
struct grabArea {
    std::string display;  // X display name, e.g. ":0"
    MonitorArea area;
    // FFmpeg reads raw bgr0 frames of the area's size from standard input instead of polling the
    // screen itself: the frames come when the screen changes (damage_x11.hpp).
    bool rawPipe = false;
};

// True when the picture can leave at the monitor's own size: exactly one monitor, `Display` "0",
// an even size of at least 2 x 2, and a box at least as large as the screen.
bool canCaptureAtNativeSize(const Config& cfg, const std::vector<MonitorArea>& monitors);

// The size of the encoder's rate buffer in kbit: the most one frame may take when the buffer is full.
// At the configured rate it refills in rateBufferKbit / BitrateKbps seconds.
int rateBufferKbit(const Config& cfg, const encoderSettings& enc);

// The FFmpeg arguments (without the executable) for one run. `target` is the receiving socket's
// address ("127.0.0.1:port"); `grab` is used by the Linux source only.
std::vector<std::string> ffmpegArgs(Os os, std::string_view target, const Config& cfg,
                                    const encoderSettings& enc, const grabArea& grab = {});

// The graphics vendor named by an adapter description: "nvidia", "amd", "intel", "software" or "".
std::string classifyGPUVendor(std::string_view description);

// FFmpeg's RTP: payload type and the largest datagram it may send (RTP header included).
inline constexpr int kVideoPayloadType = 96;
inline constexpr int kMaxRTPPacket = 1150;


}  // namespace corvantis::capture
