#include "host/desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "diag/peers_file.hpp"

namespace corvantis::host {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kNoAddressText = "没有找到局域网 IPv4 地址。请连接 Wi-Fi 或网线后重试。";
constexpr std::string_view kNoFFmpegText =
    "无法准备 FFmpeg。请检查 GitHub 网络连接并重试，也可以先在本机安装 FFmpeg。";
constexpr std::string_view kDownloadingText =
    "首次运行正在下载 FFmpeg 精简视频组件（约 39 MiB），完成后自动开启远控。";
constexpr std::string_view kExtractingText = "下载完成，正在校验并解压 FFmpeg 视频组件…";
constexpr std::string_view kNoInputText =
    "无法初始化键鼠控制。请在已登录的桌面中启动应用，并检查系统权限。";
constexpr std::string_view kServerText = "无法开启局域网被控端。请检查网络连接和专用网络防火墙，再重试。";

bool executable(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::string DesktopStatus::json(bool wake) const {
    nlohmann::ordered_json j;
    j["available"] = available;
    j["state"] = state;
    auto opt = [&j](const char* key, const std::string& v) {
        if (!v.empty()) j[key] = v;
    };
    opt("invite", invite);
    opt("error", error);
    opt("detail", detail);
    if (runtimeProgress) {
        nlohmann::ordered_json p;
        p["phase"] = runtimeProgress->phase;
        p["received"] = runtimeProgress->received;
        p["total"] = runtimeProgress->total;
        j["runtimeProgress"] = std::move(p);
    }
    opt("address", address);
    j["name"] = name;
    j["devices"] = discovery::devicesJson(devices);
    opt("discoveryError", discoveryError);
    opt("micDevice", micDevice);
    opt("micProblem", micProblem);
    if (wake) j["wake"] = true;
    return j.dump();
}

Result<fs::path> findFFmpeg(const fs::path& exeDir, std::string_view searchPath) {
    if (!exeDir.empty()) {
        fs::path beside = exeDir / "runtime" / "ffmpeg";
        if (executable(beside)) return beside;
    }
    std::string dirs(searchPath);
    std::istringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        if (dir.empty()) continue;  // an empty entry would mean the working folder: not trusted
        fs::path p = fs::path(dir) / "ffmpeg";
        if (executable(p)) return p;
    }
    return Error("ffmpeg not found beside the program or on the search path");
}

std::shared_ptr<Desktop> Desktop::NewDesktop(const Ctx& ctx, DesktopEnv env, std::string name) {
    return std::make_shared<Desktop>(Private{}, Context::withCancel(ctx), std::move(env), std::move(name));
}

Desktop::Desktop(Private, Ctx ctx, DesktopEnv env, std::string name)
    : ctx_(std::move(ctx)), env_(std::move(env)), name_(std::move(name)) {
    status_ = fresh();
}

DesktopStatus Desktop::fresh() const {
    DesktopStatus s;
    s.state = "idle";
    s.name = name_;
    return s;
}

bool Desktop::live(const std::shared_ptr<Run>& run) const { return run && run_ == run && !run->ctx->done(); }

DesktopStatus Desktop::Start() {
    {
        std::lock_guard lk(mu_);
        if (!run_ && !ctx_->done()) {
            auto run = std::make_shared<Run>();
            run->ctx = Context::withCancel(ctx_);
            run->done = std::make_shared<WaitGroup>();
            run->done->add();
            run_ = run;
            status_ = fresh();
            status_.state = "starting";
            tasks_.start([this, run] { runTask(run); });
        }
    }
    notify();
    return Status();
}

DesktopStatus Desktop::Stop() {
    DesktopStatus out;
    {
        std::lock_guard lk(mu_);
        if (run_) {
            status_ = fresh();
            status_.state = "stopping";
            run_->stopped = true;
            run_->ctx->cancel();
        } else {
            status_.error.clear();
        }
        out = status_;
    }
    notify();
    return out;
}

void Desktop::setListener(std::function<void(const DesktopStatus&)> fn) {
    std::lock_guard lk(listenerMu_);
    listener_ = std::move(fn);
}

void Desktop::notify() {
    std::lock_guard lk(listenerMu_);
    if (listener_) listener_(Status());
}

DesktopStatus Desktop::Status() {
    DesktopStatus out;
    std::shared_ptr<discovery::Service> search;
    {
        std::lock_guard lk(mu_);
        out = status_;
        if (run_ && !run_->ctx->done()) search = run_->search;
    }
    if (search) out.devices = search->Devices();
    // The cable's state is asked outside the lock, at most every few seconds.
    bool stale = false;
    {
        std::lock_guard lk(mu_);
        stale = env_.micStatus && (!micChecked_ || std::chrono::steady_clock::now() - *micChecked_ > kMicStatusAge);
    }
    if (stale) {
        auto [device, problem] = env_.micStatus();
        std::lock_guard lk(mu_);
        micChecked_ = std::chrono::steady_clock::now();
        micDevice_ = std::move(device);
        micProblem_ = std::move(problem);
    }
    std::lock_guard lk(mu_);
    out.micDevice = micDevice_;
    out.micProblem = micProblem_;
    return out;
}

std::pair<DesktopStatus, corvantis::Status> Desktop::InstallVirtualMic(const Ctx& ctx) {
    {
        std::lock_guard lk(mu_);
        if (micInstalling_) {
            auto busy = std::pair<DesktopStatus, corvantis::Status>{{}, Error(std::string(kMicInstallingText))};
            busy.first = status_;
            busy.first.micDevice = micDevice_;
            busy.first.micProblem = micProblem_;
            return busy;
        }
        micInstalling_ = true;
    }
    corvantis::Status result = env_.installMic ? env_.installMic(ctx) : Error("本机不支持安装虚拟麦克风");
    {
        std::lock_guard lk(mu_);
        micInstalling_ = false;
        micChecked_.reset();  // the next status asks the sound system again
    }
    return {Status(), std::move(result)};
}

void Desktop::setPeerSource(std::function<std::vector<diag::PeerInfo>()> peers) {
    std::lock_guard lk(mu_);
    peers_ = std::move(peers);
}

std::vector<diag::PeerInfo> Desktop::currentPeers() const {
    std::function<std::vector<diag::PeerInfo>()> source;
    std::shared_ptr<discovery::Service> search;
    {
        std::lock_guard lk(mu_);
        source = peers_;
        if (run_) search = run_->search;
    }
    if (source) return source();
    std::vector<diag::PeerInfo> out;
    if (!search) return out;
    // One to one from discovery's devices, in its order.
    for (const auto& d : search->Devices()) {
        out.push_back(diag::PeerInfo{d.id, d.name, d.address, d.Fingerprint.empty() ? d.id : d.Fingerprint, d.mac});
    }
    return out;
}

bool Desktop::ShareFile(const http::HttpRequest& req, http::HttpResponse& res) {
    FileSharer share;
    {
        std::lock_guard lk(mu_);
        if (run_) share = run_->share;
    }
    if (!share) return false;
    share(req, res);
    return true;
}

void Desktop::SetUpdater(std::shared_ptr<update::DesktopUpdater> updater) {
    std::lock_guard lk(mu_);
    updater_ = std::move(updater);
}

std::shared_ptr<update::DesktopUpdater> Desktop::Updater() {
    std::lock_guard lk(mu_);
    return updater_;
}

void Desktop::NotifyUpdating(const std::string& version) {
    std::function<void(const std::string&)> notify;
    {
        std::lock_guard lk(mu_);
        if (run_) notify = run_->notifyUpdating;
    }
    if (notify) notify(version);
}

std::vector<PeerUpdateResult> Desktop::SyncPeerUpdates(const Ctx& ctx, const std::vector<std::string>& targets,
                                                       std::string_view method, bool install) {
    {
        std::lock_guard lk(mu_);
        if (!run_) return {};
    }
    return syncPeerUpdates(ctx, targets, method, install, currentPeers());
}

std::vector<diag::NodeReport> Desktop::CollectLogs(const Ctx& ctx, std::string_view target, std::string_view mode,
                                                   int limit) {
    std::function<std::optional<diag::NodeReport>(std::string_view, int)> reporter;
    DesktopStatus status;
    {
        std::lock_guard lk(mu_);
        if (run_) reporter = run_->report;
        status = status_;
    }
    std::optional<diag::NodeReport> own = reporter ? reporter(mode, limit) : std::nullopt;
    std::vector<diag::PeerInfo> peers;
    if (own) {
        peers = currentPeers();
    } else {
        // No running server: what the status knows, and no peer is asked.
        diag::NodeFacts facts;
        facts.device = name_;
        facts.address = status.address;
        facts.state = status.state;
        facts.micDevice = status.micDevice;
        facts.micProblem = status.micProblem;
        if (env_.display) facts.display = env_.display();
        own = diag::BuildNodeReport(facts, mode, limit);
    }
    return diag::CollectLogs(ctx, target, mode, limit, std::move(*own), peers);
}

void Desktop::Close() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lk(mu_);
        run = run_;
    }
    ctx_->cancel();
    if (run) run->done->wait();
    tasks_.wait();
}

