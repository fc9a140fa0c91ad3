// libFuzzer target: the viewer's telemetry records. Invariant: an accepted record's log line is
// one line (a record cannot forge log lines).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "video/quality.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto t = video::parseTelemetry(text);
    if (!t.ok()) return 0;
    const auto line = video::telemetryLogLine(*t);
    if (line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    video::viewerStats viewer;
    viewer.store(*t);
    return 0;
}
