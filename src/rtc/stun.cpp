#include "rtc/stun.hpp"

#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "rtc/detail/bytes.hpp"

namespace corvantis::rtc::stun {
namespace {

constexpr std::size_t kIntegritySize = 20;  // HMAC-SHA1
constexpr std::size_t kMaxUsername = 513;   // RFC 5389 15.3
constexpr std::size_t kMaxReason = 763;     // RFC 5389 15.6

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = makeCrcTable();

// CRC-32 (ISO-HDLC, as zlib's crc32) over the bytes, with the header's length field replaced.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint16_t headerLength) {
    std::uint8_t len[2];
    storeU16(len, headerLength);
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::uint8_t b = (i == 2) ? len[0] : (i == 3) ? len[1] : data[i];
        c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

// HMAC-SHA1 over the bytes, with the header's length field replaced.
std::array<std::uint8_t, kIntegritySize> hmacSha1(std::string_view key, std::span<const std::uint8_t> data,
                                                  std::uint16_t headerLength) {
    std::array<std::uint8_t, kIntegritySize> out{};
    std::uint8_t head[kHeaderSize];
    std::copy_n(data.begin(), kHeaderSize, head);
    storeU16(head + 2, headerLength);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    std::size_t n = 0;
    bool good = ctx && EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) &&
                EVP_MAC_update(ctx, head, kHeaderSize) &&
                EVP_MAC_update(ctx, data.data() + kHeaderSize, data.size() - kHeaderSize) &&
                EVP_MAC_final(ctx, out.data(), &n, out.size()) && n == out.size();
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    // A failed MAC leaves the output zeroed, so verification fails rather than passing by accident:
    // a zero HMAC is as unlikely as any other value, and the verifier compares it in full.
    if (!good) out.fill(0);
    return out;
}

Error sentinel(const char* text) { return Error(text); }

bool validAttributeLength(AttributeType t, std::size_t n) {
    switch (t) {
        case AttributeType::MessageIntegrity: return n == kIntegritySize;
        case AttributeType::Fingerprint: return n == 4;
        case AttributeType::Priority: return n == 4;
        case AttributeType::UseCandidate: return n == 0;
        case AttributeType::IceControlled:
        case AttributeType::IceControlling: return n == 8;
        case AttributeType::Username: return n <= kMaxUsername;
        case AttributeType::ErrorCode: return n >= 4 && n <= 4 + kMaxReason;
        case AttributeType::XorMappedAddress:
        case AttributeType::MappedAddress: return n == 8 || n == 20;
        default: return true;
    }
}

std::optional<Address> readAddress(std::span<const std::uint8_t> v, bool xored, const TransactionId& tid) {
    if (v.size() < 8 || v[0] != 0) return std::nullopt;
    Address a;
    std::uint16_t port = loadU16(v.data() + 2);
    if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    a.port = port;
    std::array<std::uint8_t, 16> mask{};
    storeU32(mask.data(), kMagicCookie);
    std::copy(tid.begin(), tid.end(), mask.begin() + 4);
    if (v[1] == 0x01 && v.size() == 8) {
        a.family = Address::Family::IPv4;
        for (int i = 0; i < 4; ++i) a.ip[i] = v[4 + i] ^ (xored ? mask[i] : 0);
    } else if (v[1] == 0x02 && v.size() == 20) {
        a.family = Address::Family::IPv6;
        for (int i = 0; i < 16; ++i) a.ip[i] = v[4 + i] ^ (xored ? mask[i] : 0);
    } else {
        return std::nullopt;
    }
    return a;
}

bool checkAttribute(const Attribute& a, const TransactionId& tid) {
    if (!validAttributeLength(a.type, a.value.size())) return false;
    if (a.type == AttributeType::XorMappedAddress || a.type == AttributeType::MappedAddress) {
        return readAddress(a.value, a.type == AttributeType::XorMappedAddress, tid).has_value();
    }
    if (a.type == AttributeType::ErrorCode) {
        // 21 reserved bits must be zero; class 3-6, number 0-99.
        if (a.value[0] != 0 || a.value[1] != 0 || (a.value[2] & 0xF8) != 0) return false;
        int cls = a.value[2] & 0x07;
        return cls >= 3 && cls <= 6 && a.value[3] <= 99;
    }
    return true;
}

}  // namespace

const Error& errMalformed() {
    static const Error e = sentinel("malformed stun message");
    return e;
}
const Error& errNoIntegrity() {
    static const Error e = sentinel("stun message has no message-integrity");
    return e;
}
const Error& errIntegrityMismatch() {
    static const Error e = sentinel("stun message-integrity mismatch");
    return e;
}
const Error& errNoFingerprint() {
    static const Error e = sentinel("stun message has no fingerprint");
    return e;
}
const Error& errFingerprintMismatch() {
    static const Error e = sentinel("stun fingerprint mismatch");
    return e;
}

