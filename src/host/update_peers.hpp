// The update of peers, the asking side: each discovered device's updater is asked for its status
// (GET /update) or triggered (POST /update) over the client pinned to its certificate, all at once,
// and every answer or failure becomes that device's row.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "diag/report.hpp"
#include "pairing/invite.hpp"
#include "signaling/json.hpp"
#include "update/updater.hpp"

namespace corvantis::host {

inline constexpr std::string_view kPeerTooOldText = "该设备版本低于 v0.5.8，需在该机升级一次后才支持远端同步更新";
inline constexpr std::string_view kPeerRestartingText = "设备证书指纹已变化，可能正在重启";

// One device's row: exactly one of status and error.
struct PeerUpdateResult {
    std::string id;
    std::string name;
    std::string address;
    std::optional<update::UpdateStatus> status;
    std::string error;
};
// {"id", "name", "address", "status" or "error"} in this order.
signaling::Json jsonEncode(const PeerUpdateResult& result);

// GET /update, or with `method` "POST" a trigger {"install": install}; 3 s to connect, 6 s
// overall, no redirect followed, no authorisation. Failures carry the texts the page shows.
Result<update::UpdateStatus> FetchPeerUpdate(const Ctx& ctx, std::string_view method, bool install,
                                             const pairing::Invite& invite);

using PeerUpdateFetch =
    std::function<Result<update::UpdateStatus>(const Ctx&, std::string_view method, bool install, const pairing::Invite&)>;

// Asks `peers` (only those whose id is in `targets`, all when it is empty) in parallel and returns
// their rows sorted by name, then address.
std::vector<PeerUpdateResult> syncPeerUpdates(const Ctx& ctx, const std::vector<std::string>& targets,
                                              std::string_view method, bool install,
                                              const std::vector<diag::PeerInfo>& peers,
                                              const PeerUpdateFetch& fetch = FetchPeerUpdate);

}  // namespace corvantis::host
