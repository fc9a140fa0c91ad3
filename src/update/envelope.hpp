// Signed envelopes {"manifest": {...}, "signature": "<base64>"} and the strict JSON decoding of what
// they carry: the update manifest and the FFmpeg runtime manifest share both. Internal to update.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "signaling/json.hpp"

namespace corvantis::update {

// Exactly one JSON value (white space around it allowed); an object that names a member twice is
// refused. `raw` gets the exact text of each member of an object.
Result<signaling::Json> parseStrict(std::string_view text, std::map<std::string, std::string_view>* raw = nullptr);

// One JSON value, strictly, into `out`: no member the record lacks, nothing after the value.
template <class T>
Status decodeStrict(std::string_view text, T& out) {
    auto value = parseStrict(text);
    if (!value) return value.error();
    return signaling::fromJSON(*value, out);
}

struct EnvelopeTexts {
    std::string_view decode;     // wraps the cause of a body that does not decode ("%w")
    std::string_view signature;  // a signature that is missing, malformed or wrong
};

// The exact bytes of the envelope's "manifest" value, from its opening to its closing brace, once
// the Ed25519 signature (plain, strict standard base64) over them checks out with `key`. Nothing
// inside them has been looked at yet.
Result<std::string_view> openEnvelope(std::string_view body, const std::array<std::uint8_t, 32>& key,
                                      const EnvelopeTexts& texts);

}  // namespace corvantis::update
