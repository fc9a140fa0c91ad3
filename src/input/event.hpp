// The input event the viewer sends (on the wire as JSON, see host/control_input.hpp).
#pragma once

#include <cstdint>
#include <string>

namespace corvantis::input {

struct Event {
    std::string type;          // "move", "button", "wheel", "key" or "release"
    std::string code;          // key events: W3C keyboard `code` of the physical key ("KeyA")
    double x = 0, y = 0;       // fraction of the shared screen, 0..1, origin top left
    std::int64_t button = 0;   // 0 left, 1 middle, 2 right
    double deltaX = 0, deltaY = 0;  // wheel movement in CSS pixels, positive right and down
    bool down = false;         // pressed or released ("button", "key")
};

// A position as fractions of the screen.
struct Point {
    double x = 0, y = 0;
};

}  // namespace corvantis::input
