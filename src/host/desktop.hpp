// Desktop: this computer's sharing as one object. It owns the display name, starts and stops
// sharing runs (address, FFmpeg, input device, API server) and keeps the status record that the
// home screen shows.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "diag/report.hpp"
#include "discovery/discovery.hpp"
#include "host/update_peers.hpp"
#include "netinfo/netinfo.hpp"
#include "pairing/invite.hpp"
#include "update/runtime.hpp"

namespace corvantis::input {
class Device;
}
namespace corvantis::http {
struct HttpRequest;
struct HttpResponse;
}  // namespace corvantis::http

namespace corvantis::host {

// How far fetching FFmpeg has come: "downloading" (received of total archive bytes) or
// "extracting".
struct RuntimeProgress {
    std::string phase;
    std::int64_t received = 0;
    std::int64_t total = 0;
    friend bool operator==(const RuntimeProgress&, const RuntimeProgress&) = default;
};

struct DesktopStatus {
    bool available = true;
    std::string state = "idle";  // idle, starting, waiting, connected, stopping
    std::string invite;          // omitted when empty
    std::string error;
    std::string detail;  // while FFmpeg is being fetched
    std::optional<RuntimeProgress> runtimeProgress;
    std::string address;
    std::string name;
    std::vector<discovery::Device> devices;
    std::string discoveryError;
    std::string micDevice;
    std::string micProblem;

    // Members in order, empty ones left out; "devices" is always a list. `wake` adds the local
    // server's "wake": true.
    [[nodiscard]] std::string json(bool wake = false) const;
    friend bool operator==(const DesktopStatus&, const DesktopStatus&) = default;
};

// Offers the file in a streaming request's body to the connected viewer and answers the request.
using FileSharer = std::function<void(const http::HttpRequest&, http::HttpResponse&)>;

// What one sharing run hands to the API server.
struct ServeRequest {
    net::Endpoint listen;  // the chosen address, port 0
    std::string ffmpeg;
    std::string encoder = "auto";
    std::string deviceName;
    std::shared_ptr<input::Device> input;
    // After the server is bound and before the first request.
    std::function<void(const pairing::Invite&)> onReady;
    // A session connected (true, "") or ended (false, its problem text).
    std::function<void(bool active, const std::string& problem)> onSession;
    // Node reports: the devices nearby, and (once bound) the running server's own report, which
    // answers nothing when that server has gone.
    std::function<std::vector<diag::PeerInfo>()> peers;
    std::function<void(std::function<std::optional<diag::NodeReport>(std::string_view mode, int limit)>)> onReporter;
    // Once bound: the running server's file offer to its connected viewer.
    std::function<void(FileSharer)> onSharer;
    // This program's update controller, asked on each GET or POST /update.
    std::function<std::shared_ptr<update::DesktopUpdater>()> updater;
    // Once bound: tells the running server's viewer that this host is about to install and restart.
    std::function<void(std::function<void(const std::string& version)>)> onNotifier;
};

// The pieces a run uses, replaceable in tests.
struct DesktopEnv {
    std::function<std::pair<netinfo::Interface, bool>(const Ctx&)> preferred;
    std::function<Result<std::filesystem::path>(const Ctx&)> findFFmpeg;
    // Fetches and installs FFmpeg when findFFmpeg found none, reporting its progress; empty: none
    // is fetched.
    std::function<Result<std::filesystem::path>(const Ctx&, const update::RuntimeProgressFn&)> installFFmpeg;
    std::function<Result<std::shared_ptr<input::Device>>()> openInput;
    // Runs the API server until `ctx` ends (success) or it fails.
    std::function<Status(const Ctx&, ServeRequest)> serve;
    // The one-line display and desktop diagnostics for node reports; may be empty.
    std::function<std::string()> display;
    // Where the running host keeps its peers file; empty: no file.
    std::filesystem::path peersFile;
    // Starts LAN discovery for a bound server (UDP 48732); empty: no discovery.
    std::function<Result<std::shared_ptr<discovery::Service>>(const Ctx&, const discovery::Own&)> startDiscovery;
    // The pause before each of the 5 further attempts when discovery cannot start.
    std::chrono::milliseconds discoveryRetryWait{1500};
    // The virtual microphone's cable: its name and what keeps it from being used (both empty
    // without one), and setting it up (an error carries the text to show). Empty: no cable.
    std::function<std::pair<std::string, std::string>()> micStatus;
    std::function<corvantis::Status(const Ctx&)> installMic;
};

inline constexpr std::string_view kMicInstallingText = "虚拟麦克风驱动正在安装中，请稍候";
// How long a probe of the cable is reused by Status.
inline constexpr std::chrono::seconds kMicStatusAge{5};

// The real pieces: netinfo, FFmpeg beside the program or on the search path (else fetched from the
// distribution host), the X11 input device, the host API server.
DesktopEnv defaultDesktopEnv();

// FFmpeg lookup: runtime/ffmpeg beside the executable if executable, else the search path.
Result<std::filesystem::path> findFFmpeg(const std::filesystem::path& exeDir, std::string_view searchPath);

class Desktop : public std::enable_shared_from_this<Desktop> {
public:
    static std::shared_ptr<Desktop> NewDesktop(const Ctx& ctx, DesktopEnv env, std::string name);

