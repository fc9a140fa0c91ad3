// Downloading into a private stage, verifying it again and starting the installer from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "base/openssl.hpp"
#include "base/text.hpp"
#include "update/files.hpp"
#include "update/platform.hpp"
#include "update/update.hpp"

namespace corvantis::update {

namespace fs = std::filesystem;

namespace {

using namespace files;

constexpr std::string_view kStagePrefix = ".tavimor-update-";
constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::size_t kHeadBytes = 64 * 1024;  // where the ELF and program headers must lie

Error lengthMismatch() { return Error("update executable length does not match the signed manifest"); }
Error digestMismatch() { return Error("update executable SHA-256 does not match the signed manifest"); }

// Fires `fire` once when `reset` has not been called for `limit`; stop() or the destructor ends it.
class IdleTimer {
public:
    IdleTimer(std::chrono::milliseconds limit, std::function<void()> fire)
        : limit_(limit), fire_(std::move(fire)), deadline_(Clock::now() + limit), thread_([this] { run(); }) {}
    ~IdleTimer() { stop(); }
    IdleTimer(const IdleTimer&) = delete;
    IdleTimer& operator=(const IdleTimer&) = delete;

    void reset() {
        std::lock_guard lk(mu_);
        deadline_ = Clock::now() + limit_;
    }
    void stop() {
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    using Clock = std::chrono::steady_clock;
    void run() {
        std::unique_lock lk(mu_);
        while (!stopped_) {
            if (Clock::now() >= deadline_) {
                lk.unlock();
                fire_();
                return;
            }
            cv_.wait_until(lk, deadline_);
        }
    }

    std::chrono::milliseconds limit_;
    std::function<void()> fire_;
    std::mutex mu_;
    std::condition_variable cv_;
    Clock::time_point deadline_;
    bool stopped_ = false;
    std::thread thread_;  // last: starts once the rest is ready
};

Status checkExecutableFile(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return errnoError("seek", errno);
    auto head = readUpTo(fd, kHeadBytes);
    if (!head) return head.error();
    return checkExecutable(asBytes(*head));
}

Result<fs::path> makeStageDir(const fs::path& root) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        auto random = randomBytes(8);
        if (!random) return random.error();
        std::uint64_t n = 0;
        for (auto b : *random) n = (n << 8) | b;
        fs::path dir = root / (std::string(kStagePrefix) + std::to_string(n % 10000000000ULL));
        if (::mkdir(dir.c_str(), 0700) == 0) return dir;
        if (errno != EEXIST) return errnoError("mkdir " + dir.string(), errno);
    }
    return Error("no free stage name");
}

}  // namespace

const Error& errNoData() {
    static const Error e("no data received from the update server");
    return e;
}

std::string safeInstallerName(std::string_view assetName) {
    std::string name = trimSpace(assetName);
    bool ok = !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:*?<>|\"") == std::string::npos &&
              name.size() > kInstallerSuffix.size();
    if (ok) {
        auto tail = name.substr(name.size() - kInstallerSuffix.size());
        std::transform(tail.begin(), tail.end(), tail.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        ok = tail == kInstallerSuffix;
    }
    return ok ? name : std::string(kDefaultInstallerName);
}

Result<fs::path> stagingRoot() {
    auto cache = sys::userCacheDir();
    if (!cache) return cache.error();
    return *cache / "Tavimor" / "Updates";
}

Status Client::download(const Ctx& ctx, const Release& given, int fd, const ProgressFn& progress) const {
    // The stored envelope is checked again: a release object proves nothing by itself.
    auto verified = verify(given.body());
    if (!verified) return verified.error();
    const Release& release = *verified;
    if (!(release.version_ > current_)) return Error("update executable is not a newer version");

    auto run = Context::withTimeout(ctx, limits_.download);
    ScopeExit end([&run] { run->cancel(); });
    std::mutex causeMu;
    std::optional<Error> idleCause;
    IdleTimer idle(limits_.idle, [&] {
        {
            std::lock_guard lk(causeMu);
            idleCause = errNoData();
        }
        run->cancel();
    });
    auto cause = [&]() -> std::optional<Error> {
        {
            std::lock_guard lk(causeMu);
            if (idleCause) return idleCause;
        }
        if (auto outer = ctx->err()) return outer;
        return run->err();
    };
    auto report = [&](DownloadPhase phase, std::int64_t received) {
        if (progress) progress(phase, std::min(received, release.size_), release.size_);
    };
    auto failed = [&](const Error& e) -> Status { return cause().value_or(e); };

    auto md = newSha256();
    if (!md) return md.error();
    const auto size = release.size_;
    std::int64_t received = 0;
    bool started = false;
    Error tooLong("update executable longer than the signed manifest");
    std::optional<Error> writeFailure;
    bool reading = false;
    auto s = get(
        run, release.url_,
        [&](std::string_view piece) -> Status {
            if (!started) {
                started = true;
                idle.reset();
                report(DownloadPhase::Downloading, 0);
            }
            // One byte past the signed size is enough to know it is wrong.
            piece = piece.substr(0, static_cast<std::size_t>(size + 1 - received));
            if (auto w = writeAll(fd, piece); !w) {
                writeFailure = wrap("write update executable: %w", w.error());
                return *writeFailure;
            }
            EVP_DigestUpdate(md->get(), piece.data(), piece.size());
            received += static_cast<std::int64_t>(piece.size());
            idle.reset();
            report(DownloadPhase::Downloading, received);
            return received > size ? Status(tooLong) : Status();
        },
        reading);
    if (!started && reading) report(DownloadPhase::Downloading, 0);
    if (!s) {
        if (!reading) return failed(s.error());
        if (s.error() == tooLong) return failed(lengthMismatch());
        if (writeFailure && s.error() == *writeFailure) return failed(s.error());
        return failed(wrap("read update executable: %w", s.error()));
    }
    if (received != size) return failed(lengthMismatch());
    idle.stop();
    report(DownloadPhase::Verifying, size);
    if (!digestIs(md->get(), release.sha256_)) return failed(digestMismatch());
    if (auto c = cause()) return *c;
    return {};
}

