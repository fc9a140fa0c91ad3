// The diagnostic log of this node: an in-memory ring of the most recent log lines, the remembered
// log file path, tail reads of the log file and its rotated ".old", the "raw" and "summary"
// filters, the masking of secrets, and the process uptime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::diag {

inline constexpr std::size_t kRingLines = 2500;
inline constexpr std::size_t kMaxPendingLine = 8192;
inline constexpr std::size_t kTailBytes = 1 << 20;  // read at most this much of the log per request
inline constexpr int kDefaultLimit = 300;
inline constexpr int kMaxLimit = 2000;

// A circular store of complete text lines fed as a byte stream; one per process feeds on the
// logger, tests make their own.
class LineRing {
public:
    explicit LineRing(std::size_t capacity = kRingLines, std::size_t maxLine = kMaxPendingLine);

    // Appends bytes: a line feed ends a line (trailing carriage returns dropped, empty lines not
    // stored); bytes of a line beyond maxLine are dropped. Always takes the whole input.
    std::size_t Write(std::string_view bytes);

    // Stored lines oldest first, then the unfinished line if any.
    [[nodiscard]] std::vector<std::string> snapshot() const;

private:
    const std::size_t capacity_;
    const std::size_t maxLine_;
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::string pending_;
};

// The process's ring; every log line reaches it once InstallLogRing has run.
LineRing& processRing();
// Makes the ring a destination of the process logger (idempotent; for the life of the process).
void InstallLogRing();

// Remembers the current log file (empty: none could be opened).
void SetLogFile(const std::filesystem::path& path);
std::filesystem::path LogFile();

// "raw" for any text whose trimmed form is "raw" in any letter case, else "summary".
std::string NormalizeMode(std::string_view mode);
// 0 or less gives 300, more than 2,000 gives 2,000.
int NormalizeLimit(int limit);
// The query form of a limit: a decimal integer, anything unreadable or not positive gives 300.
int ParseLimit(std::string_view text);

struct LinesRead {
    std::vector<std::string> lines;  // filtered and masked
    std::size_t total = 0;           // lines available before filtering
};

// The tail of the remembered log file, or of the ring when there is no file or it yields nothing.
LinesRead ReadLines(std::string_view mode, int limit);
LinesRead ReadLinesFromFile(const std::filesystem::path& path, std::string_view mode, int limit);

// "raw": the last `limit` lines. "summary": at most limit/3 (1..12) of the newest telemetry lines
// ("[video-tx]", "[viewer-rx]") and the newest other lines filling the rest, in log order. Every
// line masked.
std::vector<std::string> FilterLines(const std::vector<std::string>& lines, std::string_view mode, int limit);

// Masks invite links, bearer tokens and desktop keys.
std::string Sanitize(std::string_view text);

// The log line for a line the page sends ("[viewer-tag] LEVEL (session): message"): the message
// masked, trimmed and cut to 1,500 bytes (then "…"); nothing when no message is left.
std::optional<std::string> ClientLogLine(std::string_view level, std::string_view tag, std::string_view session,
                                         std::string_view message);

// Whole seconds since the process started, never negative.
std::int64_t UptimeSeconds();

// The last `max` bytes of a file from its first complete line (all of it when smaller); nothing
// when the file cannot be read.
std::optional<std::string> readTailBytes(const std::filesystem::path& path, std::size_t max);
// The non-empty lines of the log's last `max` bytes, topped up from the path + ".old" when the
// current file holds less than a quarter of that; nothing when the file cannot be read.
std::optional<std::vector<std::string>> readFileTailLines(const std::filesystem::path& path,
                                                          std::size_t max = kTailBytes);

}  // namespace corvantis::diag