Address Address::ipv4(net::Ipv4 a, std::uint16_t port) {
    Address r;
    r.family = Family::IPv4;
    std::copy(a.begin(), a.end(), r.ip.begin());
    r.port = port;
    return r;
}

Address Address::ipv6(const std::array<std::uint8_t, 16>& a, std::uint16_t port) {
    Address r;
    r.family = Family::IPv6;
    r.ip = a;
    r.port = port;
    return r;
}

std::string Address::toString() const {
    char buf[64];
    if (family == Family::IPv4) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
        return buf;
    }
    std::string s = "[";
    for (int i = 0; i < 16; i += 2) {
        if (i) s += ':';
        std::snprintf(buf, sizeof buf, "%x", loadU16(ip.data() + i));
        s += buf;
    }
    std::snprintf(buf, sizeof buf, "]:%u", port);
    return s + buf;
}

const Attribute* Message::find(AttributeType type) const {
    for (const auto& a : attributes) {
        if (a.type == type) return &a;
    }
    return nullptr;
}

std::optional<std::string_view> Message::username() const {
    const auto* a = find(AttributeType::Username);
    if (!a) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<std::uint32_t> Message::priority() const {
    const auto* a = find(AttributeType::Priority);
    if (!a) return std::nullopt;
    return loadU32(a->value.data());
}

std::optional<std::uint64_t> Message::iceControlling() const {
    const auto* a = find(AttributeType::IceControlling);
    if (!a) return std::nullopt;
    return loadU64(a->value.data());
}

std::optional<std::uint64_t> Message::iceControlled() const {
    const auto* a = find(AttributeType::IceControlled);
    if (!a) return std::nullopt;
    return loadU64(a->value.data());
}

std::optional<Address> Message::xorMappedAddress() const {
    const auto* a = find(AttributeType::XorMappedAddress);
    if (!a) return std::nullopt;
    return readAddress(a->value, true, transactionId);
}

std::optional<ErrorCode> Message::errorCode() const {
    const auto* a = find(AttributeType::ErrorCode);
    if (!a) return std::nullopt;
    ErrorCode e;
    e.code = (a->value[2] & 0x07) * 100 + a->value[3];
    e.reason.assign(reinterpret_cast<const char*>(a->value.data() + 4), a->value.size() - 4);
    return e;
}

bool looksLikeStun(std::span<const std::uint8_t> d) {
    return d.size() >= kHeaderSize && d[0] < 4 && (loadU16(d.data() + 2) % 4) == 0 &&
           loadU16(d.data() + 2) + kHeaderSize == d.size() && loadU32(d.data() + 4) == kMagicCookie;
}

Result<Message> parse(std::span<const std::uint8_t> d) {
    if (d.size() < kHeaderSize) return wrap("%w: shorter than its header", errMalformed());
    if ((d[0] & 0xC0) != 0) return wrap("%w: first two bits not zero", errMalformed());
    if (loadU32(d.data() + 4) != kMagicCookie) return wrap("%w: no magic cookie", errMalformed());
    std::size_t length = loadU16(d.data() + 2);
    if (length % 4 != 0) return wrap("%w: length not a multiple of four", errMalformed());
    if (length + kHeaderSize != d.size()) return wrap("%w: length does not match the datagram", errMalformed());

    Message m;
    m.raw = d;
    std::uint16_t type = loadU16(d.data());
    // Method bits M0-M11 are interleaved with the class bits C0 (bit 4) and C1 (bit 8).
    m.method = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    m.cls = static_cast<Class>(((type >> 4) & 0x1) | ((type >> 7) & 0x2));
    std::copy_n(d.begin() + 8, 12, m.transactionId.begin());

    ByteReader r(d.subspan(kHeaderSize));
    bool sawIntegrity = false;
    while (r.remaining() > 0) {
        std::size_t offset = kHeaderSize + r.offset();
        auto t = static_cast<AttributeType>(r.u16());
        std::size_t n = r.u16();
        auto value = r.bytes(n);
        r.skip((4 - n % 4) % 4);
        if (!r.ok()) return wrap("%w: attribute runs past the end", errMalformed());
        Attribute a{t, value, offset};
        if (!checkAttribute(a, m.transactionId)) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "%%w: bad attribute 0x%04x of %zu bytes", unsigned(t), n);
            return wrap(buf, errMalformed());
        }
        if (t == AttributeType::Fingerprint) {
            if (r.remaining() != 0) return wrap("%w: fingerprint not last", errMalformed());
            m.attributes.push_back(a);
            break;
        }
        if (sawIntegrity) continue;  // not covered by the integrity check: ignore
        if (t == AttributeType::MessageIntegrity) sawIntegrity = true;
        m.attributes.push_back(a);
    }
    return m;
}

Status verifyIntegrity(const Message& msg, std::string_view key) {
    const auto* a = msg.find(AttributeType::MessageIntegrity);
    if (!a) return errNoIntegrity();
    if (key.empty()) return wrap("%w: no key", errIntegrityMismatch());
    auto covered = msg.raw.first(a->offset);
    auto expected = hmacSha1(key, covered, static_cast<std::uint16_t>(a->offset + 4 + kIntegritySize - kHeaderSize));
    if (!bytesEqual(expected, a->value)) return errIntegrityMismatch();
    return {};
}

