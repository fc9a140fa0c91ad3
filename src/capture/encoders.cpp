// The process-wide cache of FFmpeg's encoder list.
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "capture/capture.hpp"
#include "capture/process.hpp"

namespace corvantis::capture {

namespace {

constexpr std::chrono::seconds kListTimeout{8};

std::mutex cacheMu;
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
    if (!out) return wrap(fmt::format("list FFmpeg encoders using {}: %w", quote(path)), out.error());
    auto names = listedEncoders(*out);
    {
        std::lock_guard lk(cacheMu);
        cache()[path] = names;
    }
    return names;
}

}  // namespace corvantis::capture
