// The real pieces of a sharing run: the preferred LAN interface, FFmpeg beside the program or on
// the search path (else fetched from the distribution host), this desktop's input device, and the host API server with screen capture.
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "audio/audio.hpp"
#include "audio/cable.hpp"
#include "audio/mic.hpp"
#include "audio/routing.hpp"
#include "base/platform.hpp"
#include "capture/capture.hpp"
#include "capture/display.hpp"
#include "host/files.hpp"
#include "http/http_types.hpp"
#include "host/desktop.hpp"
#include "diag/peers_file.hpp"
#include "host/logs_route.hpp"
#include "host/server.hpp"
#include "host/update_route.hpp"
#include "input/controller.hpp"
#include "update/update.hpp"

namespace corvantis::host {

namespace {

std::filesystem::path executableDir() {
    auto exe = platform::executablePath();
    return exe ? exe->parent_path() : std::filesystem::path();
}

std::string displayLine() { return capture::Format(capture::DesktopDiagnostics()); }

// Asks this FFmpeg for its encoders and tries its hardware ones now, while nobody waits: both are
// kept for the process, and a viewer's first picture would otherwise wait for them (a few hundred
// ms for the listing, up to seconds per trial). A failure here caches nothing; the capture asks
// again and reports it.
void warmUpFFmpeg(const Ctx& ctx, const std::filesystem::path& ffmpeg) {
    (void)capture::machineGpuClass(ctx, ffmpeg.string());
}

}  // namespace

DesktopEnv defaultDesktopEnv() {
    DesktopEnv env;
    env.preferred = [](const Ctx& ctx) { return netinfo::Preferred(ctx); };
    env.findFFmpeg = [](const Ctx& ctx) -> Result<std::filesystem::path> {
        const char* path = std::getenv("PATH");
        auto found = findFFmpeg(executableDir(), path != nullptr ? path : "");
        if (found) warmUpFFmpeg(ctx, *found);
        return found;
    };
    env.installFFmpeg = [](const Ctx& ctx, const update::RuntimeProgressFn& progress) -> Result<std::filesystem::path> {
        // From the update's distribution host, under its key (a lab replaces both through the
        // environment).
        update::Transport transport;
        const auto settings = update::environmentSettings(diag::AppVersion(), transport);
        auto installed = update::InstallFFmpeg(ctx, settings, transport, progress);
        if (installed) warmUpFFmpeg(ctx, *installed);
        return installed;
    };
    env.openInput = []() -> Result<std::shared_ptr<input::Device>> {
        auto device = input::New();
        if (!device) return device.error();
        return std::shared_ptr<input::Device>(std::move(*device));
    };
    env.display = displayLine;
    env.micStatus = [] {
        auto st = audio::MicStatus();
        return std::pair{st.name, st.problem};
    };
    env.installMic = audio::InstallVirtualCable;
    env.peersFile = diag::PeersSnapshotPath();
    env.startDiscovery = [](const Ctx& ctx, const discovery::Own& own) {
        return discovery::start(ctx, discovery::kPort, own);
    };
    env.serve = [](const Ctx& ctx, ServeRequest req) -> corvantis::Status {
        Options options;
        options.Listen = req.listen;
        options.FFmpeg = req.ffmpeg;
        options.Encoder = req.encoder;
        options.deviceName = req.deviceName;
        options.onSession = req.onSession;
        options.version = diag::AppVersion();
        options.updater = req.updater;
        options.peers = req.peers;
        options.display = displayLine;
        options.audio = audio::StreamAudio;
        options.routeAudio = audio::PrepareSessionAudio;
        options.startMic = audio::StartMicSink;
        options.micStatus = audio::MicStatus;
        // Routing left by a run that ended without undoing it (a crash, a power loss) is repaired
        // beside the start, so a slow sound system never holds up sharing; a first session waits
        // for it through the routing's lock.
        TaskGroup repair;
        repair.start([] { audio::RestorePendingAudioRouting(); });
        OnReady ready = [onReady = req.onReady, onReporter = req.onReporter, onSharer = req.onSharer,
                         onNotifier = req.onNotifier](const std::shared_ptr<Host>& host, const pairing::Invite& invite) {
            if (onNotifier) {
                onNotifier([weak = std::weak_ptr<Host>(host)](const std::string& version) {
                    if (auto h = weak.lock()) notifyUpdating(*h, version);
                });
            }
            if (onSharer) {
                onSharer([weak = std::weak_ptr<Host>(host)](const http::HttpRequest& r, http::HttpResponse& res) {
                    if (auto h = weak.lock()) {
                        shareFile(h, r, res);
                    } else {
                        res = http::errorResponse(409, kShareNoSessionText);
                    }
                });
            }
            if (onReporter) {
                onReporter([weak = std::weak_ptr<Host>(host)](std::string_view mode,
                                                              int limit) -> std::optional<diag::NodeReport> {
                    auto h = weak.lock();
                    if (!h) return std::nullopt;
                    return nodeReport(*h, mode, limit);
                });
            }
            if (onReady) onReady(invite);
        };
        return serve(ctx, std::move(req.input), capture::Start, ready, options);
    };
    return env;
}

}  // namespace corvantis::host
