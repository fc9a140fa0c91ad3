#include <gtest/gtest.h>

#include <string>

#include "rtc/stun.hpp"
#include "rtc/wire_bytes.hpp"

using namespace corvantis;
using namespace corvantis::rtc;

namespace {

using test::hex;

// RFC 5769 2.1: binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME (padded with
// spaces, not zeros), MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes kRequest = hex(
    "000100582112a442b7e7a701bc34d686fa87dfae"
    "802200105354554e207465737420636c69656e74"
    "002400046e0001ff"
    "80290008932ff9b151263b36"
    "000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf");

// RFC 5769 2.2 and 2.3: success responses with an IPv4 and an IPv6 XOR-MAPPED-ADDRESS.
const Bytes kResponse4 = hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96");
const Bytes kResponse6 = hex(
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c");

constexpr std::string_view kPassword = "VOkJxbRl1RmTxUk/WvJxBt";

const std::array<std::uint8_t, 16> kV6 = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                                          0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

std::string software(const stun::Message& m) {
    const auto* a = m.find(stun::AttributeType::Software);
    return a ? std::string(a->value.begin(), a->value.end()) : std::string();
}

}  // namespace

TEST(Stun, Rfc5769Vectors) {
    struct Case {
        const char* name;
        const Bytes& bytes;
        stun::Class cls;
        const char* software;
        std::optional<stun::Address> mapped;
    };
    const Case cases[] = {
        {"request", kRequest, stun::Class::Request, "STUN test client", std::nullopt},
        {"ipv4 response", kResponse4, stun::Class::Success, "test vector",
         stun::Address::ipv4({192, 0, 2, 1}, 32853)},
        {"ipv6 response", kResponse6, stun::Class::Success, "test vector", stun::Address::ipv6(kV6, 32853)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(stun::looksLikeStun(c.bytes));
        auto m = stun::parse(c.bytes);
        ASSERT_TRUE(m.ok()) << m.error().text();
        EXPECT_EQ(m->cls, c.cls);
        EXPECT_EQ(m->method, stun::kBinding);
        EXPECT_EQ(hexEncode(m->transactionId), "b7e7a701bc34d686fa87dfae");
        EXPECT_EQ(software(*m), c.software);
        EXPECT_EQ(m->xorMappedAddress(), c.mapped);
        EXPECT_TRUE(stun::verifyIntegrity(*m, kPassword).ok());
        EXPECT_TRUE(stun::verifyFingerprint(*m).ok());
        auto wrong = stun::verifyIntegrity(*m, "VOkJxbRl1RmTxUk/WvJxBu");
        ASSERT_FALSE(wrong.ok());
        EXPECT_TRUE(wrong.error().is(stun::errIntegrityMismatch()));
    }
}

TEST(Stun, RequestAttributes) {
    auto m = stun::parse(kRequest);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->username(), "evtj:h6vY");
    EXPECT_EQ(m->priority(), 0x6e0001ffu);
    EXPECT_EQ(m->iceControlled(), 0x932ff9b151263b36ull);
    EXPECT_FALSE(m->iceControlling().has_value());
    EXPECT_FALSE(m->useCandidate());
    auto parts = stun::splitUsername(*m->username());
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->first, "evtj");
    EXPECT_EQ(parts->second, "h6vY");
    EXPECT_FALSE(stun::splitUsername("nocolon").has_value());
}

TEST(Stun, TamperingIsCaught) {
    // Each byte of the covered part flips integrity; a byte of the CRC only flips the fingerprint.
    auto integrityAt = kRequest.size() - 8 - 24;
    for (std::size_t i : {std::size_t(9), std::size_t(30), std::size_t(46), integrityAt + 6, kRequest.size() - 1}) {
        SCOPED_TRACE(i);
        Bytes b = kRequest;
        b[i] ^= 0x01;
        auto m = stun::parse(b);
        ASSERT_TRUE(m.ok()) << m.error().text();
        bool inCovered = i < integrityAt;
        bool inMac = i >= integrityAt + 4 && i < integrityAt + 24;
        EXPECT_EQ(stun::verifyIntegrity(*m, kPassword).ok(), !(inCovered || inMac));
        auto fp = stun::verifyFingerprint(*m);
        ASSERT_FALSE(fp.ok());
        EXPECT_TRUE(fp.error().is(stun::errFingerprintMismatch()));
    }
}

