// What the operating system tells about this process, behind one neutral header; each system has
// its own implementation file (platform_linux.cpp).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace corvantis::platform {

// The running program's file, symbolic links resolved.
Result<std::filesystem::path> executablePath();

// The graphical display this process was started for (X11: DISPLAY); empty when there is none.
std::string displayName();

// A switch set in the environment: true when the variable `name` is exactly "1".
bool environmentSwitch(const char* name);

}  // namespace corvantis::platform
