// The peers file: the devices this node discovers, written to <user cache>/Tavimor/peers.json by
// the running host service so that other parts of the program (and a person) can see who is around.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "diag/report.hpp"

namespace corvantis::diag {

inline constexpr auto kPeersTick = std::chrono::seconds(2);
inline constexpr auto kPeersRefresh = std::chrono::seconds(30);

struct PeersSnapshot {
    std::int64_t ownerPid = 0;
    std::string updatedAt;  // RFC 3339 with fractional seconds
    std::string version;
    PeerInfo self;
    std::optional<std::vector<PeerInfo>> peers;  // null when no device is known
};

// $XDG_CACHE_HOME/Tavimor/peers.json (default ~/.cache); empty when there is no cache folder.
std::filesystem::path PeersSnapshotPath();

// Creates the folder, writes path + ".tmp" and renames it over the path (or, when the rename
// fails, removes the temporary file and writes the path directly).
Status WritePeersSnapshot(const std::filesystem::path& path, const PeersSnapshot& snapshot);
Result<PeersSnapshot> ReadPeersSnapshot(const std::filesystem::path& path);
// Deletes the file only when it reads back with this owner's process identifier.
void RemovePeersSnapshotIfOwner(const std::filesystem::path& path, std::int64_t pid);

// Keeps the file up to date until `ctx` ends: written at once, then every tick when the peer list
// changed or the last good write is 30 s old; removed at the end if still ours.
void SyncPeersSnapshot(const Ctx& ctx, const std::filesystem::path& path,
                       const std::function<std::vector<PeerInfo>()>& peers, const PeerInfo& self,
                       std::chrono::milliseconds tick = kPeersTick);

}  // namespace corvantis::diag
