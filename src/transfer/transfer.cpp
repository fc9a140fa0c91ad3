#include "transfer/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <fstream>
#include <optional>
#include <vector>

#include "base/codec.hpp"
#include "base/text.hpp"

namespace corvantis::transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 1 << 20;

Error sysError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // Closes now and reports the close's own failure (a delayed write error shows here).
    Status close() {
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0) return sysError("close");
        return {};
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

char32_t asciiUpper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool equalsUpper(const std::vector<char32_t>& s, std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (asciiUpper(s[i]) != static_cast<char32_t>(word[i])) return false;
    }
    return true;
}

// The stem before the first ".", trimmed, names a device of the other desktop's file system.
bool reservedStem(const std::vector<char32_t>& cps) {
    auto dot = std::find(cps.begin(), cps.end(), U'.');
    auto first = cps.begin();
    auto last = dot;
    while (first != last && isSpace(*first)) ++first;
    while (last != first && isSpace(*(last - 1))) --last;
    const std::vector<char32_t> stem(first, last);
    for (std::string_view word : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (equalsUpper(stem, word)) return true;
    }
    if (stem.size() == 4) {
        const std::vector<char32_t> head(stem.begin(), stem.begin() + 3);
        constexpr std::u32string_view kDigits = U"123456789\u00B9\u00B2\u00B3";
        if ((equalsUpper(head, "COM") || equalsUpper(head, "LPT")) && kDigits.find(stem[3]) != std::u32string_view::npos) {
            return true;
        }
    }
    return false;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(plusIsSpace && s[i] == '+' ? ' ' : s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexValue(s[i + 1]);
        const int lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::optional<std::uint64_t> ParseLength(std::optional<std::string_view> value) {
    if (!value || value->empty() || value->size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

namespace {

// XDG_DOWNLOAD_DIR="$HOME/Downloads" from user-dirs.dirs, with $HOME expanded.
std::optional<fs::path> userDirsDownload(const fs::path& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const fs::path file = (config != nullptr && *config == '/' ? fs::path(config) : home / ".config") / "user-dirs.dirs";
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
        if (!line.starts_with(kKey) || line.size() < kKey.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
        if (value.starts_with("$HOME")) return home / fs::path(value.substr(5)).relative_path();
        if (value.starts_with("/")) return fs::path(value);
    }
    return std::nullopt;
}

Result<int> openFolder(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sysError(std::string("open folder ") + name);
    return fd;
}

// Links the complete temporary file under the first free candidate name.
Result<std::string> publish(const Ctx& ctx, int folder, const std::string& temp, std::string_view name) {
    for (int attempt = 1; attempt <= kMaxPublishAttempts; ++attempt) {
        if (auto e = ctx->err()) return *e;
        std::string candidate = candidateName(name, attempt);
        if (::linkat(folder, temp.c_str(), folder, candidate.c_str(), 0) == 0) return candidate;
        if (errno != EEXIST) return sysError("publish");
    }
    return Error(std::string(kTooManySameNameText));
}

}  // namespace

const Error& errBodyShort() {
    static const Error e("file body ended before its declared size");
    return e;
}

bool validName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    auto cps = decodeUtf8(name);
    if (!cps) return false;
    if (isSpace(cps->front()) || isSpace(cps->back()) || cps->back() == U'.') return false;
    constexpr std::u32string_view kForbidden = U"<>:\"/\\|?*";
    for (char32_t c : *cps) {
        if (kForbidden.find(c) != std::u32string_view::npos || isControl(c) || isFormat(c)) return false;
    }
    return !reservedStem(*cps);
}

Result<std::string> ParseName(std::string_view headerValue) {
    auto decoded = PercentDecode(headerValue, false);
    if (!decoded || !validName(*decoded)) return Error(std::string(kInvalidNameText));
    return *decoded;
}

std::string EncodeName(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) != 0 && c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

Result<fs::path> Downloads() {
    const char* env = std::getenv("XDG_DOWNLOAD_DIR");
    if (env != nullptr && *env == '/') return fs::path(env);
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return Error("downloads folder: HOME is not set");
    if (auto dir = userDirsDownload(home)) return *dir;
    return fs::path(home) / "Downloads";
}

Result<fs::path> ClipboardCacheRoot() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') {
        return fs::path(cache) / kSubfolder;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return Error("cache folder: neither XDG_CACHE_HOME nor HOME is set");
    return fs::path(home) / ".cache" / kSubfolder;
}

Result<fs::path> MakeClipboardFolder(std::string_view kind) {
    auto root = ClipboardCacheRoot();
    if (!root) return root.error();
    const fs::path parent = *root / kind;
    // Missing levels are made owner-only; existing ones are left as they are.
    fs::path level;
    for (const auto& part : parent) {
        level /= part;
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
            return Error("create " + level.string() + ": " + std::strerror(errno));
        }
    }
    auto name = randomID();
    if (!name) return name.error();
    const fs::path dir = parent / *name;
    if (::mkdir(dir.c_str(), 0700) != 0) return Error("create " + dir.string() + ": " + std::strerror(errno));
    return dir;
}

void CleanupClipboardCache() {
    auto root = ClipboardCacheRoot();
    if (!root) return;
    std::error_code ec;
    fs::remove_all(*root / kClipboardPasteFolder, ec);
    fs::remove_all(*root / kClipboardPullFolder, ec);
}

Result<std::unique_ptr<FileWriter>> FileWriter::Create(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Error("create " + path.filename().string() + ": " + std::strerror(errno));
    return std::unique_ptr<FileWriter>(new FileWriter(fd));
}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::Write(std::string_view piece) {
    if (fd_ < 0) return Error("file already closed");
    while (!piece.empty()) {
        const auto w = ::write(fd_, piece.data(), piece.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Error(std::string("write: ") + std::strerror(errno));
        piece.remove_prefix(static_cast<std::size_t>(w));
        written_ += static_cast<std::uint64_t>(w);
    }
    return {};
}

Status FileWriter::Finish() {
    if (fd_ < 0) return Error("file already closed");
    const bool synced = ::fsync(fd_) == 0;
    const int syncErr = errno;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced) return Error(std::string("flush: ") + std::strerror(syncErr));
    if (!closed) return Error(std::string("close: ") + std::strerror(errno));
    return {};
}

std::string candidateName(std::string_view name, int attempt) {
    if (attempt <= 1) return std::string(name);
    auto dot = name.rfind('.');
    if (dot == 0) dot = std::string_view::npos;
    const std::string_view stem = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    return std::string(stem) + " (" + std::to_string(attempt) + ")" + std::string(ext);
}

Result<Received> Receive(const Ctx& ctx, const fs::path& base, std::string_view name, const BodyReader& body,
                         std::uint64_t size) {
    if (!validName(name) || size < 1 || size > kMaxFileSize) return Error(std::string(kInvalidNameOrSizeText));
    if (auto e = ctx->err()) return *e;

    // The base folder and its subfolder, each opened once; everything after is relative to them.
    std::error_code ec;
    if (!fs::exists(base, ec)) {
        fs::create_directories(base, ec);
        if (ec) return Error("create " + base.string() + ": " + ec.message());
        fs::permissions(base, fs::perms::owner_all, ec);
    }
    Fd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return sysError("open " + base.string());
    const std::string sub(kSubfolder);
    if (::mkdirat(root.get(), sub.c_str(), 0700) != 0 && errno != EEXIST) return sysError("create folder " + sub);
    auto opened = openFolder(root.get(), sub.c_str());
    if (!opened) return opened.error();
    Fd folder(*opened);

    auto id = randomID();
    if (!id) return id.error();
    const std::string temp = ".corvantis-" + *id + ".part";
    Fd file(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) return sysError("create temporary file");
    // The temporary name goes on every path; a published file keeps its own link.
    ScopeExit removeTemp([&] { ::unlinkat(folder.get(), temp.c_str(), 0); });

    std::optional<Error> failure;
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyChunk)));
    std::uint64_t left = size;
    while (left > 0) {
        if (auto e = ctx->err()) {
            failure = *e;
            break;
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        auto n = body(std::span<char>(buf.data(), want));
        if (!n) {
            failure = wrap("read file body: %w", n.error());
            break;
        }
        if (*n == 0) {
            failure = errBodyShort();
            break;
        }
        const std::size_t got = std::min(*n, want);
        for (std::size_t off = 0; off < got;) {
            const auto w = ::write(file.get(), buf.data() + off, got - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                failure = sysError("write file");
                break;
            }
            off += static_cast<std::size_t>(w);
        }
        if (failure) break;
        left -= got;
    }
    if (!failure) {
        if (auto e = ctx->err()) {
            failure = *e;
        } else if (::fsync(file.get()) != 0) {
            failure = sysError("flush file");
        }
    }
    if (auto st = file.close(); !st && !failure) failure = st.error();
    if (failure) return *failure;

    auto stored = publish(ctx, folder.get(), temp, name);
    if (!stored) return stored.error();
    return Received{*stored, size};
}

}  // namespace corvantis::transfer
