// Files of the update package: descriptors that close themselves, whole reads and writes, flushed
// closes, owner-only folders and SHA-256 digests. Internal to update.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "base/error.hpp"
#include "base/openssl.hpp"

namespace corvantis::update::files {

// "what: <the system's text for err>"
Error errnoError(std::string_view what, int err);

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // Closes now and tells whether that worked.
    Status close();

private:
    int fd_;
};

Status writeAll(int fd, std::string_view data);
// Reads up to `limit` bytes; fewer only at the end of the file.
Result<std::string> readUpTo(int fd, std::size_t limit);
// Flushes and closes; both failures are reported together.
Status writeSynced(Fd& fd);

// A regular file, examined without following a link.
bool isRegularNoFollow(const std::filesystem::path& p);
// Creates each missing folder down to `dir`, owner-only.
Status makePrivateDirs(const std::filesystem::path& dir);

using MdPtr = std::unique_ptr<EVP_MD_CTX, ossl::Free<EVP_MD_CTX_free>>;
Result<MdPtr> newSha256();
// Finishes `md` and compares with `want`.
bool digestIs(EVP_MD_CTX* md, const std::array<std::uint8_t, 32>& want);

}  // namespace corvantis::update::files