Desktop::~Desktop() { Close(); }

void Desktop::runTask(const std::shared_ptr<Run>& run) {
    std::string message = runHost(run);
    {
        std::lock_guard lk(mu_);
        status_ = fresh();
        // A stopped or closed run ends without an error.
        if (!run->ctx->done()) status_.error = message;
        run_.reset();
        run->ctx->cancel();
    }
    notify();
    run->done->done();
}

std::string Desktop::runHost(const std::shared_ptr<Run>& run) {
    const Ctx& ctx = run->ctx;
    if (ctx->done()) return {};

    auto [iface, confident] = env_.preferred(ctx);
    (void)confident;
    if (iface.Addr == net::Ipv4{}) {
        log::info("选择局域网地址失败: {}", "no active private IPv4 address");
        return std::string(kNoAddressText);
    }
    net::Endpoint listen{iface.Addr, 0};
    log::info("局域网地址 {}（{}，{}）", listen.addressText(), iface.Name, iface.Link);
    if (ctx->done()) return {};

    auto ffmpeg = env_.findFFmpeg(ctx);
    if (!ffmpeg && env_.installFFmpeg && !ctx->done()) {
        log::info("本机没有 FFmpeg（{}），从发布服务器获取", ffmpeg.error().text());
        Desktop* self = this;
        ffmpeg = env_.installFFmpeg(ctx, [self, run](std::string_view phase, std::int64_t received, std::int64_t total) {
            {
                std::lock_guard lk(self->mu_);
                if (!self->live(run)) return;
                self->status_.runtimeProgress = RuntimeProgress{std::string(phase), received, total};
                self->status_.detail = std::string(phase == "extracting" ? kExtractingText : kDownloadingText);
            }
            self->notify();
        });
    }
    // A stop while FFmpeg was being fetched ends the run without an error.
    if (ctx->done()) return {};
    if (!ffmpeg) {
        log::info("查找 FFmpeg 失败: {}", ffmpeg.error().text());
        return std::string(kNoFFmpegText);
    }

    auto input = env_.openInput();
    if (!input) {
        log::info("初始化键鼠控制失败: {}", input.error().text());
        return std::string(kNoInputText);
    }
    if (ctx->done()) return {};

    ServeRequest req;
    req.listen = listen;
    req.ffmpeg = ffmpeg->string();
    req.deviceName = name_;
    req.input = *input;
    // Both run inside env_.serve below, so within this run's task, which the desktop outlives.
    Desktop* self = this;
    req.peers = [self] { return self->currentPeers(); };
    req.onReporter = [self, run](std::function<std::optional<diag::NodeReport>(std::string_view, int)> report) {
        std::lock_guard lk(self->mu_);
        if (self->live(run)) run->report = std::move(report);
    };
    req.onSharer = [self, run](FileSharer share) {
        std::lock_guard lk(self->mu_);
        if (self->live(run)) run->share = std::move(share);
    };
    req.onNotifier = [self, run](std::function<void(const std::string&)> notifyUpdating) {
        std::lock_guard lk(self->mu_);
        if (self->live(run)) run->notifyUpdating = std::move(notifyUpdating);
    };
    req.updater = [self] {
        std::lock_guard lk(self->mu_);
        return self->updater_;
    };
    // The peers file lives as long as the server: started once it is bound, ended before this
    // returns (the scope exit cancels it before the thread is joined).
    std::jthread peersFile;
    const Ctx peersCtx = Context::withCancel(ctx);
    ScopeExit endPeersFile([&] { peersCtx->cancel(); });
    req.onReady = [self, run, &peersFile, peersCtx](const pairing::Invite& invite) {
        const std::string fp = hexEncode(invite.fingerprint);
        diag::PeerInfo me{fp, self->name_, invite.address.text(), fp, ""};
        peersFile = std::jthread([self, peersCtx, me] {
            diag::SyncPeersSnapshot(peersCtx, self->env_.peersFile, [self] { return self->currentPeers(); }, me);
        });
        {
            std::lock_guard lk(self->mu_);
            if (!self->live(run)) return;
            self->status_ = self->fresh();
            self->status_.state = "waiting";
            self->status_.invite = invite.String();
            self->status_.address = invite.address.text();
        }
        self->notify();
        self->beginDiscovery(run, invite);
    };
    req.onSession = [self, run](bool active, const std::string& problem) {
        {
            std::lock_guard lk(self->mu_);
            if (!self->live(run)) return;
            self->status_.state = active ? "connected" : "waiting";
            self->status_.error = problem;
        }
        self->notify();
    };

    corvantis::Status served = env_.serve(ctx, std::move(req));
    endDiscovery(run);
    if (!served) {
        log::info("局域网被控端退出: {}", served.error().text());
        return std::string(kServerText);
    }
    return {};
}

}  // namespace corvantis::host
