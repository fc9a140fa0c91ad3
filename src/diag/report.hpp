// Node reports and the LAN log bundle: what one node tells about itself (GET /logs on its host API),
// the pinned fetch of a peer's report, the two-wave collection over all peers, and the bundle text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pairing/invite.hpp"

namespace corvantis::diag {

inline constexpr std::size_t kMaxReportBody = 2097152;
inline constexpr std::size_t kMaxErrorBody = 512;
inline constexpr auto kFetchConnectTimeout = std::chrono::seconds(3);
inline constexpr auto kFetchTimeout = std::chrono::seconds(6);

inline constexpr std::string_view kOldPeerText = "该设备运行的版本低于 v0.5.7，升级后即可远程拉取日志";
inline constexpr std::string_view kReportTooLargeText = "日志响应体积超出限制";
inline constexpr std::string_view kFingerprintChangedText = "设备证书指纹已变化，请刷新设备列表后重试";

struct PeerInfo {
    std::string id;
    std::string name;
    std::string address;      // IPv4:port of the device's host API
    std::string fingerprint;  // 64 lower-case hex digits, or empty
    std::string mac;
    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct NodeReport {
    std::string device;
    std::string version;
    std::string os;
    std::string arch;
    std::int64_t pid = 0;
    std::string address;
    std::string link;
    std::string state;
    std::string activePeer;
    std::string display;
    std::string micDevice;
    std::string micProblem;
    std::int64_t uptimeSec = 0;
    std::string now;
    std::string logPath;
    std::string mode;
    std::int64_t totalLines = 0;
    std::vector<PeerInfo> peers;
    std::vector<std::string> lines;
    bool local = false;
    std::string error;
    friend bool operator==(const NodeReport&, const NodeReport&) = default;
};

// Members in their fixed order, empty optional ones left out; a report with an error carries only
// device, address, mode, now and error.
nlohmann::ordered_json toJson(const PeerInfo& p);
nlohmann::ordered_json toJson(const NodeReport& r);
Result<NodeReport> parseNodeReport(std::string_view body);
Result<PeerInfo> peerFromJson(const nlohmann::json& j);

// The application version reports carry; set once at start-up.
void SetAppVersion(std::string version);
std::string AppVersion();

// The node's local time, RFC 3339 with its UTC offset: whole seconds, or with milliseconds.
std::string rfc3339Now();
std::string rfc3339NowFractional();

// What the running node knows of itself for its report.
struct NodeFacts {
    std::string device;
    std::string address;
    std::string link;
    std::string state;
    std::string activePeer;
    std::string display;
    std::string micDevice;
    std::string micProblem;
    std::vector<PeerInfo> peers;
};

// A full report of this node: the facts, the fixed values, uptime, time, log path and the log
// lines read with `mode` and `limit`.
NodeReport BuildNodeReport(const NodeFacts& facts, std::string_view mode, int limit);

// A report standing for a node that could not be fetched.
NodeReport errorReport(std::string device, std::string address, std::string mode, std::string error);

// An invite without token for a discovered peer; "invalid LAN address %q" or "invalid peer TLS
// fingerprint" when the texts do not make one.
Result<pairing::Invite> PeerInvite(std::string_view address, std::string_view fingerprint);

// GET /logs of the peer over the client pinned to its certificate (3 s to connect, 6 s overall,
// no redirects, no authorisation). Failures carry the texts the page shows.
Result<NodeReport> FetchPeerLogs(const Ctx& ctx, std::string_view mode, int limit, const pairing::Invite& invite);

using PeerFetch = std::function<Result<NodeReport>(const Ctx&, std::string_view mode, int limit,
                                                   const pairing::Invite&)>;

// Gathers reports for `target` ("all", "local"/"self", or a text matching a peer's id, name or
// address): the own report, the discovered peers in parallel, for "all" also the peers those peers
// list (second wave), sorted by device name then address. `own` is marked local here.
std::vector<NodeReport> CollectLogs(const Ctx& ctx, std::string_view target, std::string_view mode, int limit,
                                    NodeReport own, const std::vector<PeerInfo>& peers,
                                    const PeerFetch& fetch = FetchPeerLogs);

// The query of GET /logs and GET /api/host/logs: only the first value of each parameter counts;
// "mode" normalised, "lines" 300 when missing or unreadable, at most 2,000.
struct LogQuery {
    std::string target;
    std::string mode;
    int limit = 0;
};
LogQuery ParseLogQuery(std::string_view query);

// The one text bundle of all reports.
std::string FormatBundle(const std::vector<NodeReport>& reports);

}  // namespace corvantis::diag
