// Input events on the session's data channels and the rules that order them. Position messages
// ("move", "button", positioned "wheel") carry "seq" from one page counter; moves on the unordered
// `pointer` channel also carry "afterControl", the last "seq" the page sent on `control`, so a move
// that overtook a reliable event can wait for it or be dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/trace.hpp"
#include "input/controller.hpp"
#include "input/event.hpp"

namespace corvantis::host {

// Longer input messages are dropped unread.
inline constexpr std::size_t kMaxInputMessage = 1024;

// An input event as carried on the wire.
struct positionedEvent {
    input::Event event;         // x and y stay 0 unless both arrived
    bool positioned = false;    // "x" and "y" were both present
    std::uint64_t seq = 0;      // 0: the message has no position number
    std::uint64_t afterControl = 0;
    trace::ReceiveTimes received;  // where the transport had it when (input trace only)
};

// Strict decoding: an object whose listed members have their wire types (absent or null members
// take their zero value, unlisted members are ignored).
[[nodiscard]] Result<positionedEvent> decodeInputEvent(std::string_view text);
// The same for a message already parsed.
[[nodiscard]] Result<positionedEvent> inputEventFromJSON(const nlohmann::json& value);

// The per-session ordering state and its rules. The device has its own lock; `eventMu` orders the
// session's events and keeps teardown from interleaving with one being applied.
class SessionInput {
public:
    SessionInput(Ctx session, input::Device& device);
    SessionInput(const SessionInput&) = delete;
    SessionInput& operator=(const SessionInput&) = delete;

    // One decoded event from `pointer` (fromPointer) or `control`. Pointer moves never wait: one
    // that finds an event being applied is dropped.
    void handleInput(bool fromPointer, positionedEvent ev);

    // Session teardown: releases every key and button the viewer holds, between events.
    void releaseAll();

    // The event lock, for an operation that must not interleave with the session's input (a
    // clipboard request): events on `control` wait for it, pointer moves are shed meanwhile. Taken
    // before the process-wide clipboard slot and the device's own lock, never after them.
    [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(eventMu_); }

private:
    void applyPositioned(const positionedEvent& ev);  // needs eventMu

    Ctx session_;
    input::Device& device_;
    std::mutex eventMu_;
    std::uint64_t lastMotion_ = 0;   // highest "seq" of an applied position message
    std::uint64_t lastControl_ = 0;  // highest "seq" of a position message applied from `control`
    std::optional<positionedEvent> pendingMove_;  // a pointer move waiting for its control event
    bool inputError_ = false;        // an input failure was logged in this session
};

}  // namespace corvantis::host
