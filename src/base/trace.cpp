#include "base/trace.hpp"

#include "base/platform.hpp"

namespace corvantis::trace {

bool framesEnabled() {
    static const bool on = platform::environmentSwitch("CORVANTIS_FRAME_TRACE");
    return on;
}

bool inputEnabled() {
    static const bool on = platform::environmentSwitch("CORVANTIS_INPUT_TRACE");
    return on;
}

std::int64_t wallMicros(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace corvantis::trace
