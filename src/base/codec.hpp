// Text codecs, token comparison and random identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvantis {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hexadecimal; decoding accepts either case and refuses odd lengths.
std::string hexEncode(std::span<const std::uint8_t> data);
std::optional<Bytes> hexDecode(std::string_view text);

enum class Base64 { Standard, UrlSafe };
// Without padding when `pad` is false.
std::string base64Encode(std::span<const std::uint8_t> data, Base64 alphabet, bool pad);
// Strict: only the alphabet's characters; with `pad`, exactly the "=" needed and nothing else;
// without it, no "=" at all; the leftover low bits of the last character must be zero.
std::optional<Bytes> base64Decode(std::string_view text, Base64 alphabet, bool pad);

// RFC 4648 base32 (A-Z, 2-7) without padding.
std::string base32Encode(std::span<const std::uint8_t> data);
std::optional<Bytes> base32Decode(std::string_view text);

// Compares a presented token with the expected one in time that depends only on the lengths.
// An empty expected token never matches.
bool tokenEqual(std::string_view expected, std::string_view presented);
bool bytesEqual(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> presented);

// Bytes from the system's cryptographic random source.
Result<Bytes> randomBytes(std::size_t n);
// 26 characters of base32 from 16 random bytes: session and clipboard-file identifiers.
Result<std::string> randomID();
// 32 random bytes in URL-safe base64 without padding (43 characters): bearer tokens.
Result<std::string> randomToken();

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace corvantis
