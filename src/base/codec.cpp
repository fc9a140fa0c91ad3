#include "base/codec.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <string>

namespace corvantis {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kB64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::array<int, 256> reverse(std::string_view alphabet) {
    std::array<int, 256> r{};
    r.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) r[static_cast<unsigned char>(alphabet[i])] = int(i);
    return r;
}

}  // namespace

std::string hexEncode(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string base64Encode(std::span<const std::uint8_t> data, Base64 alphabet, bool pad) {
    auto a = alphabet == Base64::Standard ? kB64Std : kB64Url;
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out.push_back(a[v >> 18 & 63]);
        out.push_back(a[v >> 12 & 63]);
        out.push_back(a[v >> 6 & 63]);
        out.push_back(a[v & 63]);
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        std::uint32_t v = data[i] << 16;
        out.push_back(a[v >> 18 & 63]);
        out.push_back(a[v >> 12 & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
        out.push_back(a[v >> 18 & 63]);
        out.push_back(a[v >> 12 & 63]);
        out.push_back(a[v >> 6 & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text, Base64 alphabet, bool pad) {
    static const auto rStd = reverse(kB64Std);
    static const auto rUrl = reverse(kB64Url);
    const auto& r = alphabet == Base64::Standard ? rStd : rUrl;
    if (pad) {
        if (text.size() % 4 != 0) return std::nullopt;
        std::size_t eq = 0;
        while (eq < 2 && eq < text.size() && text[text.size() - 1 - eq] == '=') ++eq;
        text.remove_suffix(eq);
        // A full quantum never carries padding; a partial one must be padded to four.
        if (eq == 0 && text.size() % 4 != 0) return std::nullopt;
    }
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = r[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = acc << 6 | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) return std::nullopt;  // non-zero leftover bits: not the canonical encoding
    return out;
}

std::string base32Encode(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve((data.size() * 8 + 4) / 5);
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto b : data) {
        acc = acc << 8 | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kB32[acc >> bits & 31]);
        }
        acc &= (1u << bits) - 1;
    }
    if (bits > 0) out.push_back(kB32[acc << (5 - bits) & 31]);
    return out;
}

std::optional<Bytes> base32Decode(std::string_view text) {
    static const auto r = reverse(kB32);
    // Lengths that cannot come from whole bytes (1, 3 or 6 characters in a final group of 8).
    auto tail = text.size() % 8;
    if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = r[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = acc << 5 | std::uint32_t(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) return std::nullopt;
    return out;
}

bool tokenEqual(std::string_view expected, std::string_view presented) {
    return bytesEqual(asBytes(expected), asBytes(presented));
}

bool bytesEqual(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> presented) {
    if (expected.empty() || expected.size() != presented.size()) return false;
    return CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

Result<Bytes> randomBytes(std::size_t n) {
    Bytes out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        return Error("random source failed: " + std::to_string(ERR_get_error()));
    }
    return out;
}

Result<std::string> randomID() {
    auto b = randomBytes(16);
    if (!b) return b.error();
    return base32Encode(*b);
}

Result<std::string> randomToken() {
    auto b = randomBytes(32);
    if (!b) return b.error();
    return base64Encode(*b, Base64::UrlSafe, false);
}

}  // namespace corvantis
