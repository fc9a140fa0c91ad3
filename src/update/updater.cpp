#include "update/updater.hpp"

#include "base/codec.hpp"
#include "base/log.hpp"

namespace corvantis::update {

using signaling::Json;

Json jsonEncode(const UpdateStatus& s) {
    Json j = Json::object();
    j["state"] = s.state;
    j["currentVersion"] = s.currentVersion;
    if (!s.version.empty()) j["version"] = s.version;
    if (!s.notes.empty()) j["notes"] = s.notes;
    if (!s.message.empty()) j["message"] = s.message;
    j["receivedBytes"] = s.receivedBytes;
    j["totalBytes"] = s.totalBytes;
    if (s.canReveal) j["canReveal"] = true;
    if (s.autoInstall) j["autoInstall"] = true;
    return j;
}

namespace {
struct StatusWire {
    std::string state, currentVersion, version, notes, message;
    std::int64_t receivedBytes = 0, totalBytes = 0;
    bool canReveal = false, autoInstall = false;
};
[[maybe_unused]] constexpr auto jsonFields(const StatusWire*) {
    using signaling::field;
    return std::tuple{field("state", &StatusWire::state),
                      field("currentVersion", &StatusWire::currentVersion),
                      field("version", &StatusWire::version),
                      field("notes", &StatusWire::notes),
                      field("message", &StatusWire::message),
                      field("receivedBytes", &StatusWire::receivedBytes),
                      field("totalBytes", &StatusWire::totalBytes),
                      field("canReveal", &StatusWire::canReveal),
                      field("autoInstall", &StatusWire::autoInstall)};
}
}  // namespace

Status jsonDecode(const Json& json, UpdateStatus& status) {
    StatusWire w;
    if (auto s = signaling::fromJSON(json, w); !s) return s;
    status = {w.state, w.currentVersion, w.version, w.notes, w.message, w.receivedBytes, w.totalBytes, w.canReveal,
              w.autoInstall};
    return {};
}

std::shared_ptr<DesktopUpdater> DesktopUpdater::start(const Ctx& parent, Options options) {
    std::shared_ptr<DesktopUpdater> u(new DesktopUpdater(parent, std::move(options)));
    if (u->opt_.client) u->tasks_.start([raw = u.get()] { raw->schedule(); });
    return u;
}

DesktopUpdater::DesktopUpdater(const Ctx& parent, Options options)
    : ctx_(Context::withCancel(parent)), opt_(std::move(options)) {
    status_.state = "unconfigured";
    status_.currentVersion = opt_.currentVersion;
    if (opt_.client) {
        status_.state = "idle";
        status_.currentVersion = opt_.client->current().text();
    }
}

DesktopUpdater::~DesktopUpdater() { close(); }

void DesktopUpdater::close() {
    ctx_->cancel();
    std::optional<Stage> stage;
    {
        std::lock_guard lk(mu_);
        stage = std::exchange(stage_, std::nullopt);
    }
    tasks_.wait();
    if (stage) (void)stage->Close();
    // A download that finished while we waited has left its stage for us.
    std::lock_guard lk(mu_);
    if (stage_) (void)std::exchange(stage_, std::nullopt)->Close();
}

void DesktopUpdater::runLater(Later& later) {
    for (auto& fn : later) fn();
    later.clear();
}

UpdateStatus DesktopUpdater::snapshotLocked() const {
    UpdateStatus s = status_;
    s.autoInstall = autoInstall_;
    return s;
}

UpdateStatus DesktopUpdater::status() {
    std::lock_guard lk(mu_);
    return snapshotLocked();
}

void DesktopUpdater::schedule() {
    if (ctx_->waitFor(opt_.timing.firstCheck)) return;
    do {
        Later later;
        {
            std::lock_guard lk(mu_);
            checkLocked(later);
        }
        runLater(later);
    } while (!ctx_->waitFor(opt_.timing.interval));
}

void DesktopUpdater::checkLocked(Later& later) {
    const auto& st = status_.state;
    if (st != "idle" && st != "error" && st != "current" && st != "available") return;
    status_.state = "checking";
    status_.message.clear();
    later.push_back([this] { tasks_.start([this] { runCheck(); }); });
}

void DesktopUpdater::runCheck() {
    auto found = opt_.client->Check(ctx_);
    Later later;
    {
        std::lock_guard lk(mu_);
        if (ctx_->done()) return;
        if (!found) {
            autoInstall_ = false;
            status_.state = "error";
            status_.message = "暂时无法检查更新：" + found.error().text();
        } else if (*found) {
            release_ = **found;
            status_.version = release_->Version();
            status_.notes = release_->Notes();
            startDownloadLocked(later);
        } else {
            autoInstall_ = false;
            status_.state = "current";
            status_.version.clear();
            status_.notes.clear();
        }
    }
    runLater(later);
}

void DesktopUpdater::startDownloadLocked(Later& later) {
    if (!release_) return;
    status_.state = "connecting";
    status_.message.clear();
    status_.receivedBytes = 0;
    status_.totalBytes = release_->Size();
    later.push_back([this, release = *release_] { tasks_.start([this, release] { runDownload(release); }); });
}

void DesktopUpdater::runDownload(Release release) {
    auto progress = [this](DownloadPhase phase, std::int64_t received, std::int64_t total) {
        std::lock_guard lk(mu_);
        status_.state = std::string(phaseText(phase));
        status_.receivedBytes = received;
        status_.totalBytes = total;
    };
    auto staged = opt_.stagingRoot.empty() ? opt_.client->stage(ctx_, release, progress)
                                           : opt_.client->stageIn(opt_.stagingRoot, ctx_, release, progress);
    std::optional<Stage> old;
    Later later;
    {
        std::lock_guard lk(mu_);
        if (ctx_->done()) {
            if (staged) old = std::move(*staged);
        } else if (!staged) {
            autoInstall_ = false;
            status_.state = "available";
            const auto& e = staged.error();
            status_.message = e.is(errNoData())                ? "下载长时间没有收到数据，请检查网络后重试。"
                              : e.is(errDeadlineExceeded()) ? "下载超时，请检查网络后重试。"
                                                               : "更新下载失败：" + e.text();
        } else {
            old = std::exchange(stage_, std::move(*staged));
            status_.canReveal = true;
            if (autoInstall_) {
                log::info("[update] 新版 v{} 已下载校验完成，即将静默安装并自动重启", status_.version);
                installLocked(later, opt_.timing.autoInstallDelay);
            } else {
                status_.state = "ready";
            }
        }
    }
    if (old) (void)old->Close();
    runLater(later);
}

void DesktopUpdater::installLocked(Later& later, std::chrono::milliseconds delay) {
    status_.state = "installing";
    status_.message.clear();
    restartLocked(later, delay);
}

void DesktopUpdater::advanceLocked(Later& later, bool installReady, std::chrono::milliseconds delay) {
    const std::string st = status_.state;
    if (st == "idle" || st == "error" || st == "current") {
        checkLocked(later);
    } else if (st == "ready" && installReady) {
        installLocked(later, delay);
    } else if (st == "available") {
        startDownloadLocked(later);
    }
}

void DesktopUpdater::restartLocked(Later& later, std::chrono::milliseconds delay) {
    later.push_back([this, delay] { tasks_.start([this, delay] { runRestart(delay); }); });
}

void DesktopUpdater::runRestart(std::chrono::milliseconds delay) {
    if (ctx_->waitFor(delay)) return;
    std::string version;
    {
        std::lock_guard lk(mu_);
        version = status_.version;
    }
    if (opt_.hooks.notifyUpdating) {
        opt_.hooks.notifyUpdating(version);
        if (ctx_->waitFor(opt_.timing.notifyPause)) return;
    }
    std::optional<Stage> stage;
    {
        std::lock_guard lk(mu_);
        if (ctx_->done() || !stage_) return;
        stage = stage_;
    }
    // Hashing the installer again takes a while: not under the mutex.
    auto started = stage->startWithArgs(kInstallerArgs);
    bool quit = false;
    {
        std::lock_guard lk(mu_);
        if (!started) {
            autoInstall_ = false;
            status_.state = "ready";
            status_.canReveal = true;
            status_.message = started.error().text() + "。你也可以打开安装包目录手动双击安装。";
        } else {
            log::info("[update] 已启动 v{} 静默安装程序，雾梭即将退出并自动重启", version);
            // The installer runs from the stage: it is forgotten, not deleted.
            if (stage_ && stage_->dir() == stage->dir()) stage_.reset();
            quit = true;
        }
    }
    if (quit && opt_.hooks.quitApp) opt_.hooks.quitApp();
}

DesktopUpdater::Reply DesktopUpdater::action(std::string_view operation, std::string_view key) {
    if (!tokenEqual(opt_.desktopKey, key)) return {{}, Error("请在当前雾梭窗口检查更新")};
    Later later;
    Reply reply;
    std::optional<Stage> reveal;
    bool openDownloads = false;
    {
        std::lock_guard lk(mu_);
        if (ctx_->done()) return {{}, Error("雾梭正在关闭")};
        const std::string st = status_.state;
        if (operation == "status") {
        } else if (operation == "check") {
            checkLocked(later);
        } else if (operation == "install") {
            if (st == "ready") {
                installLocked(later, opt_.timing.userInstallDelay);
            } else if (st == "available") {
                startDownloadLocked(later);
            }
        } else if (operation == "auto-install") {
            if (opt_.client) {
                autoInstall_ = true;
                advanceLocked(later, true, opt_.timing.userInstallDelay);
            }
        } else if (operation == "reveal") {
            if (!stage_) reply.error = Error("尚未下载安装包");
            reveal = stage_;
        } else if (operation == "open-downloads") {
            openDownloads = true;
        } else {
            return {{}, Error("更新操作无效")};
        }
        reply.status = snapshotLocked();
    }
    runLater(later);
    if (reveal) reply.error = reveal->Reveal();
    if (openDownloads) {
        Status opened = opt_.hooks.openDownloads ? opt_.hooks.openDownloads() : Error("no download page");
        if (!opened) reply.error = wrap("无法打开下载页面：%w", opened.error());
    }
    return reply;
}

DesktopUpdater::Reply DesktopUpdater::TriggerRemoteUpdate(bool install) {
    Later later;
    Reply reply;
    {
        std::lock_guard lk(mu_);
        if (ctx_->done()) return {{}, Error("雾梭正在关闭")};
        if (opt_.client) {
            if (install) autoInstall_ = true;
            advanceLocked(later, install, opt_.timing.autoInstallDelay);
        }
        reply.status = snapshotLocked();
    }
    runLater(later);
    return reply;
}

}  // namespace corvantis::update
