#include "diag/logs.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>

#include <re2/re2.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace corvantis::diag {
namespace {

// Taken while the program's static objects are set up, that is at process start.
const std::chrono::system_clock::time_point processStart = std::chrono::system_clock::now();

struct PackageState {
    std::mutex mu;
    std::filesystem::path logFile;
};

PackageState& state() {
    static auto* s = new PackageState();  // never destroyed: threads may log during exit
    return *s;
}

void trimCarriageReturns(std::string& s) {
    while (!s.empty() && s.back() == '\r') s.pop_back();
}

bool containsNoCase(std::string_view text, std::string_view word) {
    auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

bool isTelemetry(std::string_view line) {
    return line.find("[video-tx]") != std::string_view::npos || line.find("[viewer-rx]") != std::string_view::npos;
}

}  // namespace

LineRing::LineRing(std::size_t capacity, std::size_t maxLine) : capacity_(capacity), maxLine_(maxLine) {
    lines_.resize(capacity_);
}

std::size_t LineRing::Write(std::string_view bytes) {
    std::lock_guard lk(mu_);
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto lf = bytes.find('\n', start);
        auto piece = bytes.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (pending_.size() < maxLine_) pending_.append(piece.substr(0, maxLine_ - pending_.size()));
        if (lf == std::string_view::npos) break;
        start = lf + 1;
        std::string line = std::move(pending_);
        pending_.clear();
        trimCarriageReturns(line);
        if (line.empty() || capacity_ == 0) continue;
        if (count_ < capacity_) {
            lines_[(head_ + count_) % capacity_] = std::move(line);
            ++count_;
        } else {
            lines_[head_] = std::move(line);
            head_ = (head_ + 1) % capacity_;
        }
    }
    return bytes.size();
}

std::vector<std::string> LineRing::snapshot() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    out.reserve(count_ + 1);
    for (std::size_t i = 0; i < count_; ++i) out.push_back(lines_[(head_ + i) % capacity_]);
    std::string last = pending_;
    trimCarriageReturns(last);
    if (!last.empty()) out.push_back(std::move(last));
    return out;
}

LineRing& processRing() {
    static auto* ring = new LineRing();  // never destroyed: threads may log during exit
    return *ring;
}

void InstallLogRing() {
    static std::once_flag once;
    std::call_once(once, [] {
        log::addSink([](log::Level, const std::string& line) {
            std::string withEnd;
            withEnd.reserve(line.size() + 1);
            withEnd.append(line).push_back('\n');
            processRing().Write(withEnd);
        });
    });
}

void SetLogFile(const std::filesystem::path& path) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.logFile = path;
}

std::filesystem::path LogFile() {
    auto& s = state();
    std::lock_guard lk(s.mu);
    return s.logFile;
}

std::string NormalizeMode(std::string_view mode) {
    std::string t = trimSpace(mode);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t == "raw" ? "raw" : "summary";
}

int NormalizeLimit(int limit) {
    if (limit <= 0) return kDefaultLimit;
    return std::min(limit, kMaxLimit);
}

int ParseLimit(std::string_view text) {
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) return kDefaultLimit;
    if (ec == std::errc::result_out_of_range) return text.front() == '-' ? kDefaultLimit : kMaxLimit;
    if (v <= 0) return kDefaultLimit;
    return static_cast<int>(std::min<long long>(v, kMaxLimit));
}

std::optional<std::string> readTailBytes(const std::filesystem::path& path, std::size_t max) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    auto end = in.tellg();
    if (end < 0) return std::nullopt;
    auto size = static_cast<std::size_t>(end);
    if (size == 0) return std::string();
    std::size_t from = size > max ? size - max : 0;
    in.seekg(static_cast<std::streamoff>(from), std::ios::beg);
    if (!in) return std::nullopt;
    std::string data(size - from, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    if (from > 0) {
        auto lf = data.find('\n');
        data.erase(0, lf == std::string::npos ? data.size() : lf + 1);
    }
    return data;
}

