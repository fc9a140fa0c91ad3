#include "diag/report.hpp"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/net.hpp"
#include "base/text.hpp"
#include "diag/logs.hpp"
#include "pairing/pinned_client.hpp"

namespace corvantis::diag {
namespace {

using ojson = nlohmann::ordered_json;

struct VersionSlot {
    std::mutex mu;
    std::string version = "0.0.0";
};

VersionSlot& versionSlot() {
    static auto* v = new VersionSlot();
    return *v;
}

// The running system in the names reports use ("linux"/"amd64" here, as release files name them).
constexpr std::string_view kOs = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}



void putIf(ojson& j, const char* name, const std::string& v) {
    if (!v.empty()) j[name] = v;
}

// Members of the wrong type refuse the report; unknown members are ignored (newer peers may add).
template <class T>
void take(const nlohmann::json& j, const char* name, T& out) {
    if (auto it = j.find(name); it != j.end() && !it->is_null()) out = it->get<T>();
}

std::vector<NodeReport> fetchWave(const Ctx& ctx, const std::vector<PeerInfo>& peers, const std::string& mode,
                                  int limit, const PeerFetch& fetch, bool dropBadInvites) {
    std::vector<std::optional<NodeReport>> slots(peers.size());
    {
        std::vector<std::jthread> tasks;
        tasks.reserve(peers.size());
        for (std::size_t i = 0; i < peers.size(); ++i) {
            tasks.emplace_back([&, i] {
                const auto& p = peers[i];
                auto invite = PeerInvite(p.address, p.fingerprint);
                if (!invite) {
                    if (!dropBadInvites) slots[i] = errorReport(p.name, p.address, mode, invite.error().text());
                    return;
                }
                auto report = fetch(ctx, mode, limit, *invite);
                slots[i] = report ? std::move(*report) : errorReport(p.name, p.address, mode, report.error().text());
            });
        }
    }  // joins every task
    std::vector<NodeReport> out;
    for (auto& s : slots) {
        if (s) out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace

ojson toJson(const PeerInfo& p) {
    ojson j = ojson::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["address"] = p.address;
    putIf(j, "fingerprint", p.fingerprint);
    putIf(j, "mac", p.mac);
    return j;
}

ojson toJson(const NodeReport& r) {
    ojson j = ojson::object();
    j["device"] = r.device;
    if (!r.error.empty()) {
        putIf(j, "address", r.address);
        j["mode"] = r.mode;
        j["now"] = r.now;
        j["error"] = r.error;
        return j;
    }
    j["version"] = r.version;
    j["os"] = r.os;
    j["arch"] = r.arch;
    j["pid"] = r.pid;
    putIf(j, "address", r.address);
    putIf(j, "link", r.link);
    putIf(j, "state", r.state);
    putIf(j, "activePeer", r.activePeer);
    putIf(j, "display", r.display);
    putIf(j, "micDevice", r.micDevice);
    putIf(j, "micProblem", r.micProblem);
    j["uptimeSec"] = r.uptimeSec;
    j["now"] = r.now;
    putIf(j, "logPath", r.logPath);
    j["mode"] = r.mode;
    j["totalLines"] = r.totalLines;
    if (!r.peers.empty()) {
        auto& list = j["peers"] = ojson::array();
        for (const auto& p : r.peers) list.push_back(toJson(p));
    }
    j["lines"] = r.lines;
    if (r.local) j["local"] = true;
    return j;
}

Result<PeerInfo> peerFromJson(const nlohmann::json& j) {
    if (!j.is_object()) return Error("peer entry is not an object");
    PeerInfo p;
    try {
        take(j, "id", p.id);
        take(j, "name", p.name);
        take(j, "address", p.address);
        take(j, "fingerprint", p.fingerprint);
        take(j, "mac", p.mac);
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
    return p;
}

Result<NodeReport> parseNodeReport(std::string_view body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return Error("invalid JSON");
    if (!j.is_object()) return Error("report is not a JSON object");
    NodeReport r;
    try {
        take(j, "device", r.device);
        take(j, "version", r.version);
        take(j, "os", r.os);
        take(j, "arch", r.arch);
        take(j, "pid", r.pid);
        take(j, "address", r.address);
        take(j, "link", r.link);
        take(j, "state", r.state);
        take(j, "activePeer", r.activePeer);
        take(j, "display", r.display);
        take(j, "micDevice", r.micDevice);
        take(j, "micProblem", r.micProblem);
        take(j, "uptimeSec", r.uptimeSec);
        take(j, "now", r.now);
        take(j, "logPath", r.logPath);
        take(j, "mode", r.mode);
        take(j, "totalLines", r.totalLines);
        take(j, "lines", r.lines);
        take(j, "local", r.local);
        take(j, "error", r.error);
        if (auto it = j.find("peers"); it != j.end() && !it->is_null()) {
            if (!it->is_array()) return Error("peers is not a list");
            for (const auto& e : *it) {
                auto p = peerFromJson(e);
                if (!p) return p.error();
                r.peers.push_back(std::move(*p));
            }
        }
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
    return r;
}

void SetAppVersion(std::string version) {
    auto& v = versionSlot();
    std::lock_guard lk(v.mu);
    v.version = std::move(version);
}

std::string AppVersion() {
    auto& v = versionSlot();
    std::lock_guard lk(v.mu);
    return v.version;
}

std::string rfc3339Now() { return log::timeText(std::chrono::system_clock::now(), false); }
std::string rfc3339NowFractional() { return log::timeText(std::chrono::system_clock::now(), true); }

NodeReport BuildNodeReport(const NodeFacts& facts, std::string_view mode, int limit) {
    NodeReport r;
    r.device = facts.device;
    r.version = AppVersion();
    r.os = kOs;
    r.arch = kArch;
    r.pid = ::getpid();
    r.address = facts.address;
    r.link = facts.link;
    r.state = facts.state;
    r.activePeer = facts.activePeer;
    r.display = facts.display;
    r.micDevice = facts.micDevice;
    r.micProblem = facts.micProblem;
    r.peers = facts.peers;
    r.uptimeSec = UptimeSeconds();
    r.now = rfc3339Now();
    r.logPath = LogFile().string();
    r.mode = NormalizeMode(mode);
    auto read = ReadLines(r.mode, NormalizeLimit(limit));
    r.lines = std::move(read.lines);
    r.totalLines = static_cast<std::int64_t>(read.total);
    return r;
}

NodeReport errorReport(std::string device, std::string address, std::string mode, std::string error) {
    NodeReport r;
    r.device = std::move(device);
    r.address = std::move(address);
    r.mode = std::move(mode);
    r.now = rfc3339Now();
    r.error = std::move(error);
    return r;
}

Result<pairing::Invite> PeerInvite(std::string_view addressText, std::string_view fingerprintText) {
    const std::string address = trimSpace(addressText);
    auto endpoint = net::parseEndpoint(address);
    if (!endpoint || !net::isLocal(endpoint->address)) return Error("invalid LAN address " + quoteText(address));
    auto fp = hexDecode(trimSpace(fingerprintText));
    if (!fp || fp->size() != 32) return Error("invalid peer TLS fingerprint");
    pairing::Invite invite;
    invite.address = *endpoint;
    std::copy(fp->begin(), fp->end(), invite.fingerprint.begin());
    return invite;
}

Result<NodeReport> FetchPeerLogs(const Ctx& ctx, std::string_view mode, int limit, const pairing::Invite& invite) {
    const std::string m = NormalizeMode(mode);
    const int n = NormalizeLimit(limit);
    pairing::PinnedClient client(invite, kFetchConnectTimeout);
    client.setFollowRedirects(false);
    pairing::HttpRequest request;
    request.target = fmt::format("/logs?mode={}&lines={}", m, n);

    static const Error bodyFull("body limit reached");
    int status = 0;
    std::string body;
    std::size_t room = kMaxReportBody + 1;
    pairing::ResponseSink sink;
    sink.head = [&](const pairing::HttpResponse& head) -> Status {
        status = head.status;
        if (status != 200) room = kMaxErrorBody;
        return {};
    };
    sink.body = [&](std::string_view piece) -> Status {
        body.append(piece.substr(0, room - body.size()));
        if (body.size() >= room) return bodyFull;
        return {};
    };
    auto sent = client.Stream(Context::withTimeout(ctx, kFetchTimeout), request, nullptr, sink);
    if (!sent && status == 0) {
        if (sent.error().is(pairing::errPinMismatch())) return Error(std::string(kFingerprintChangedText));
        return wrap(fmt::format("无法拉取 {} 的日志：%w", invite.address.text()), sent.error());
    }
    if (status == 404) return Error(std::string(kOldPeerText));
    if (status != 200) return Error(fmt::format("拉取日志失败 (HTTP {}): {}", status, trimSpace(body)));
    if (!sent && !sent.error().is(bodyFull)) return sent.error();
    if (body.size() > kMaxReportBody) return Error(std::string(kReportTooLargeText));
    auto report = parseNodeReport(body);
    if (!report) return wrap("解析日志响应失败：%w", report.error());
    return report;
}

std::vector<NodeReport> CollectLogs(const Ctx& ctx, std::string_view targetText, std::string_view modeText, int limit,
                                    NodeReport own, const std::vector<PeerInfo>& peers, const PeerFetch& fetch) {
    const std::string mode = NormalizeMode(modeText);
    const int n = NormalizeLimit(limit);
    std::string target = trimSpace(targetText);
    if (target.empty()) target = "all";
    const std::string lowTarget = lower(target);
    const bool all = lowTarget == "all";
    own.local = true;
    if (lowTarget == "local" || lowTarget == "self") return {std::move(own)};

    std::vector<PeerInfo> kept;
    for (const auto& p : peers) {
        if (all || lower(p.id) == lowTarget || contains(lower(p.name), lowTarget) ||
            contains(lower(p.address), lowTarget)) {
            kept.push_back(p);
        }
    }
    auto reports = fetchWave(ctx, kept, mode, n, fetch, false);

    if (all) {
        std::vector<std::string> known;
        if (!own.address.empty()) known.push_back(own.address);
        for (const auto& p : kept) known.push_back(p.address);
        std::vector<PeerInfo> second;
        for (const auto& r : reports) {
            for (const auto& p : r.peers) {
                if (p.address.empty() || p.fingerprint.empty()) continue;
                if (std::find(known.begin(), known.end(), p.address) != known.end()) continue;
                known.push_back(p.address);
                second.push_back(p);
            }
        }
        for (auto& r : fetchWave(ctx, second, mode, n, fetch, true)) {
            if (!r.device.empty() || !r.address.empty()) reports.push_back(std::move(r));
        }
    }

    std::stable_sort(reports.begin(), reports.end(), [](const NodeReport& a, const NodeReport& b) {
        if (a.device != b.device) return a.device < b.device;
        return a.address < b.address;
    });
    if (all) {
        reports.insert(reports.begin(), std::move(own));
        return reports;
    }
    if (!reports.empty()) return reports;
    if (contains(lower(own.device), lowTarget) || contains(lower(own.address), lowTarget)) return {std::move(own)};
    return {};
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte; a broken escape is kept as it is.
std::string queryUnescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

LogQuery ParseLogQuery(std::string_view query) {
    std::optional<std::string> target, mode, lines;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        auto part = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        auto eq = part.find('=');
        std::string name = queryUnescape(part.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : queryUnescape(part.substr(eq + 1));
        if (name == "target" && !target) target = value;
        if (name == "mode" && !mode) mode = value;
        if (name == "lines" && !lines) lines = value;
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return LogQuery{target.value_or(""), NormalizeMode(mode.value_or("")), ParseLimit(lines.value_or(""))};
}

std::string FormatBundle(const std::vector<NodeReport>& reports) {
    std::string out;
    auto line = [&](std::string_view s) {
        out.append(s);
        out.push_back('\n');
    };
    line(fmt::format("=== 雾梭 Tavimor 局域网诊断日志 ({}, 共 {} 台设备) ===", rfc3339Now(), reports.size()));
    for (const auto& r : reports) {
        line("");
        line(std::string(60, '='));
        line(fmt::format("[{}] {} ({})", r.local ? "本机" : "远端设备", r.device, r.address));
        if (!r.error.empty()) {
            line(fmt::format("状态: 拉取失败 -> {}", r.error));
            continue;
        }
        line(fmt::format("版本: v{} | 系统: {}/{} | 网络: {} | 状态: {} | PID: {} | 运行: {}s", r.version, r.os, r.arch,
                         r.link, r.state, r.pid, r.uptimeSec));
        if (!r.activePeer.empty()) line(fmt::format("当前接入主控: {}", r.activePeer));
        if (!r.display.empty()) line(fmt::format("显示与桌面: {}", r.display));
        if (!r.micDevice.empty() || !r.micProblem.empty()) {
            line(fmt::format("虚拟麦克风: {} (问题: {})", r.micDevice, r.micProblem));
        }
        if (!r.peers.empty()) {
            std::string names;
            for (const auto& p : r.peers) {
                if (!names.empty()) names += ", ";
                names += fmt::format("{} ({})", p.name, p.address);
            }
            line(fmt::format("已发现附近设备({}): {}", r.peers.size(), names));
        }
        line(fmt::format("日志模式: {} | 显示 {} / 总读取 {} 行", r.mode, r.lines.size(), r.totalLines));
        line(std::string(60, '-'));
        for (const auto& l : r.lines) line(l);
    }
    return out;
}

}  // namespace corvantis::diag
