// Fetching, checking and installing the FFmpeg runtime.
#include "update/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "update/envelope.hpp"
#include "update/files.hpp"
#include "update/https.hpp"
#include "update/platform.hpp"

namespace corvantis::update {

namespace fs = std::filesystem;

namespace {

using namespace files;

constexpr std::string_view kExecutable = "ffmpeg";
constexpr std::string_view kStoredManifest = "ffmpeg.json";
constexpr std::string_view kArchivePattern = ".ffmpeg-archive-XXXXXX.zip";
constexpr std::string_view kStagePattern = ".ffmpeg-stage-XXXXXX";
constexpr std::string_view kManifestPattern = ".ffmpeg-manifest-XXXXXX";
constexpr std::int64_t kExecutableLimit = 512LL * 1024 * 1024;
constexpr std::int64_t kArchiveLimit = 1024LL * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

struct SourceRecord {
    std::string url;
    std::int64_t size = 0;
    std::string digest;
};
[[maybe_unused]] constexpr auto jsonFields(const SourceRecord*) {
    return std::tuple{signaling::field("url", &SourceRecord::url), signaling::field("size", &SourceRecord::size),
                      signaling::field("digest", &SourceRecord::digest)};
}

struct ManifestRecord {
    std::string version;
    std::string path;
    std::int64_t size = 0;
    std::string digest;
    std::vector<SourceRecord> sources;
};
[[maybe_unused]] constexpr auto jsonFields(const ManifestRecord*) {
    return std::tuple{signaling::field("version", &ManifestRecord::version),
                      signaling::field("path", &ManifestRecord::path), signaling::field("size", &ManifestRecord::size),
                      signaling::field("digest", &ManifestRecord::digest),
                      signaling::field("sources", &ManifestRecord::sources)};
}

using Digest = std::array<std::uint8_t, 32>;

struct Source {
    Url url;
    std::int64_t size = 0;
    Digest digest{};
};

// A runtime release as a verified manifest describes it.
struct Release {
    std::string version;
    std::string path;  // of the executable inside the archive
    std::int64_t size = 0;
    Digest digest{};
    std::vector<Source> sources;  // primary first
    std::string body;             // the envelope, byte for byte
};

// Where the runtime manifest and archives live, from the update manifest's location.
struct Locations {
    Url manifest;
    std::string prefix;  // "<...>/runtime/"
};

Result<Locations> locate(const Settings& settings) {
    auto m = parseHTTPS(settings.manifestURL);
    if (!m) return Error("invalid HTTPS update manifest location");
    const auto dirEnd = m->path.rfind('/');
    const auto dir = std::string_view(m->path).substr(0, dirEnd);
    const auto parentEnd = dir.rfind('/');
    if (dirEnd == 0 || dir.substr(parentEnd + 1) != "updates") return Error("invalid HTTPS update manifest location");
    Locations out;
    out.prefix = std::string(dir.substr(0, parentEnd)) + "/runtime/";
    out.manifest = *m;
    out.manifest.path = out.prefix + m->path.substr(dirEnd + 1);
    return out;
}

// Exactly 64 lower-case hexadecimal digits.
std::optional<Digest> parseDigest(std::string_view text) {
    if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    auto bytes = hexDecode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Digest d{};
    std::copy(bytes->begin(), bytes->end(), d.begin());
    return d;
}

// The version names a folder: letters, digits, ".", "_" and "-", starting with a letter or digit.
bool folderSafe(std::string_view v) {
    constexpr std::string_view kAllowed = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ._-";
    return !v.empty() && v.size() <= 32 && v.find_first_not_of(kAllowed) == std::string_view::npos &&
           kAllowed.substr(0, 62).find(v.front()) != std::string_view::npos;
}

Result<Release> verifyManifest(std::string_view body, const Digest& key, const Locations& where) {
    if (body.size() > kManifestLimit) return Error("FFmpeg runtime manifest exceeded the size limit");
    auto signed_ = openEnvelope(body, key,
                                {"decode FFmpeg runtime envelope: %w", "invalid FFmpeg runtime manifest signature"});
    if (!signed_) return signed_.error();
    // Nothing below is looked at before the signature has checked out.
    ManifestRecord m;
    if (auto s = decodeStrict(*signed_, m); !s) return wrap("decode signed FFmpeg runtime manifest: %w", s.error());
    auto invalid = [](std::string_view what) {
        return Error("invalid signed FFmpeg runtime manifest: " + std::string(what));
    };
    Release r;
    if (!folderSafe(m.version)) return invalid("version");
    r.version = m.version;
    if (m.path.empty() || m.path.size() > 4096) return invalid("path");
    r.path = m.path;
    if (m.size < 1 || m.size > kExecutableLimit) return invalid("executable size");
    r.size = m.size;
    auto digest = parseDigest(m.digest);
    if (!digest) return invalid("executable digest");
    r.digest = *digest;
    if (m.sources.empty() || m.sources.size() > 2) return invalid("sources");
    for (std::size_t i = 0; i < m.sources.size(); ++i) {
        const auto& s = m.sources[i];
        auto url = parseHTTPS(s.url);
        if (!url || !url->path.ends_with(".zip")) return invalid("source location");
        // The primary archive lives on the distribution host beside the manifest.
        if (i == 0 && (!sameServer(*url, where.manifest) || !url->path.starts_with(where.prefix))) {
            return invalid("source location");
        }
        if (s.size < 1 || s.size > kArchiveLimit) return invalid("source size");
        auto d = parseDigest(s.digest);
        if (!d) return invalid("source digest");
        // A fallback that names the primary again adds nothing.
        if (i == 1 && url->text() == r.sources[0].url.text()) continue;
        r.sources.push_back(Source{std::move(*url), s.size, *d});
    }
    r.body = std::string(body);
    return r;
}

// A file made from `pattern` (its XXXXXX replaced) in `dir` with `mode`, removed again unless kept.
class TempFile {
public:
    static Result<TempFile> create(const fs::path& dir, std::string_view pattern, mode_t mode) {
        std::string path = (dir / pattern).string();
        const int suffix = static_cast<int>(pattern.size() - pattern.rfind("XXXXXX") - 6);
        int fd = ::mkstemps(path.data(), suffix);
        if (fd < 0) return errnoError("create " + path, errno);
        TempFile t(fd, path);
        if (::fchmod(fd, mode) != 0) return errnoError("chmod " + path, errno);
        return t;
    }
    TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::exchange(o.path_, {})) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const fs::path& path() const { return path_; }
    // Flushes and closes; the file stays until destruction or `keepAs`.
    Status finish() {
        Fd fd(std::exchange(fd_, -1));
        return writeSynced(fd);
    }
    // Renames the finished file to `target`; from then on it is no longer removed.
    Status keepAs(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) return errnoError("rename to " + target.string(), errno);
        path_.clear();
        return {};
    }

private:
    TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    fs::path path_;
};

