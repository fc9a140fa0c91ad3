// The desktop updater: the program's one update controller. It checks shortly after start and then
// on a long interval, downloads and verifies a newer release at once, and installs it when the user
// asks (or by itself once an automatic install was asked for): tell the connected viewer, start the
// staged installer, quit. The page reads and drives it through `action`; peers through
// `TriggerRemoteUpdate` and `UpdateStatus`.
//
// Threads: every public call may come from any thread. Checks, downloads and restarts run as tasks
// of the updater; they take the mutex only to read or publish state, and hooks are called without
// it. close() (or the destructor) cancels and waits for all of them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "signaling/json.hpp"
#include "update/update.hpp"

namespace corvantis::update {

struct UpdateStatus {
    std::string state;  // unconfigured idle checking current available connecting downloading verifying ready installing error
    std::string currentVersion;
    std::string version;
    std::string notes;
    std::string message;
    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0;
    bool canReveal = false;
    bool autoInstall = false;
    bool operator==(const UpdateStatus&) const = default;
};
// Members in wire order; "version", "notes", "message" omitted when empty, the flags when false.
signaling::Json jsonEncode(const UpdateStatus& status);
Status jsonDecode(const signaling::Json& json, UpdateStatus& status);

// What the updater does to the world around it; each may be empty.
struct UpdaterHooks {
    std::function<void(const std::string& version)> notifyUpdating;  // tell the connected viewer
    std::function<void()> quitApp;                                   // on the window's thread
    std::function<Status()> openDownloads;                           // the download web page
};

struct UpdaterTiming {
    std::chrono::milliseconds firstCheck{1000};
    std::chrono::milliseconds interval{6 * 3600 * 1000};
    std::chrono::milliseconds userInstallDelay{150};
    std::chrono::milliseconds autoInstallDelay{250};
    std::chrono::milliseconds notifyPause{150};  // between telling the viewer and starting the installer
};

// The silent-install switches the release installer takes.
inline const std::vector<std::string> kInstallerArgs = {"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                        "/CLOSEAPPLICATIONS", "/RESTARTAPPLICATIONS", "/SP-"};

class DesktopUpdater {
public:
    struct Options {
        std::string currentVersion;
        std::optional<Client> client;  // none: "unconfigured"
        std::string desktopKey;
        UpdaterHooks hooks;
        UpdaterTiming timing;
        std::filesystem::path stagingRoot;  // empty: the user's cache folder
    };

    // Starts the schedule when there is a client.
    static std::shared_ptr<DesktopUpdater> start(const Ctx& parent, Options options);
    ~DesktopUpdater();
    DesktopUpdater(const DesktopUpdater&) = delete;
    DesktopUpdater& operator=(const DesktopUpdater&) = delete;

    struct Reply {
        UpdateStatus status;  // empty when the request was refused outright
        Status error;
    };
    // The page binding: "status", "check", "install", "auto-install", "reveal", "open-downloads".
    Reply action(std::string_view operation, std::string_view key);
    // A peer's trigger (install: install once downloaded).
    Reply TriggerRemoteUpdate(bool install);
    UpdateStatus status();

    // Cancels everything, waits for running tasks and deletes a stage that was not started.
    void close();

private:
    explicit DesktopUpdater(const Ctx& parent, Options options);
    using Later = std::vector<std::function<void()>>;

    void schedule();
    void checkLocked(Later& later);
    void startDownloadLocked(Later& later);
    void restartLocked(Later& later, std::chrono::milliseconds delay);
    void installLocked(Later& later, std::chrono::milliseconds delay);
    // One step on from the current state: check, download, or (with `installReady`) install.
    void advanceLocked(Later& later, bool installReady, std::chrono::milliseconds delay);
    void runCheck();
    void runDownload(Release release);
    void runRestart(std::chrono::milliseconds delay);
    UpdateStatus snapshotLocked() const;
    void runLater(Later& later);

    Ctx ctx_;
    Options opt_;
    TaskGroup tasks_;

    std::mutex mu_;
    UpdateStatus status_;
    std::optional<Release> release_;
    std::optional<Stage> stage_;
    bool autoInstall_ = false;
};

}  // namespace corvantis::update
