// An input device that records the events it is given, can refuse them, and can hold one event
// until the test lets it go (to see what happens around an event being applied).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "support/log_capture.hpp"
#include "input/controller.hpp"

namespace corvantis::test {

class RecordingDevice final : public input::Device {
public:
    Status Apply(const input::Event& ev) override {
        std::string text = describe(ev);
        if (inFlight_.fetch_add(1) != 0) overlapped = true;
        {
            std::unique_lock lock(mu_);
            if (!holdType_.empty() && ev.type == holdType_) {
                holding_ = true;
                cv_.notify_all();
                cv_.wait(lock, [&] { return !holding_; });
                holdType_.clear();
            }
            calls_.push_back(text);
        }
        inFlight_.fetch_sub(1);
        if (ev.type == refuseType) return Error("refused " + ev.type);
        return {};
    }
    void ReleaseAll() override {
        if (inFlight_.fetch_add(1) != 0) overlapped = true;
        {
            std::lock_guard lock(mu_);
            calls_.push_back("releaseAll");
        }
        inFlight_.fetch_sub(1);
    }
    [[nodiscard]] bool ClipboardAvailable() const override { return clipboard; }
    [[nodiscard]] bool ClipboardFilesAvailable() const override { return clipboardFiles; }

    std::vector<std::string> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

    // The next event of this type blocks in Apply until letGo().
    void holdNext(std::string type) {
        std::lock_guard lock(mu_);
        holdType_ = std::move(type);
    }
    void waitUntilHolding() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return holding_; });
    }
    void letGo() {
        std::lock_guard lock(mu_);
        holding_ = false;
        cv_.notify_all();
    }

    static std::string describe(const input::Event& ev) {
        if (ev.type == "move") return fmt::format("move {} {}", ev.x, ev.y);
        if (ev.type == "button") return fmt::format("button {} {} {} {}", ev.button, ev.down, ev.x, ev.y);
        if (ev.type == "wheel") return fmt::format("wheel {} {}", ev.deltaX, ev.deltaY);
        if (ev.type == "key") return fmt::format("key {} {}", ev.code, ev.down);
        return ev.type;
    }

    std::string refuseType;
    bool clipboard = false;
    bool clipboardFiles = false;
    std::atomic<bool> overlapped{false};

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::string holdType_;
    bool holding_ = false;
    std::atomic<int> inFlight_{0};
};

}  // namespace corvantis::test
