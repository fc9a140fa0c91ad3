#include "update/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/codec.hpp"

namespace corvantis::update::files {

namespace fs = std::filesystem;

Error errnoError(std::string_view what, int err) { return Error(std::string(what) + ": " + std::strerror(err)); }

Status Fd::close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return errnoError("close", errno);
    return {};
}

Status writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errnoError("write", errno);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> readUpTo(int fd, std::size_t limit) {
    std::string out(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(fd, out.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errnoError("read", errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

Status writeSynced(Fd& fd) {
    Status flushed;
    if (::fsync(fd.get()) != 0) flushed = errnoError("flush", errno);
    auto closed = fd.close();
    if (flushed && closed) return {};
    if (!flushed && !closed) return Error(flushed.error().text() + "\n" + closed.error().text());
    return flushed ? closed : flushed;
}

bool isRegularNoFollow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status makePrivateDirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto s = makePrivateDirs(dir.parent_path()); !s) return s;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir " + dir.string(), errno);
    return {};
}

Result<MdPtr> newSha256() {
    MdPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return ossl::opensslError("sha-256");
    return md;
}

bool digestIs(EVP_MD_CTX* md, const std::array<std::uint8_t, 32>& want) {
    std::array<std::uint8_t, 32> got{};
    unsigned n = 0;
    return EVP_DigestFinal_ex(md, got.data(), &n) == 1 && n == got.size() && bytesEqual(want, got);
}

}  // namespace corvantis::update::files
