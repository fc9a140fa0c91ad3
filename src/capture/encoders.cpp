// The process-wide cache of FFmpeg's encoder list.
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "capture/capture.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "capture/display.hpp"
#include "capture/process.hpp"

namespace corvantis::capture {

namespace {

constexpr std::chrono::seconds kListTimeout{8};

std::mutex cacheMu;
std::map<std::pair<std::string, std::string>, bool>& trials() {
    static std::map<std::pair<std::string, std::string>, bool> m;
    return m;
}
std::map<std::string, std::set<std::string>>& cache() {
    static std::map<std::string, std::set<std::string>> m;
    return m;
}

}  // namespace

Result<std::set<std::string>> listEncodersCached(const Ctx& ctx, const std::string& path) {
    {
        std::lock_guard lk(cacheMu);
        if (auto it = cache().find(path); it != cache().end()) return it->second;
    }
    // FFmpeg runs without the lock: two captures that miss at once both list.
    auto out = runForOutput(ctx, path, {"-hide_banner", "-encoders"}, kListTimeout);
    if (!out) return wrap(fmt::format("list FFmpeg encoders using {}: %w", quoteText(path)), out.error());
    auto names = listedEncoders(*out);
    {
        std::lock_guard lk(cacheMu);
        cache()[path] = names;
    }
    return names;
}

bool encoderWorksCached(const Ctx& ctx, const std::string& path, const std::string& encoder) {
    const auto key = std::make_pair(path, encoder);
    {
        std::lock_guard lk(cacheMu);
        if (auto it = trials().find(key); it != trials().end()) return it->second;
    }
    auto out = runForOutput(ctx, path, encoderTrialArgs(encoder), kListTimeout);
    // A cancelled trial says nothing about the encoder: nothing is kept.
    if (ctx->err()) return false;
    if (!out) log::info("[capture] encoder {} does not work here: {}", encoder, out.error().text());
    std::lock_guard lk(cacheMu);
    trials()[key] = out.ok();
    return out.ok();
}

std::string encoderGpuClass(const Ctx& ctx, const std::string& path, std::string_view adapterVendor,
                            const GpuNodes& nodes) {
    std::set<std::string> working;
    auto listed = listEncodersCached(ctx, path);
    if (listed) {
        const auto usable = usableEncoders(Os::Linux, *listed, nodes);
        for (const auto& entry : encoderCandidates(Os::Linux)) {
            if (entry.name == "libx264" || !usable.contains(entry.name)) continue;
            if (encoderWorksCached(ctx, path, entry.name)) {
                working.insert(entry.name);
                break;
            }
        }
    }
    return gpuClassOf(adapterVendor, working);
}

}  // namespace corvantis::capture
