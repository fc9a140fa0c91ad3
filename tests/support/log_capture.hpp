// Collects the log lines written while it exists (from any thread).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace corvantis::test {

class LogCapture {
public:
    LogCapture() {
        id_ = log::addSink([this](log::Level, const std::string& line) {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { log::removeSink(id_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far.
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }

    // Lines containing `part`.
    std::vector<std::string> matching(std::string_view part) {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.find(part) != std::string::npos) out.push_back(l);
        }
        return out;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
    log::SinkId id_ = 0;
};

}  // namespace corvantis::test
