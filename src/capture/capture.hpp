// Screen capture: FFmpeg turns the desktop into H.264 RTP packets that reach a callback.
//
// The callback contract:
// - It runs on the thread that called `Start`, one packet at a time, in arrival order, only for
//   accepted packets (RTP version 2, payload type 96, 12 to 1150 bytes). A separate thread reads
//   the socket meanwhile, so time spent in the callback (pacing) does not lose packets.
// - The bytes live in a buffer that the next packet reuses: copy what you keep. The callback may
//   rewrite the packet in place.
// - The payload is H.264 in FFmpeg's RTP packetisation (single NAL units, STAP-A, FU-A), 90 kHz
//   timestamps, the marker bit on a frame's last packet. Every FFmpeg run starts its own SSRC,
//   sequence number and timestamp; joining runs into one stream is the callback side's work.
// - An error from the callback ends the current FFmpeg run; `Start` then captures again 300 ms later.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "capture/config.hpp"
#include "capture/display.hpp"

namespace corvantis::capture {

using PacketCallback = std::function<Status(std::span<std::uint8_t> packet)>;

// Captures until `ctx` ends (returning its error) or until no variant can be started. Blocks.
Status Start(const Ctx& ctx, Config cfg, const PacketCallback& onPacket);

// The video encoders of the FFmpeg at `path`, listed once per path and process.
Result<std::set<std::string>> listEncodersCached(const Ctx& ctx, const std::string& path);

// Whether `encoder` of the FFmpeg at `path` encodes a trial frame on this machine; asked once per
// FFmpeg path, encoder and process.
bool encoderWorksCached(const Ctx& ctx, const std::string& path, const std::string& encoder);

// The GPU class for the automatic presets (gpuClassOf): the hardware encoders that "auto" would try
// (listed, device node present in `nodes`) are tried in order until one works.
std::string encoderGpuClass(const Ctx& ctx, const std::string& path, std::string_view adapterVendor,
                            const GpuNodes& nodes);

// One FFmpeg run with one variant: whether it delivered a packet, and why it ended.
std::pair<bool, Error> stream(const Ctx& ctx, const PacketCallback& onPacket, const Config& cfg,
                              const encoderSettings& enc, const grabArea& grab);

}  // namespace corvantis::capture