TEST(Stun, AttributesAfterIntegrityAreIgnored) {
    // RFC 5389 15.4: after MESSAGE-INTEGRITY only FINGERPRINT counts. Put a PRIORITY behind it.
    auto b = stun::Builder(stun::Class::Request, stun::kBinding, {}).username("a:b").finish(kPassword, false);
    Bytes extra = hex("0024000400000001");
    b.insert(b.end(), extra.begin(), extra.end());
    b[3] = static_cast<std::uint8_t>(b.size() - 20);
    auto m = stun::parse(b);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_FALSE(m->priority().has_value());
    EXPECT_TRUE(stun::verifyIntegrity(*m, kPassword).ok());
    EXPECT_TRUE(stun::verifyFingerprint(*m).error().is(stun::errNoFingerprint()));
}

TEST(Stun, MissingIntegrityIsItsOwnError) {
    auto b = stun::Builder(stun::Class::Request, stun::kBinding, {}).username("a:b").finish("", true);
    auto m = stun::parse(b);
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(stun::verifyIntegrity(*m, kPassword).error().is(stun::errNoIntegrity()));
    EXPECT_TRUE(stun::verifyFingerprint(*m).ok());
}

TEST(Stun, MalformedMessagesAreRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"short header", hex("000100002112a442b7e7a701bc34d686fa87df")},
        {"top bits set", hex("400100002112a442b7e7a701bc34d686fa87dfae")},
        {"no cookie", hex("000100002112a443b7e7a701bc34d686fa87dfae")},
        {"length not multiple of 4", hex("000100052112a442b7e7a701bc34d686fa87dfae0025000000")},
        {"length longer than datagram", hex("000100082112a442b7e7a701bc34d686fa87dfae00250000")},
        {"length shorter than datagram", hex("000100002112a442b7e7a701bc34d686fa87dfae00250000")},
        {"attribute past end", hex("000100082112a442b7e7a701bc34d686fa87dfae0006000561626364")},
        {"integrity too short",
         hex("000100182112a442b7e7a701bc34d686fa87dfae000800130102030405060708090a0b0c0d0e0f10111213" "00")},
        {"fingerprint not last", hex("000100102112a442b7e7a701bc34d686fa87dfae802800040000000000250000" "00000000")},
        {"priority wrong size", hex("000100082112a442b7e7a701bc34d686fa87dfae0024000200010000")},
        {"use-candidate with value", hex("000100082112a442b7e7a701bc34d686fa87dfae0025000400000000")},
        {"xor address bad family", hex("0101000c2112a442b7e7a701bc34d686fa87dfae002000080003a147e112a643")},
        {"xor address family/length mismatch",
         hex("0101000c2112a442b7e7a701bc34d686fa87dfae002000080002a147e112a643")},
        {"error code class 7", hex("0111000c2112a442b7e7a701bc34d686fa87dfae0009000400000700" "00000000")},
        {"error code number 100", hex("011100082112a442b7e7a701bc34d686fa87dfae0009000400000464")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = stun::parse(c.bytes);
        ASSERT_FALSE(m.ok());
        EXPECT_TRUE(m.error().is(stun::errMalformed())) << m.error().text();
    }
}

TEST(Stun, EveryTruncationIsRefused) {
    // A cut datagram never parses as a shorter valid one: the header length pins the size.
    for (const Bytes* msg : {&kRequest, &kResponse4, &kResponse6}) {
        for (std::size_t n = 0; n < msg->size(); ++n) {
            Bytes cut(msg->begin(), msg->begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_FALSE(stun::parse(cut).ok()) << n;
        }
    }
}

TEST(Stun, DemultiplexByFirstByte) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool stun;
    };
    Bytes dtls = kRequest;
    dtls[0] = 22;
    Bytes rtp = kRequest;
    rtp[0] = 0x80;
    const Case cases[] = {
        {"stun", kRequest, true},
        {"dtls handshake", dtls, false},
        {"rtp", rtp, false},
        {"too short", Bytes(kRequest.begin(), kRequest.begin() + 19), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stun::looksLikeStun(c.bytes), c.stun);
    }
}

