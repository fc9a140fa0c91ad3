// The FFmpeg runtime: when the program finds no FFmpeg of its own (beside it or on the search path),
// it fetches one from the publisher's distribution host and installs it in its own data folder.
//
// What to fetch is told by a runtime manifest published beside the update manifest
// (<...>/runtime/linux-amd64.json for <...>/updates/linux-amd64.json), in the same signed envelope
// under the same Ed25519 key:
//
//   {"version": "5.1.6", "path": "ffmpeg-5.1.6/bin/ffmpeg", "size": <executable bytes>,
//    "digest": "<SHA-256 of the executable, 64 lower-case hex digits>",
//    "sources": [{"url": "https://<host>/<...>/runtime/<name>.zip", "size": <archive bytes>,
//                 "digest": "<SHA-256 of the archive>"}, <optional fallback source>]}
//
// The first source lives on the distribution host under <...>/runtime/; the second, when given, is
// the fallback (any HTTPS host), tried only after the first failed. Both zip archives hold the same
// executable at `path`. The archive is checked by size and digest while it streams to a private
// file; only the one entry is unpacked, again checked by size and digest, and renamed into place.
// Nothing is run that did not pass both checks, and every failure removes what it wrote.
//
// Installed: <data>/Tavimor/runtime/ffmpeg-<version>/ffmpeg (owner-only), with the envelope it was
// verified by kept as <data>/Tavimor/runtime/ffmpeg.json; a later call checks both again and reuses
// the copy without any request.
//
// Threads: InstallFFmpeg blocks the calling task; cancelling its context ends it promptly. Two
// processes may install at once: each writes its own temporary files, and the final rename accepts
// a correct executable that the other placed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "update/update.hpp"

namespace corvantis::update {

// Progress of a runtime install: ("downloading", bytes so far, archive size), then ("extracting",
// size, size). Received never exceeds the total.
using RuntimeProgressFn = std::function<void(std::string_view phase, std::int64_t received, std::int64_t total)>;

struct RuntimeOptions {
    std::filesystem::path root;                     // empty: $XDG_DATA_HOME/Tavimor/runtime
    std::chrono::milliseconds limit{480000};        // the whole operation
    std::chrono::milliseconds retryPause{750};      // before the last source is tried once more
};

// The FFmpeg executable: the verified copy in place, or one fetched and installed now. The
// publisher's settings name the distribution host and the key; `transport` says how to reach it.
Result<std::filesystem::path> InstallFFmpeg(const Ctx& ctx, const Settings& settings, const Transport& transport,
                                            const RuntimeProgressFn& progress, const RuntimeOptions& options = {});

// $XDG_DATA_HOME/Tavimor/runtime (default ~/.local/share/Tavimor/runtime).
Result<std::filesystem::path> runtimeRoot();

}  // namespace corvantis::update