    DesktopStatus Start();
    DesktopStatus Stop();
    DesktopStatus Status();
    // Ends the object and waits for the current run to finish. Start does nothing afterwards.
    // Never called from the listener (that runs on the run's own thread).
    void Close();
    ~Desktop();

    // Called with the new status after every change, outside the lock, on the thread that made
    // the change; keep it short. One listener (the headless mode prints invites from it).
    void setListener(std::function<void(const DesktopStatus&)> fn);

    [[nodiscard]] const std::string& name() const { return name_; }

    // Asks the discovered device `id` for access (POST /request, pinned to its fingerprint) and
    // returns the invite with its one-time grant, or the error text to show.
    Result<std::string> RequestConnection(const Ctx& ctx, std::string_view id);

    // The devices for node reports, the peers file and the LAN log bundle: by default those the
    // run's discovery sees; a source set here replaces them (tests).
    void setPeerSource(std::function<std::vector<diag::PeerInfo>()> peers);
    // This node's report and those of its peers for `target` (see diag::CollectLogs); without a
    // running server the own report comes from the status and no peer is asked.
    std::vector<diag::NodeReport> CollectLogs(const Ctx& ctx, std::string_view target, std::string_view mode,
                                              int limit);

    // Offers the request's file to the viewer connected to the running server (the page's
    // POST /api/host/files/share) and answers it; false, with nothing answered, when no server runs.
    bool ShareFile(const http::HttpRequest& req, http::HttpResponse& res);

    // Sets up the virtual microphone's cable (one at a time; a second call while one runs gets the
    // busy text at once) and returns the fresh status with the set-up's result.
    std::pair<DesktopStatus, corvantis::Status> InstallVirtualMic(const Ctx& ctx);

    // The program's update controller, which the host API's /update routes answer from (they
    // answer "unconfigured" until one is set).
    void SetUpdater(std::shared_ptr<update::DesktopUpdater> updater);
    // The controller set last, or none (before start-up sets it and after shutdown clears it).
    std::shared_ptr<update::DesktopUpdater> Updater();
    // Tells the connected viewer, if any, that this host is about to install `version` and restart.
    void NotifyUpdating(const std::string& version);
    // The update status (GET) or trigger (POST) of the discovered devices, only those in `targets`
    // when it is not empty; no running server: no rows.
    std::vector<PeerUpdateResult> SyncPeerUpdates(const Ctx& ctx, const std::vector<std::string>& targets,
                                                  std::string_view method, bool install);

    struct Private {};
    Desktop(Private, Ctx ctx, DesktopEnv env, std::string name);

private:
    struct Run {
        Ctx ctx;
        std::shared_ptr<WaitGroup> done;
        bool stopped = false;
        std::function<std::optional<diag::NodeReport>(std::string_view, int)> report;  // set once bound
        FileSharer share;                                                              // set once bound
        std::function<void(const std::string&)> notifyUpdating;                        // set once bound
        Ctx discoveryCtx;                            // ends discovery and its retries
        std::shared_ptr<discovery::Service> search;  // once discovery has started
        std::thread retry;                           // retries a failed discovery start
    };

    // Discovery for a bound server: started with the run, retried in the background, ended with it.
    void beginDiscovery(const std::shared_ptr<Run>& run, const pairing::Invite& invite);
    void endDiscovery(const std::shared_ptr<Run>& run);

    void runTask(const std::shared_ptr<Run>& run);
    std::string runHost(const std::shared_ptr<Run>& run);
    [[nodiscard]] DesktopStatus fresh() const;
    std::vector<diag::PeerInfo> currentPeers() const;
    bool live(const std::shared_ptr<Run>& run) const;  // needs mu_

    Ctx ctx_;
    DesktopEnv env_;
    const std::string name_;

    // Calls the listener with the current status; never with mu_ held.
    void notify();

    mutable std::mutex mu_;
    std::shared_ptr<Run> run_;
    DesktopStatus status_;
    std::function<std::vector<diag::PeerInfo>()> peers_;
    std::shared_ptr<update::DesktopUpdater> updater_;
    // The cable's cached state and when it was taken; an installation in progress.
    std::optional<std::chrono::steady_clock::time_point> micChecked_;
    std::string micDevice_, micProblem_;
    bool micInstalling_ = false;
    std::mutex listenerMu_;  // also orders notifications
    std::function<void(const DesktopStatus&)> listener_;
    // The runs' threads; declared last so that they are joined before anything they use goes.
    TaskGroup tasks_;
};

}  // namespace corvantis::host
