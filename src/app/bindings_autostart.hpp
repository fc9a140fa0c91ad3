// Auto start at login: the XDG autostart entry ~/.config/autostart/tavimor.desktop that starts the
// program hidden in the tray (--minimized), and the page binding `tavimorAutoStart` over it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvantis::app {

inline constexpr std::string_view kAutoStartBinding = "tavimorAutoStart";

// $XDG_CONFIG_HOME/autostart/tavimor.desktop, with ~/.config when the variable is unset or not
// absolute (the XDG rule); an error when neither it nor $HOME is usable.
Result<std::filesystem::path> autoStartFile();

// The Exec= value for `exe`: the path as one double-quoted argument, then --minimized, escaped by
// the Desktop Entry rules (\", \`, \$, \\ inside quotes, then \\ for the value, %% for %).
Result<std::string> autoStartCommand(const std::filesystem::path& exe);

// On when the file exists with a non-blank Exec= in its [Desktop Entry] group and is not marked
// Hidden=true (how desktops record "switched off" without deleting the file). Its command is not
// compared with this program's path.
bool isAutoStartEnabled(const std::filesystem::path& file);

// Writes the entry (atomically) or removes it; removing a missing entry succeeds.
Status setAutoStart(bool on, const std::filesystem::path& file, const std::filesystem::path& exe);

// The desktop key: the text after the first "#desktop=" in the page address ("" when missing).
std::string desktopKeyFromPageUrl(std::string_view pageUrl);

struct AutoStartAnswer {
    bool on = false;
    std::optional<Error> error;  // with `on` holding the state after the failed change
};

// One call of the binding: operation "enable", "disable" or "status", and the caller's desktop key.
// `file` and `exe` are where the entry lives and the program it starts (or why they are unknown).
AutoStartAnswer autoStartCall(std::string_view operation, std::string_view key, std::string_view desktopKey,
                              const Result<std::filesystem::path>& file, const Result<std::filesystem::path>& exe);

}  // namespace corvantis::app