Result<Stage> Client::stage(const Ctx& ctx, const std::optional<Release>& release, const ProgressFn& progress) const {
    auto root = stagingRoot();
    if (!root) return wrap("无法定位本机更新缓存目录：%w", root.error());
    return stageIn(*root, ctx, release, progress);
}

Result<Stage> Client::stageIn(const fs::path& root, const Ctx& ctx, const std::optional<Release>& release,
                              const ProgressFn& progress) const {
    if (auto s = makePrivateDirs(root); !s) return wrap("无法创建更新缓存目录：%w", s.error());
    if (!release) return Error("没有可下载的签名更新");
    std::error_code ec;
    auto canonicalRoot = fs::canonical(root, ec);
    if (ec) return wrap("无法创建更新缓存目录：%w", Error(ec.message()));
    auto dir = makeStageDir(canonicalRoot);
    if (!dir) return wrap("无法创建更新暂存目录：%w", dir.error());

    Stage st(*dir, safeInstallerName(release->AssetName()), *this);
    ScopeExit removeOnFailure([&st] { (void)st.Close(); });

    // Owner-only and executable: it is run from here once verified again.
    Fd fd(::open(st.installerPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (fd.get() < 0) return errnoError("create update executable", errno);
    if (auto s = download(ctx, *release, fd.get(), progress); !s) return s.error();
    if (auto s = writeSynced(fd); !s) return wrap("save update executable: %w", s.error());

    Fd check(::open(st.installerPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (check.get() < 0) return errnoError("open update executable", errno);
    if (auto s = checkExecutableFile(check.get()); !s) return s.error();

    Fd manifest(::open((st.dir() / kManifestFile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (manifest.get() < 0) return errnoError("create update manifest", errno);
    if (auto s = writeAll(manifest.get(), release->body()); !s) return wrap("save update manifest: %w", s.error());
    if (auto s = writeSynced(manifest); !s) return wrap("save update manifest: %w", s.error());
    removeOnFailure.release();
    return st;
}

Result<Release> Stage::verify() const {
    std::error_code ec;
    auto resolved = fs::canonical(dir_, ec);
    if (ec || resolved != dir_.lexically_normal()) return Error("更新暂存目录不可访问");
    auto manifestPath = dir_ / kManifestFile;
    if (!isRegularNoFollow(installerPath()) || !isRegularNoFollow(manifestPath)) return Error("更新路径不是普通文件");
    Fd fd(::open(manifestPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return errnoError("open update manifest", errno);
    auto body = readUpTo(fd.get(), kManifestLimit + 1);
    if (!body) return wrap("read update manifest: %w", body.error());
    return client_.verify(*body);
}

Status Stage::startWithArgs(const std::vector<std::string>& args) const {
    auto release = verify();
    if (!release) return release.error();
    if (!(release->version() > client_.current())) return Error("无法安装相同或更早版本的雾梭");

    // What is checked is what runs: the program is started from this very descriptor, so a file
    // swapped in after the check is never the one executed.
    Fd fd(::open(installerPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 && errno == ELOOP) return Error("更新程序路径不是普通文件");
    if (fd.get() < 0) return errnoError("open update executable", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error("更新程序路径不是普通文件");

    auto md = newSha256();
    if (!md) return md.error();
    std::int64_t total = 0;
    for (;;) {
        auto piece = readUpTo(fd.get(), kHeadBytes);
        if (!piece) return wrap("read update executable: %w", piece.error());
        if (piece->empty()) break;
        total += static_cast<std::int64_t>(piece->size());
        if (total > release->Size()) return lengthMismatch();
        EVP_DigestUpdate(md->get(), piece->data(), piece->size());
    }
    if (total != release->Size()) return lengthMismatch();
    if (!digestIs(md->get(), release->sha256())) return digestMismatch();
    if (auto s = checkExecutableFile(fd.get()); !s) return s;

    if (auto s = sys::launchDetached({fd.get(), {}, args, dir_}); !s) return wrap("无法启动安装程序：%w", s.error());
    return {};
}

Status Stage::Reveal() const {
    if (!isRegularNoFollow(installerPath())) return Error("未找到已下载的安装包，请重新下载");
    return sys::launchDetached({std::nullopt, "xdg-open", {dir_.string()}, dir_});
}

Status openDownloadPage(const std::string& url) {
    // Only a web address reaches the opener: anything else could name a local file or program.
    if (!url.starts_with("https://")) return Error("not an https address");
    return sys::launchDetached({std::nullopt, "xdg-open", {url}, {}});
}

Status Stage::Close() const {
    std::string errors;
    for (const auto& p : {installerPath(), dir_ / kManifestFile}) {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
            errors += (errors.empty() ? "" : "\n") + errnoError("remove " + p.string(), errno).text();
        }
    }
    if (::rmdir(dir_.c_str()) != 0 && errno != ENOENT) {
        errors += (errors.empty() ? "" : "\n") + errnoError("remove " + dir_.string(), errno).text();
    }
    if (!errors.empty()) return Error(errors);
    return {};
}

void cleanupStagesIn(const fs::path& root) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(kStagePrefix)) continue;
        std::error_code typeEc;
        if (!it->is_directory(typeEc) || it->is_symlink(typeEc)) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

void CleanupOldStages() {
    if (auto root = stagingRoot()) cleanupStagesIn(*root);
}

}  // namespace corvantis::update
