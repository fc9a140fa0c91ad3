// What the update client needs of the operating system, one implementation file per system
// (platform_linux.cpp). Internal to update.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvantis::update::sys {

// Starts `program` (resolved on the search path when it has no "/") with `args` in `cwd`, or, with
// `executableFd`, exactly the file behind that descriptor. The child is on its own (new session, not
// a child of this process) and nobody waits for it; an error means it never started.
struct Launch {
    std::optional<int> executableFd;
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
};
Status launchDetached(const Launch& launch);

// The per-user cache folder ($XDG_CACHE_HOME, else ~/.cache).
Result<std::filesystem::path> userCacheDir();
// The per-user data folder ($XDG_DATA_HOME, else ~/.local/share).
Result<std::filesystem::path> userDataDir();

}  // namespace corvantis::update::sys