std::optional<std::vector<std::string>> readFileTailLines(const std::filesystem::path& path, std::size_t max) {
    auto tail = readTailBytes(path, max);
    if (!tail) return std::nullopt;
    std::string text = std::move(*tail);
    if (text.size() < max / 4) {
        auto old = path;
        old += ".old";
        if (auto before = readTailBytes(old, max - text.size()); before && !before->empty()) {
            if (before->back() != '\n') before->push_back('\n');
            text.insert(0, *before);
        }
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto lf = text.find('\n', start);
        std::size_t end = lf == std::string::npos ? text.size() : lf;
        // CR LF counts as LF; a lone carriage return inside a line stays.
        std::size_t stop = (lf != std::string::npos && end > start && text[end - 1] == '\r') ? end - 1 : end;
        if (stop > start) lines.emplace_back(text, start, stop - start);
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return lines;
}

LinesRead ReadLinesFromFile(const std::filesystem::path& path, std::string_view mode, int limit) {
    const std::string m = NormalizeMode(mode);
    const int n = NormalizeLimit(limit);
    std::vector<std::string> lines;
    if (!path.empty()) {
        if (auto fromFile = readFileTailLines(path)) lines = std::move(*fromFile);
    }
    if (lines.empty()) lines = processRing().snapshot();
    LinesRead out;
    out.total = lines.size();
    out.lines = FilterLines(lines, m, n);
    return out;
}

LinesRead ReadLines(std::string_view mode, int limit) { return ReadLinesFromFile(LogFile(), mode, limit); }

std::vector<std::string> FilterLines(const std::vector<std::string>& lines, std::string_view mode, int limit) {
    const int n = NormalizeLimit(limit);
    std::vector<std::string> out;
    if (lines.empty()) return out;
    const auto want = static_cast<std::size_t>(n);
    if (NormalizeMode(mode) == "raw") {
        std::size_t from = lines.size() > want ? lines.size() - want : 0;
        out.reserve(lines.size() - from);
        for (std::size_t i = from; i < lines.size(); ++i) out.push_back(Sanitize(lines[i]));
        return out;
    }
    std::vector<std::size_t> telemetry, other;
    for (std::size_t i = 0; i < lines.size(); ++i) (isTelemetry(lines[i]) ? telemetry : other).push_back(i);
    const std::size_t budget = std::clamp<std::size_t>(want / 3, 1, 12);
    const std::size_t keptTelemetry = std::min(budget, telemetry.size());
    const std::size_t keptOther = std::min(want - keptTelemetry, other.size());
    // Both index lists are ascending, so merging their tails keeps the log's order.
    auto t = telemetry.end() - static_cast<std::ptrdiff_t>(keptTelemetry);
    auto o = other.end() - static_cast<std::ptrdiff_t>(keptOther);
    out.reserve(keptTelemetry + keptOther);
    while (t != telemetry.end() || o != other.end()) {
        bool takeTelemetry = o == other.end() || (t != telemetry.end() && *t < *o);
        out.push_back(Sanitize(lines[takeTelemetry ? *t++ : *o++]));
    }
    return out;
}

std::string Sanitize(std::string_view text) {
    static const RE2 invite(R"(corvantis://[^\s"'<>]+)");
    static const RE2 bearerToken(R"((?i:bearer)\s+[A-Za-z0-9._~+/=\-]+)");
    static const RE2 desktopKey(R"(([#?&])desktop=[A-Za-z0-9._~+/=\-]+)");
    std::string out(text);
    // The cheap checks spare the regular-expression engine on the great majority of lines.
    if (out.find("corvantis://") != std::string::npos) RE2::GlobalReplace(&out, invite, "corvantis://[REDACTED]");
    if (containsNoCase(out, "bearer")) RE2::GlobalReplace(&out, bearerToken, "Bearer [REDACTED]");
    if (out.find("desktop=") != std::string::npos) RE2::GlobalReplace(&out, desktopKey, "\\1desktop=[REDACTED]");
    return out;
}

std::optional<std::string> ClientLogLine(std::string_view level, std::string_view tag, std::string_view session,
                                         std::string_view message) {
    constexpr std::size_t kMaxMessage = 1500;
    std::string text = trimSpace(Sanitize(message));
    if (text.empty()) return std::nullopt;
    if (text.size() > kMaxMessage) {
        text.resize(kMaxMessage);
        text += "…";
    }
    std::string t = trimSpace(tag);
    if (t.empty()) t = "ui";
    std::string l = trimSpace(level);
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (l.empty()) l = "INFO";
    std::string s = trimSpace(session);
    if (s.empty()) return "[viewer-" + t + "] " + l + ": " + text;
    return "[viewer-" + t + "] " + l + " (" + s + "): " + text;
}

std::int64_t UptimeSeconds() {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - processStart);
    return std::max<std::int64_t>(0, elapsed.count());
}

}  // namespace corvantis::diag
