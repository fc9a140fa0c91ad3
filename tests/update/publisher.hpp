// The publisher's side for the update tests: an Ed25519 key that signs manifests, and the texts
// and digests a manifest is made of.
#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/codec.hpp"

namespace corvantis::update {

inline std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string sha256Hex(std::string_view data) {
    std::array<std::uint8_t, 32> out{};
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return hexEncode(out);
}

// The publisher's side: an Ed25519 key that signs manifests.
class Signer {
public:
    Signer() {
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(kctx);
        EVP_PKEY_keygen(kctx, &key_);
        EVP_PKEY_CTX_free(kctx);
    }
    ~Signer() { EVP_PKEY_free(key_); }
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    [[nodiscard]] std::string publicKey() const {
        std::array<std::uint8_t, 32> raw{};
        std::size_t n = raw.size();
        EVP_PKEY_get_raw_public_key(key_, raw.data(), &n);
        return base64Encode(raw, Base64::Standard, true);
    }
    [[nodiscard]] std::string sign(std::string_view message) const {
        std::array<std::uint8_t, 64> sig{};
        std::size_t n = sig.size();
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(md, sig.data(), &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(md);
        return base64Encode(sig, Base64::Standard, true);
    }
    // {"manifest":<manifest>,"signature":"<signature of exactly those bytes>"}
    [[nodiscard]] std::string envelope(std::string_view manifest) const {
        return R"({"manifest":)" + std::string(manifest) + R"(,"signature":")" + sign(manifest) + "\"}";
    }

private:
    EVP_PKEY* key_ = nullptr;
};

inline std::string manifestText(std::string_view version, std::string_view url, std::string_view sha, std::int64_t size,
                         std::string_view extra = "") {
    return R"({"version":")" + std::string(version) + R"(","url":")" + std::string(url) + R"(","sha256":")" +
           std::string(sha) + R"(","size":)" + std::to_string(size) + std::string(extra) + "}";
}

}  // namespace corvantis::update
