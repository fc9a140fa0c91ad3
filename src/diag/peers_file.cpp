#include "diag/peers_file.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace corvantis::diag {
namespace {

using ojson = nlohmann::ordered_json;

ojson peersJson(const std::optional<std::vector<PeerInfo>>& peers) {
    if (!peers || peers->empty()) return nullptr;
    ojson list = ojson::array();
    for (const auto& p : *peers) list.push_back(toJson(p));
    return list;
}

Status writeWhole(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return Error("open " + path.string() + " for writing");
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return Error("write " + path.string());
    return {};
}

}  // namespace

std::filesystem::path PeersSnapshotPath() {
    std::filesystem::path base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
        base = cache;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        base = std::filesystem::path(home) / ".cache";
    } else {
        return {};
    }
    return base / "Tavimor" / "peers.json";
}

Status WritePeersSnapshot(const std::filesystem::path& path, const PeersSnapshot& s) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error("create " + path.parent_path().string() + ": " + ec.message());
    ojson j = ojson::object();
    j["ownerPid"] = s.ownerPid;
    j["updatedAt"] = s.updatedAt;
    j["version"] = s.version;
    j["self"] = toJson(s.self);
    j["peers"] = peersJson(s.peers);
    const std::string text = j.dump(2) + "\n";
    auto tmp = path;
    tmp += ".tmp";
    if (auto st = writeWhole(tmp, text); !st) {
        std::filesystem::remove(tmp, ec);
        return st;
    }
    std::filesystem::rename(tmp, path, ec);
    if (!ec) return {};
    std::filesystem::remove(tmp, ec);
    return writeWhole(path, text);
}

Result<PeersSnapshot> ReadPeersSnapshot(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("open " + path.string());
    std::stringstream buf;
    buf << in.rdbuf();
    auto j = nlohmann::json::parse(buf.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error("peers file is not a JSON object");
    PeersSnapshot s;
    try {
        if (j.contains("ownerPid")) s.ownerPid = j["ownerPid"].get<std::int64_t>();
        if (j.contains("updatedAt")) s.updatedAt = j["updatedAt"].get<std::string>();
        if (j.contains("version")) s.version = j["version"].get<std::string>();
        if (j.contains("self")) {
            auto self = peerFromJson(j["self"]);
            if (!self) return self.error();
            s.self = *self;
        }
        if (j.contains("peers") && !j["peers"].is_null()) {
            if (!j["peers"].is_array()) return Error("peers is not a list");
            s.peers.emplace();
            for (const auto& e : j["peers"]) {
                auto p = peerFromJson(e);
                if (!p) return p.error();
                s.peers->push_back(*p);
            }
        }
    } catch (const nlohmann::json::exception& e) {
        return Error(std::string("peers file: ") + e.what());
    }
    return s;
}

void RemovePeersSnapshotIfOwner(const std::filesystem::path& path, std::int64_t pid) {
    auto s = ReadPeersSnapshot(path);
    if (!s || s->ownerPid != pid) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

void SyncPeersSnapshot(const Ctx& ctx, const std::filesystem::path& path,
                       const std::function<std::vector<PeerInfo>()>& peers, const PeerInfo& self,
                       std::chrono::milliseconds tick) {
    if (path.empty()) return;
    const std::int64_t pid = ::getpid();
    std::optional<std::string> lastWritten;
    std::chrono::steady_clock::time_point lastWrite{};
    auto writeNow = [&](bool forced) {
        auto list = peers ? peers() : std::vector<PeerInfo>{};
        const std::string compact = peersJson(list).dump();
        const auto now = std::chrono::steady_clock::now();
        if (!forced && lastWritten == compact && now - lastWrite < kPeersRefresh) return;
        PeersSnapshot s{pid, rfc3339NowFractional(), AppVersion(), self, std::move(list)};
        if (WritePeersSnapshot(path, s)) {  // a failed write is tried again on the next tick
            lastWritten = compact;
            lastWrite = now;
        }
    };
    writeNow(true);
    while (!ctx->waitFor(tick)) writeNow(false);
    RemovePeersSnapshotIfOwner(path, pid);
}

}  // namespace corvantis::diag
