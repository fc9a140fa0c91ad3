// A native injector that records what it is asked to perform, and can be told to refuse calls.
// Shared by the input and host control tests.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "input/backend.hpp"

namespace corvantis::test {

class RecordingBackend final : public input::Backend {
public:
    struct Shared {
        std::mutex mu;
        std::vector<std::string> calls;
        std::deque<bool> failNext;  // per call: true refuses it; empty means accept
        int resets = 0;
        bool clipboard = false;
        std::atomic<int> inFlight{0};
        std::atomic<bool> overlapped{false};
    };

    explicit RecordingBackend(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    Status move(input::Point at) override { return record(fmt::format("move {} {}", at.x, at.y)); }
    Status button(int button, bool down, std::optional<input::Point> at) override {
        if (at) return record(fmt::format("button {} {} at {} {}", button, down ? "down" : "up", at->x, at->y));
        return record(fmt::format("button {} {}", button, down ? "down" : "up"));
    }
    Status wheel(input::WheelUnits u) override {
        return record(fmt::format("wheel {} {}", u.vertical, u.horizontal));
    }
    Status key(const input::Key& k, bool down) override {
        return record(fmt::format("key {} {}", k.code, down ? "down" : "up"));
    }
    void resetWheel() override {
        std::lock_guard lock(s_->mu);
        ++s_->resets;
    }
    [[nodiscard]] bool clipboardAvailable() const override { return s_->clipboard; }

private:
    Status record(std::string call) {
        if (s_->inFlight.fetch_add(1) != 0) s_->overlapped = true;
        std::optional<Error> refuse;
        {
            std::lock_guard lock(s_->mu);
            if (!s_->failNext.empty()) {
                if (s_->failNext.front()) refuse = Error("refused: " + call);
                s_->failNext.pop_front();
            }
            if (!refuse) s_->calls.push_back(std::move(call));
        }
        s_->inFlight.fetch_sub(1);
        if (refuse) return *refuse;
        return {};
    }

    std::shared_ptr<Shared> s_;
};

}  // namespace corvantis::test
