#include "host/update_peers.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "pairing/pinned_client.hpp"
#include "signaling/signaling.hpp"

namespace corvantis::host {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(3);
constexpr auto kCallLimit = std::chrono::seconds(6);
constexpr std::size_t kStatusLimit = 32768;

}  // namespace

signaling::Json jsonEncode(const PeerUpdateResult& r) {
    signaling::Json j = signaling::Json::object();
    j["id"] = r.id;
    j["name"] = r.name;
    j["address"] = r.address;
    if (r.status) j["status"] = update::jsonEncode(*r.status);
    if (!r.error.empty()) j["error"] = r.error;
    return j;
}

Result<update::UpdateStatus> FetchPeerUpdate(const Ctx& ctx, std::string_view method, bool install,
                                             const pairing::Invite& invite) {
    pairing::PinnedClient client(invite, kConnectLimit);
    client.setFollowRedirects(false);
    pairing::HttpRequest request;
    request.target = "/update";
    if (method == "POST") {
        request.method = "POST";
        request.header("Content-Type", "application/json");
        request.body = install ? R"({"install":true})" : R"({"install":false})";
    }

    static const Error bodyFull("body limit reached");
    int status = 0;
    std::string body;
    pairing::ResponseSink sink;
    sink.head = [&status](const pairing::HttpResponse& head) -> Status {
        status = head.status;
        return {};
    };
    sink.body = [&body](std::string_view piece) -> Status {
        body.append(piece.substr(0, kStatusLimit - body.size()));
        if (body.size() >= kStatusLimit && piece.size() > 0) return bodyFull;
        return {};
    };
    auto sent = client.Stream(Context::withTimeout(ctx, kCallLimit), request, nullptr, sink);
    if (!sent && status == 0) {
        if (sent.error().is(pairing::errPinMismatch())) return Error(std::string(kPeerRestartingText));
        return wrap("无法连接该设备：%w", sent.error());
    }
    if (status == 404) return Error(std::string(kPeerTooOldText));
    if (!sent && !sent.error().is(bodyFull)) return sent.error();
    if (status == 200) {
        update::UpdateStatus s;
        auto json = signaling::parseJSON(body);
        if (!json) return wrap("解析更新状态失败：%w", json.error());
        if (auto d = update::jsonDecode(*json, s); !d) return wrap("解析更新状态失败：%w", d.error());
        return s;
    }
    if (auto json = signaling::parseJSON(body)) {
        signaling::ErrorBody e;
        if (signaling::fromJSON(*json, e) && !e.error.empty()) return Error(e.error);
    }
    return Error(fmt::format("同步更新请求失败 (HTTP {}): {}", status, trimSpace(body)));
}

std::vector<PeerUpdateResult> syncPeerUpdates(const Ctx& ctx, const std::vector<std::string>& targets,
                                              std::string_view method, bool install,
                                              const std::vector<diag::PeerInfo>& peers,
                                              const PeerUpdateFetch& fetch) {
    std::vector<diag::PeerInfo> kept;
    for (const auto& p : peers) {
        if (targets.empty() || std::find(targets.begin(), targets.end(), p.id) != targets.end()) kept.push_back(p);
    }
    std::vector<PeerUpdateResult> results(kept.size());
    {
        // One task per peer, each writing only its own row; all are joined before the rows are read.
        std::vector<std::jthread> tasks;
        tasks.reserve(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            tasks.emplace_back([&, i] {
                const auto& p = kept[i];
                auto& row = results[i];
                row.id = p.id;
                row.name = p.name;
                row.address = p.address;
                auto invite = diag::PeerInvite(p.address, p.fingerprint);
                if (!invite) {
                    row.error = invite.error().text();
                    return;
                }
                auto status = fetch(ctx, method, install, *invite);
                if (status) {
                    row.status = std::move(*status);
                } else {
                    row.error = status.error().text();
                }
            });
        }
    }
    std::sort(results.begin(), results.end(), [](const PeerUpdateResult& a, const PeerUpdateResult& b) {
        return a.name != b.name ? a.name < b.name : a.address < b.address;
    });
    return results;
}

}  // namespace corvantis::host
