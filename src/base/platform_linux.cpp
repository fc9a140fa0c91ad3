#include "base/platform.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace corvantis::platform {

Result<std::filesystem::path> executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("read /proc/self/exe: " + ec.message());
    auto resolved = std::filesystem::canonical(p, ec);
    return ec ? p : resolved;
}

std::string displayName() {
    const char* d = std::getenv("DISPLAY");
    return d != nullptr ? d : "";
}

bool environmentSwitch(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string_view(v) == "1";
}

}  // namespace corvantis::platform