// Copies pieces into `fd` (none: -1) and a SHA-256 digest, taking at most size + 1 bytes, and
// succeeds only if exactly `size` bytes with `digest` came.
class VerifiedCopy {
public:
    VerifiedCopy(int fd, std::int64_t size, const Digest& digest) : fd_(fd), size_(size), digest_(digest) {}

    // One piece; an error ends the copy.
    Status add(std::string_view piece) {
        if (!md_) {
            auto md = newSha256();
            if (!md) return md.error();
            md_ = std::move(*md);
        }
        piece = piece.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(0, size_ + 1 - copied_)));
        if (fd_ >= 0) {
            if (auto s = writeAll(fd_, piece); !s) return s;
        }
        EVP_DigestUpdate(md_.get(), piece.data(), piece.size());
        copied_ += static_cast<std::int64_t>(piece.size());
        if (copied_ > size_) return mismatch();
        return {};
    }
    [[nodiscard]] std::int64_t copied() const { return copied_; }
    // After the last piece.
    Status check() {
        if (!md_) {
            if (auto s = add({}); !s) return s;
        }
        if (copied_ != size_ || !digestIs(md_.get(), digest_)) return mismatch();
        return {};
    }
    static const Error& mismatch() {
        static const Error e("size or SHA-256 verification failed");
        return e;
    }

private:
    int fd_;
    std::int64_t size_;
    Digest digest_;
    std::int64_t copied_ = 0;
    MdPtr md_;
};

// The file at `path` is a regular file (not a link), executable by its owner, of exactly the
// executable's size and digest.
bool matchesRuntime(const fs::path& path, const Release& r) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0 ||
        st.st_size != r.size) {
        return false;
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return false;
    VerifiedCopy copy(-1, r.size, r.digest);
    std::vector<char> buf(kChunk);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!copy.add(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return false;
    }
    return copy.check().ok();
}

class Installer {
public:
    Installer(Ctx ctx, Digest key, Locations where, Transport transport, fs::path root, RuntimeProgressFn progress,
              std::chrono::milliseconds retryPause)
        : ctx_(std::move(ctx)),
          key_(key),
          where_(std::move(where)),
          transport_(std::move(transport)),
          root_(std::move(root)),
          progress_(std::move(progress)),
          retryPause_(retryPause) {}

