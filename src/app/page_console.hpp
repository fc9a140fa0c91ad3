// How a line the page writes to its console reaches the log: at its own level, with the page's
// "[viewer-console]" prefix and where in the page it was written, secrets masked.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log.hpp"
#include "diag/logs.hpp"

namespace corvantis::app {

// The web engine's console levels (console.log, .info and .debug all arrive as Info).
enum class PageConsoleLevel { Info, Warning, Error };

struct PageConsoleLine {
    log::Level level;
    std::string text;
};

inline PageConsoleLine pageConsoleLine(PageConsoleLevel level, std::string_view message, int line,
                                       std::string_view source) {
    log::Level to = log::Level::Info;
    std::string_view word = "info";
    if (level == PageConsoleLevel::Error) {
        to = log::Level::Error;
        word = "error";
    } else if (level == PageConsoleLevel::Warning) {
        to = log::Level::Warn;
        word = "warn";
    }
    // The script's file name is enough to find the line; the page address is the same for all.
    const auto slash = source.find_last_of('/');
    const std::string_view file = slash == std::string_view::npos ? source : source.substr(slash + 1);
    // Page text comes from outside: invite links, tokens and the desktop key are masked.
    if (file.empty()) return {to, diag::Sanitize(fmt::format("[viewer-console] {}: {}", word, message))};
    return {to, diag::Sanitize(fmt::format("[viewer-console] {}: {} ({}:{})", word, message, file, line))};
}

}  // namespace corvantis::app