TEST(Stun, BindingSuccessAnswersTheRequest) {
    auto req = stun::parse(kRequest);
    ASSERT_TRUE(req.ok());
    const stun::Address sources[] = {stun::Address::ipv4({10, 77, 0, 2}, 54321), stun::Address::ipv6(kV6, 1)};
    for (const auto& source : sources) {
        SCOPED_TRACE(source.toString());
        auto bytes = stun::bindingSuccess(*req, source, "ourpassword0123456789012");
        auto resp = stun::parse(bytes);
        ASSERT_TRUE(resp.ok()) << resp.error().text();
        EXPECT_EQ(resp->cls, stun::Class::Success);
        EXPECT_EQ(resp->method, stun::kBinding);
        EXPECT_EQ(resp->transactionId, req->transactionId);
        EXPECT_EQ(resp->xorMappedAddress(), source);
        EXPECT_TRUE(stun::verifyIntegrity(*resp, "ourpassword0123456789012").ok());
        EXPECT_TRUE(stun::verifyFingerprint(*resp).ok());
        // Order: XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY, FINGERPRINT.
        ASSERT_EQ(resp->attributes.size(), 3u);
        EXPECT_EQ(resp->attributes[1].type, stun::AttributeType::MessageIntegrity);
        EXPECT_EQ(resp->attributes[2].type, stun::AttributeType::Fingerprint);
    }
}

TEST(Stun, BuiltRequestRoundTrips) {
    stun::TransactionId tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto bytes = stun::Builder(stun::Class::Request, stun::kBinding, tid)
                     .username("ourUfrag:theirUfrag")
                     .priority(1845501695)
                     .iceControlling(0x0102030405060708ull)
                     .useCandidate()
                     .finish("pwd-of-the-receiver-1234");
    EXPECT_EQ(bytes.size() % 4, 0u);
    auto m = stun::parse(bytes);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->transactionId, tid);
    EXPECT_EQ(m->username(), "ourUfrag:theirUfrag");
    EXPECT_EQ(m->priority(), 1845501695u);
    EXPECT_EQ(m->iceControlling(), 0x0102030405060708ull);
    EXPECT_TRUE(m->useCandidate());
    EXPECT_TRUE(stun::verifyIntegrity(*m, "pwd-of-the-receiver-1234").ok());
    EXPECT_TRUE(stun::verifyFingerprint(*m).ok());
}

TEST(Stun, ErrorResponses) {
    auto req = stun::parse(kRequest);
    ASSERT_TRUE(req.ok());
    struct Case {
        int code;
        const char* reason;
        const char* password;
    };
    const Case cases[] = {{400, "Bad Request", ""}, {401, "Unauthorized", ""}, {487, "Role Conflict", "pw"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto bytes = stun::bindingError(*req, c.code, c.reason, c.password);
        auto m = stun::parse(bytes);
        ASSERT_TRUE(m.ok()) << m.error().text();
        EXPECT_EQ(m->cls, stun::Class::Error);
        auto e = m->errorCode();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->code, c.code);
        EXPECT_EQ(e->reason, c.reason);
        EXPECT_EQ(m->has(stun::AttributeType::MessageIntegrity), *c.password != '\0');
        EXPECT_TRUE(stun::verifyFingerprint(*m).ok());
    }
}

TEST(Stun, AddressText) {
    EXPECT_EQ(stun::Address::ipv4({192, 0, 2, 1}, 32853).toString(), "192.0.2.1:32853");
    EXPECT_EQ(stun::Address::ipv6(kV6, 80).toString(), "[2001:db8:1234:5678:11:2233:4455:6677]:80");
}