    Result<fs::path> run() {
        if (auto kept = installed()) return *kept;
        if (ctx_->done()) return *ctx_->err();
        auto release = fetchManifest();
        if (!release) return release.error();
        const fs::path exe = executablePath(*release);
        if (!matchesRuntime(exe, *release)) {
            if (auto s = install(*release, exe); !s) return s.error();
        }
        if (auto s = storeManifest(*release); !s) return wrap("save FFmpeg runtime manifest: %w", s.error());
        return exe;
    }

private:
    [[nodiscard]] fs::path executablePath(const Release& r) const { return root_ / ("ffmpeg-" + r.version) / kExecutable; }

    void report(std::string_view phase, std::int64_t received, std::int64_t total) const {
        if (progress_) progress_(phase, std::min(received, total), total);
    }

    // The copy a verified manifest kept from an earlier install describes, if it is still intact.
    std::optional<fs::path> installed() const {
        const fs::path stored = root_ / kStoredManifest;
        if (!isRegularNoFollow(stored)) return std::nullopt;
        Fd fd(::open(stored.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return std::nullopt;
        auto body = readUpTo(fd.get(), kManifestLimit + 1);
        if (!body) return std::nullopt;
        auto release = verifyManifest(*body, key_, where_);
        if (!release) return std::nullopt;
        fs::path exe = executablePath(*release);
        if (!matchesRuntime(exe, *release)) return std::nullopt;
        return exe;
    }

    Result<Release> fetchManifest() const {
        std::string body;
        std::optional<Error> statusError;
        auto s = httpsGet(ctx_, transport_, where_.manifest,
                          GetHandlers{[&](int status) -> Status {
                                          if (status == 200) return {};
                                          statusError = Error(fmt::format("FFmpeg runtime manifest returned HTTP {}", status));
                                          return *statusError;
                                      },
                                      [&](std::string_view piece) -> Status {
                                          body.append(piece.substr(0, kManifestLimit + 1 - body.size()));
                                          if (body.size() > kManifestLimit) {
                                              return Error("FFmpeg runtime manifest exceeded the size limit");
                                          }
                                          return {};
                                      }});
        if (!s) {
            if (ctx_->done()) return *ctx_->err();
            if (statusError && s.error() == *statusError) return s.error();
            return wrap("download FFmpeg runtime: %w", s.error());
        }
        return verifyManifest(body, key_, where_);
    }

    // Downloads `source` into a private archive file, checked by size and digest on the way.
    Result<TempFile> download(const fs::path& dir, const Source& source) const {
        auto file = TempFile::create(dir, kArchivePattern, 0600);
        if (!file) return wrap("verify FFmpeg archive: %w", file.error());
        VerifiedCopy copy(file->fd(), source.size, source.digest);
        std::optional<Error> own;
        auto keep = [&own](Error e) -> Status {
            own = e;
            return e;
        };
        auto s = httpsGet(ctx_, transport_, source.url,
                          GetHandlers{[&](int status) -> Status {
                                          if (status == 200) return {};
                                          return keep(Error(fmt::format("FFmpeg release download returned HTTP {}", status)));
                                      },
                                      [&](std::string_view piece) -> Status {
                                          if (auto w = copy.add(piece); !w) {
                                              return keep(wrap("verify FFmpeg archive: %w", w.error()));
                                          }
                                          report("downloading", copy.copied(), source.size);
                                          return {};
                                      },
                                      [&](std::uint64_t length) -> Status {
                                          if (length == static_cast<std::uint64_t>(source.size)) return {};
                                          return keep(Error("unexpected FFmpeg archive size"));
                                      }});
        if (ctx_->done()) return *ctx_->err();
        if (!s) {
            if (own && s.error() == *own) return s.error();
            return wrap("download FFmpeg runtime: %w", s.error());
        }
        if (auto c = copy.check(); !c) return wrap("verify FFmpeg archive: %w", c.error());
        return std::move(*file);
    }

    Status install(const Release& release, const fs::path& exe) {
        const fs::path dir = exe.parent_path();
        if (auto s = makePrivateDirs(dir); !s) return s;

        std::optional<TempFile> archive;
        std::optional<Error> failure;
        const Source* used = nullptr;
        auto attempt = [&](const Source& source) {
            report("downloading", 0, source.size);
            auto got = download(dir, source);
            if (got) {
                archive.emplace(std::move(*got));
                used = &source;
            } else {
                failure = got.error();
            }
        };
        for (const auto& source : release.sources) {
            attempt(source);
            if (archive || ctx_->done()) break;
        }
        if (!archive && !ctx_->done()) {
            if (ctx_->waitFor(retryPause_)) return *ctx_->err();
            attempt(release.sources.back());
        }
        if (ctx_->done()) return *ctx_->err();
        if (!archive) return *failure;

        report("extracting", used->size, used->size);
        return extract(*archive, release, exe);
    }

    // Unpacks the executable's one entry into a stage file, checks it and renames it into place.
    Status extract(const TempFile& archive, const Release& release, const fs::path& exe) const {
        int zipError = 0;
        std::unique_ptr<zip_t, void (*)(zip_t*)> za(zip_open(archive.path().c_str(), ZIP_RDONLY, &zipError),
                                                    [](zip_t* z) { zip_discard(z); });
        if (!za) {
            zip_error_t e;
            zip_error_init_with_code(&e, zipError);
            Error cause(zip_error_strerror(&e));
            zip_error_fini(&e);
            return wrap("open FFmpeg release archive: %w", cause);
        }
        const Error invalid("invalid FFmpeg executable in the release archive");
        std::optional<zip_uint64_t> index;
        const zip_int64_t entries = zip_get_num_entries(za.get(), 0);
        for (zip_int64_t i = 0; i < entries; ++i) {
            const auto at = static_cast<zip_uint64_t>(i);
            const char* name = zip_get_name(za.get(), at, ZIP_FL_ENC_RAW);
            if (name == nullptr || release.path != name) continue;
            if (index) return invalid;
            index = at;
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            if (zip_file_get_external_attributes(za.get(), at, 0, &opsys, &attributes) == 0 &&
                opsys == ZIP_OPSYS_UNIX) {
                const auto mode = static_cast<mode_t>(attributes >> 16);
                if (mode != 0 && !S_ISREG(mode)) return invalid;
            }
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(za.get(), at, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
                st.size != static_cast<zip_uint64_t>(release.size)) {
                return invalid;
            }
        }
        if (!index) return Error("FFmpeg executable is absent from the release archive");

        auto stage = TempFile::create(exe.parent_path(), kStagePattern, 0700);
        if (!stage) return wrap("verify FFmpeg executable: %w", stage.error());
        std::unique_ptr<zip_file_t, void (*)(zip_file_t*)> entry(zip_fopen_index(za.get(), *index, 0),
                                                                 [](zip_file_t* f) { zip_fclose(f); });
        if (!entry) return wrap("verify FFmpeg executable: %w", Error(zip_strerror(za.get())));
        VerifiedCopy copy(stage->fd(), release.size, release.digest);
        std::vector<char> buf(kChunk);
        for (;;) {
            if (ctx_->done()) return *ctx_->err();
            const zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
            if (n < 0) return wrap("verify FFmpeg executable: %w", Error(zip_file_strerror(entry.get())));
            if (n == 0) break;
            if (auto s = copy.add(std::string_view(buf.data(), static_cast<std::size_t>(n))); !s) {
                return wrap("verify FFmpeg executable: %w", s.error());
            }
        }
        if (auto s = copy.check(); !s) return wrap("verify FFmpeg executable: %w", s.error());
        if (auto s = stage->finish(); !s) return wrap("verify FFmpeg executable: %w", s.error());
        if (ctx_->done()) return *ctx_->err();
        if (auto s = stage->keepAs(exe); !s) {
            // Another instance may have put the same executable there meanwhile.
            if (matchesRuntime(exe, release)) return {};
            return s;
        }
        return {};
    }

    // Keeps the envelope beside the install, so that a later start checks the copy without asking.
    Status storeManifest(const Release& release) const {
        auto file = TempFile::create(root_, kManifestPattern, 0600);
        if (!file) return file.error();
        if (auto s = writeAll(file->fd(), release.body); !s) return s;
        if (auto s = file->finish(); !s) return s;
        return file->keepAs(root_ / kStoredManifest);
    }

    Ctx ctx_;
    Digest key_;
    Locations where_;
    Transport transport_;
    fs::path root_;
    RuntimeProgressFn progress_;
    std::chrono::milliseconds retryPause_;
};

}  // namespace

Result<fs::path> runtimeRoot() {
    auto data = sys::userDataDir();
    if (!data) return data.error();
    return *data / "Tavimor" / "runtime";
}

Result<fs::path> InstallFFmpeg(const Ctx& ctx, const Settings& settings, const Transport& transport,
                               const RuntimeProgressFn& progress, const RuntimeOptions& options) {
    fs::path root = options.root;
    if (root.empty()) {
        auto found = runtimeRoot();
        if (!found) return found.error();
        root = *found;
    }
    auto where = locate(settings);
    if (!where) return where.error();
    auto key = base64Decode(settings.publicKey, Base64::Standard, true);
    if (!key || key->size() != 32) return Error("missing or invalid Ed25519 update verification key");
    Digest k{};
    std::copy(key->begin(), key->end(), k.begin());
    if (auto s = makePrivateDirs(root); !s) return s.error();

    auto limited = Context::withTimeout(ctx, options.limit);
    ScopeExit end([&limited] { limited->cancel(); });
    Installer installer(limited, k, std::move(*where), transport, root, progress, options.retryPause);
    return installer.run();
}

}  // namespace corvantis::update
