// STUN messages as ICE uses them (RFC 5389 framing, RFC 8445 attributes): parsing with every length
// checked, verification of MESSAGE-INTEGRITY and FINGERPRINT, and a builder for requests and
// responses. Pure: no sockets, no clocks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/net.hpp"

namespace corvantis::rtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
// FINGERPRINT is the CRC-32 of the message xor this constant ("STUN").
inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;
inline constexpr std::uint16_t kBinding = 0x0001;

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

enum class AttributeType : std::uint16_t {
    MappedAddress = 0x0001,
    Username = 0x0006,
    MessageIntegrity = 0x0008,
    ErrorCode = 0x0009,
    UnknownAttributes = 0x000A,
    Realm = 0x0014,
    Nonce = 0x0015,
    XorMappedAddress = 0x0020,
    Priority = 0x0024,
    UseCandidate = 0x0025,
    Software = 0x8022,
    Fingerprint = 0x8028,
    IceControlled = 0x8029,
    IceControlling = 0x802A,
};

using TransactionId = std::array<std::uint8_t, 12>;

// A transport address as STUN carries it.
struct Address {
    enum class Family : std::uint8_t { IPv4 = 0x01, IPv6 = 0x02 };
    Family family = Family::IPv4;
    std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first four bytes
    std::uint16_t port = 0;

    [[nodiscard]] static Address ipv4(net::Ipv4 a, std::uint16_t port);
    [[nodiscard]] static Address ipv6(const std::array<std::uint8_t, 16>& a, std::uint16_t port);
    // "192.0.2.1:32853" or "[2001:db8::1]:32853".
    [[nodiscard]] std::string toString() const;
    friend bool operator==(const Address&, const Address&) = default;
};

struct ErrorCode {
    int code = 0;  // 300-699
    std::string reason;
};

struct Attribute {
    AttributeType type;
    std::span<const std::uint8_t> value;  // without padding
    std::size_t offset;                   // of the attribute's header within the message
};

// A parsed message. Attribute values point into the datagram, which must outlive the Message.
// Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are dropped (RFC 5389 15.4: they are not
// covered by the integrity check); the attributes ICE reads were checked for their lengths.
struct Message {
    Class cls = Class::Request;
    std::uint16_t method = 0;
    TransactionId transactionId{};
    std::vector<Attribute> attributes;
    std::span<const std::uint8_t> raw;

    // The first attribute of that type (later duplicates are ignored, RFC 5389 15).
    [[nodiscard]] const Attribute* find(AttributeType type) const;
    [[nodiscard]] bool has(AttributeType type) const { return find(type) != nullptr; }

    [[nodiscard]] std::optional<std::string_view> username() const;
    [[nodiscard]] std::optional<std::uint32_t> priority() const;
    [[nodiscard]] bool useCandidate() const { return has(AttributeType::UseCandidate); }
    [[nodiscard]] std::optional<std::uint64_t> iceControlling() const;
    [[nodiscard]] std::optional<std::uint64_t> iceControlled() const;
    [[nodiscard]] std::optional<Address> xorMappedAddress() const;
    [[nodiscard]] std::optional<ErrorCode> errorCode() const;
};

// Sentinels, testable with Error::is on what parse and the verifiers return.
const Error& errMalformed();          // "malformed stun message"
const Error& errNoIntegrity();        // "stun message has no message-integrity"
const Error& errIntegrityMismatch();  // "stun message-integrity mismatch"
const Error& errNoFingerprint();      // "stun message has no fingerprint"
const Error& errFingerprintMismatch();  // "stun fingerprint mismatch"

// RFC 7983: a first byte of 0-3 on the shared socket is STUN. Also checks the header's fixed bits,
// length and magic cookie, which is all a demultiplexer needs.
[[nodiscard]] bool looksLikeStun(std::span<const std::uint8_t> datagram);

[[nodiscard]] Result<Message> parse(std::span<const std::uint8_t> datagram);

// HMAC-SHA1 keyed with `key` (for ICE: the receiver's ice-pwd) over the message up to the
// MESSAGE-INTEGRITY attribute, with the header length counted as if that attribute were last.
[[nodiscard]] Status verifyIntegrity(const Message& msg, std::string_view key);
// CRC-32 of the message up to FINGERPRINT, xor 0x5354554E.
[[nodiscard]] Status verifyFingerprint(const Message& msg);

// "localUfrag:remoteUfrag" split at the first colon; nullopt without one.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> splitUsername(
    std::string_view username);

// Builds one message. Attributes go out in the order added, each padded to four bytes with zeros.
class Builder {
public:
    Builder(Class cls, std::uint16_t method, const TransactionId& id);

    Builder& username(std::string_view name);
    Builder& priority(std::uint32_t value);
    Builder& useCandidate();
    Builder& iceControlling(std::uint64_t tieBreaker);
    Builder& iceControlled(std::uint64_t tieBreaker);
    Builder& xorMappedAddress(const Address& address);
    Builder& errorCode(int code, std::string_view reason);
    Builder& software(std::string_view text);
    Builder& attribute(AttributeType type, std::span<const std::uint8_t> value);

    // Appends MESSAGE-INTEGRITY keyed with `integrityKey` (skipped when empty) and then FINGERPRINT
    // (when asked), fixing the header length before each, and returns the finished message.
    [[nodiscard]] Bytes finish(std::string_view integrityKey, bool fingerprint = true);

private:
    void setLength();
    Bytes buf_;
};

// ICE-lite replies to a binding request: success carries XOR-MAPPED-ADDRESS (the request's source),
// MESSAGE-INTEGRITY keyed with our ice-pwd, and FINGERPRINT.
[[nodiscard]] Bytes bindingSuccess(const Message& request, const Address& source, std::string_view password);
// An error reply (400 bad request, 401 unauthorized, 487 role conflict). A 400/401 goes out without
// MESSAGE-INTEGRITY when `password` is empty, as the sender's credentials are not known to be good.
[[nodiscard]] Bytes bindingError(const Message& request, int code, std::string_view reason,
                                 std::string_view password);

}  // namespace corvantis::rtc::stun
