// The native injector behind `Controller`: one implementation per platform (input_x11.cpp; a
// Windows one would build its SendInput batches from input/records.hpp). The controller validates
// every event and keeps the held state; a backend only performs, and reports whether the platform
// took the whole action. Calls come serialised under the controller's lock.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "input/event.hpp"
#include "input/keys.hpp"
#include "input/wheel.hpp"

namespace corvantis::input {

class Backend {
public:
    virtual ~Backend() = default;

    // One absolute move to a fraction of the screen (both in [0, 1]).
    virtual Status move(Point at) = 0;
    // Button 0 left, 1 middle, 2 right. With `at`, a move there and then the change, as one
    // action; without, the change alone.
    virtual Status button(int button, bool down, std::optional<Point> at) = 0;
    // Wheel units (see wheel.hpp), vertical first; at least one is not 0.
    virtual Status wheel(WheelUnits units) = 0;
    virtual Status key(const Key& key, bool down) = 0;
    // Drops any wheel movement the backend carries towards its next step.
    virtual void resetWheel() = 0;
    // Whether the clipboard of this desktop can be reached.
    [[nodiscard]] virtual bool clipboardAvailable() const = 0;
};

// The platform's injector for a desktop. `display` names the X display (empty: $DISPLAY).
[[nodiscard]] Result<std::unique_ptr<Backend>> openNative(std::string_view display);

}  // namespace corvantis::input
