// The process-wide logger. Every line carries time (local, with milliseconds and zone), level and
// msg, as key=value fields: time=2026-12-15T11:19:31.123+08:00 level=INFO msg="[host] serving".
// Sinks (stderr, the log file, the in-memory ring) receive finished lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvantis::log {

enum class Level { Debug, Info, Warn, Error };

using Sink = std::function<void(Level, const std::string& line)>;
using SinkId = std::uint64_t;

// Adds a sink; lines go to every sink in the order added. Sinks run under the logger's lock.
SinkId addSink(Sink sink);
void removeSink(SinkId id);
// Lines go to stderr until this is switched off (a windowed program logs only to its file).
void setStderr(bool on);
void setMinLevel(Level level);

// RFC 3339 local time with its zone ("Z" for UTC), with or without milliseconds.
std::string timeText(std::chrono::system_clock::time_point t, bool milliseconds);

// The text of one line without its line feed.
std::string formatLine(Level level, std::string_view msg, std::chrono::system_clock::time_point t);

void write(Level level, std::string_view msg);

template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) { write(Level::Debug, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) { write(Level::Info, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void warn(fmt::format_string<A...> f, A&&... a) { write(Level::Warn, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) { write(Level::Error, fmt::format(f, std::forward<A>(a)...)); }

}  // namespace corvantis::log
