#include "base/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace corvantis::log {
namespace {

struct Logger {
    std::mutex mu;
    std::vector<std::pair<SinkId, Sink>> sinks;
    SinkId next = 1;
    bool toStderr = true;
    Level min = Level::Info;
};

Logger& logger() {
    static Logger* l = new Logger();  // never destroyed: threads may log during exit
    return *l;
}

const char* levelName(Level l) {
    switch (l) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

bool needsQuoting(std::string_view s) {
    if (s.empty()) return true;
    for (unsigned char c : s) {
        if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
    }
    return false;
}

void appendValue(std::string& out, std::string_view s) {
    if (!needsQuoting(s)) {
        out.append(s);
        return;
    }
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out.append(fmt::format("\\x{:02x}", c));
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

}  // namespace

SinkId addSink(Sink sink) {
    auto& l = logger();
    std::lock_guard lk(l.mu);
    SinkId id = l.next++;
    l.sinks.emplace_back(id, std::move(sink));
    return id;
}

void removeSink(SinkId id) {
    auto& l = logger();
    std::lock_guard lk(l.mu);
    std::erase_if(l.sinks, [id](const auto& s) { return s.first == id; });
}

void setStderr(bool on) {
    auto& l = logger();
    std::lock_guard lk(l.mu);
    l.toStderr = on;
}

void setMinLevel(Level level) {
    auto& l = logger();
    std::lock_guard lk(l.mu);
    l.min = level;
}

std::string timeText(std::chrono::system_clock::time_point t, bool milliseconds) {
    using namespace std::chrono;
    auto secs = system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = date;
    if (milliseconds) {
        auto ms = duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
        if (ms < 0) ms += 1000;
        out += fmt::format(".{:03}", ms);
    }
    long off = tm.tm_gmtoff / 60;
    if (off == 0) return out + "Z";  // RFC 3339: UTC is written as Z
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    return out + fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
}

std::string formatLine(Level level, std::string_view msg, std::chrono::system_clock::time_point t) {
    std::string out = fmt::format("time={} level={} msg=", timeText(t, true), levelName(level));
    appendValue(out, msg);
    return out;
}

void write(Level level, std::string_view msg) {
    auto& l = logger();
    auto now = std::chrono::system_clock::now();
    std::lock_guard lk(l.mu);
    if (level < l.min) return;
    std::string line = formatLine(level, msg, now);
    if (l.toStderr) {
        // One write for the whole line: output of other writers sharing the pipe (the headless
        // program's standard output, say) cannot land inside it.
        std::string withEnd = line + '\n';
        std::fwrite(withEnd.data(), 1, withEnd.size(), stderr);
    }
    for (auto& [id, sink] : l.sinks) sink(level, line);
}

}  // namespace corvantis::log
