// Start-up pieces that need no window: the application data folder, the log file, the
// single-instance guard and the process settings made before the web engine starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::app {

inline constexpr std::string_view kVersion = "0.6.0";
inline constexpr std::string_view kBrandTitle = "雾梭 Tavimor";

// $XDG_DATA_HOME/Tavimor (default ~/.local/share/Tavimor): logs, runtime, state files.
Result<std::filesystem::path> appDataRoot();

// Opens <root>/logs/tavimor.log for appending, rotating a file over 2 MiB to tavimor.log.old first,
// and sends every log line there. Destroying it writes the exit line and closes the file. A folder
// or file that cannot be opened leaves the program running without a log file.
class DesktopLog {
public:
    static std::unique_ptr<DesktopLog> open(const std::filesystem::path& root);
    ~DesktopLog();
    DesktopLog(const DesktopLog&) = delete;
    DesktopLog& operator=(const DesktopLog&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    DesktopLog() = default;
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t sink_ = 0;
};

// Rotation rule alone (exposed for tests): a file larger than `limit` bytes becomes "<name>.old".
void rotateLog(const std::filesystem::path& file, std::uintmax_t limit);

// One running instance per user and X display. The owner listens on a local socket; a second
// start asks it to show its window and, when it answers within 8 s, ends quietly.
class InstanceGuard {
public:
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Starts answering activation requests; `onActivate` runs on the guard's own thread and must
    // only post work to the window thread.
    void watch(std::function<void()> onActivate);
    [[nodiscard]] bool lone() const { return lockFd_ < 0; }

private:
    friend Result<std::unique_ptr<InstanceGuard>> acquireInstance(const std::filesystem::path&,
                                                                  std::string_view,
                                                                  std::chrono::milliseconds);
    InstanceGuard() = default;
    void stopWatching();

    int lockFd_ = -1;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::filesystem::path socketPath_;
    std::unique_ptr<std::thread> watcher_;
};

// The "already running" outcome: the caller exits quietly with code 0.
const Error& errAlreadyRunning();
inline constexpr std::string_view kNotRespondingText =
    "雾梭已在运行但窗口没有响应。请在任务管理器中结束 Tavimor.exe 后重新打开。";

// `runtimeDir` holds the lock and socket ($XDG_RUNTIME_DIR, else the temporary folder); `display`
// is the X display the program shows on ("" when headless).
Result<std::unique_ptr<InstanceGuard>> acquireInstance(
    const std::filesystem::path& runtimeDir, std::string_view display,
    std::chrono::milliseconds answerWait = std::chrono::milliseconds(8000));
// Lock and socket names for a user and display: characters outside [A-Za-z0-9.-] become "_".
std::string instanceName(std::string_view user, std::string_view display);

// Makes sure the web engine's switches hold `sw` once: appended after one space to other text.
std::string withSwitch(std::string_view current, std::string_view sw);
void ensureWebEngineMediaArg();

// --help and --version: the text for standard output, answered before anything else starts (no
// display, log file or instance guard is touched). Empty when the program should start normally.
std::optional<std::string> commandLineAnswer(const std::vector<std::string>& args);

// True when an argument after the program name equals `flag` exactly (only the first counts).
bool hasFlag(const std::vector<std::string>& args, std::string_view flag);

// Raises the open-file soft limit to the hard limit (every connection the servers hold is a
// descriptor, and the usual soft limit of 1024 is soon spent). The soft limit in force afterwards.
std::uint64_t raiseOpenFileLimit();

}  // namespace corvantis::app