Status verifyFingerprint(const Message& msg) {
    const auto* a = msg.find(AttributeType::Fingerprint);
    if (!a) return errNoFingerprint();
    auto covered = msg.raw.first(a->offset);
    std::uint32_t want = crc32(covered, static_cast<std::uint16_t>(a->offset + 8 - kHeaderSize)) ^ kFingerprintXor;
    if (want != loadU32(a->value.data())) return errFingerprintMismatch();
    return {};
}

std::optional<std::pair<std::string_view, std::string_view>> splitUsername(std::string_view username) {
    auto colon = username.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{username.substr(0, colon), username.substr(colon + 1)};
}

Builder::Builder(Class cls, std::uint16_t method, const TransactionId& id) {
    buf_.reserve(128);
    auto c = static_cast<std::uint16_t>(cls);
    auto type = static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                           ((c & 1) << 4) | ((c & 2) << 7));
    ByteWriter w(buf_);
    w.u16(type);
    w.u16(0);
    w.u32(kMagicCookie);
    w.bytes(id);
}

Builder& Builder::attribute(AttributeType type, std::span<const std::uint8_t> value) {
    ByteWriter w(buf_);
    w.u16(static_cast<std::uint16_t>(type));
    w.u16(static_cast<std::uint16_t>(value.size()));
    w.bytes(value);
    w.zeros((4 - value.size() % 4) % 4);
    setLength();
    return *this;
}

Builder& Builder::username(std::string_view name) { return attribute(AttributeType::Username, asBytes(name)); }

Builder& Builder::priority(std::uint32_t value) {
    std::uint8_t v[4];
    storeU32(v, value);
    return attribute(AttributeType::Priority, v);
}

Builder& Builder::useCandidate() { return attribute(AttributeType::UseCandidate, {}); }

Builder& Builder::iceControlling(std::uint64_t tieBreaker) {
    std::uint8_t v[8];
    storeU64(v, tieBreaker);
    return attribute(AttributeType::IceControlling, v);
}

Builder& Builder::iceControlled(std::uint64_t tieBreaker) {
    std::uint8_t v[8];
    storeU64(v, tieBreaker);
    return attribute(AttributeType::IceControlled, v);
}

Builder& Builder::xorMappedAddress(const Address& address) {
    std::array<std::uint8_t, 16> mask{};
    storeU32(mask.data(), kMagicCookie);
    std::copy(buf_.begin() + 8, buf_.begin() + 20, mask.begin() + 4);
    std::uint8_t v[20] = {0, static_cast<std::uint8_t>(address.family)};
    storeU16(v + 2, address.port ^ static_cast<std::uint16_t>(kMagicCookie >> 16));
    std::size_t n = address.family == Address::Family::IPv4 ? 4 : 16;
    for (std::size_t i = 0; i < n; ++i) v[4 + i] = address.ip[i] ^ mask[i];
    return attribute(AttributeType::XorMappedAddress, std::span(v, 4 + n));
}

Builder& Builder::errorCode(int code, std::string_view reason) {
    Bytes v(4);
    v[2] = static_cast<std::uint8_t>(code / 100 & 0x07);
    v[3] = static_cast<std::uint8_t>(code % 100);
    auto r = reason.substr(0, kMaxReason);
    v.insert(v.end(), r.begin(), r.end());
    return attribute(AttributeType::ErrorCode, v);
}

Builder& Builder::software(std::string_view text) { return attribute(AttributeType::Software, asBytes(text)); }

void Builder::setLength() { storeU16(buf_.data() + 2, static_cast<std::uint16_t>(buf_.size() - kHeaderSize)); }

Bytes Builder::finish(std::string_view integrityKey, bool fingerprint) {
    if (!integrityKey.empty()) {
        auto mac = hmacSha1(integrityKey, buf_, static_cast<std::uint16_t>(buf_.size() + 24 - kHeaderSize));
        attribute(AttributeType::MessageIntegrity, mac);
    }
    if (fingerprint) {
        std::uint8_t v[4];
        storeU32(v, crc32(buf_, static_cast<std::uint16_t>(buf_.size() + 8 - kHeaderSize)) ^ kFingerprintXor);
        attribute(AttributeType::Fingerprint, v);
    }
    return std::move(buf_);
}

Bytes bindingSuccess(const Message& request, const Address& source, std::string_view password) {
    return Builder(Class::Success, request.method, request.transactionId)
        .xorMappedAddress(source)
        .finish(password);
}

Bytes bindingError(const Message& request, int code, std::string_view reason, std::string_view password) {
    return Builder(Class::Error, request.method, request.transactionId).errorCode(code, reason).finish(password);
}

}  // namespace corvantis::rtc::stun
