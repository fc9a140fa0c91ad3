#include "rtc/detail/srtp_session.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/codec.hpp"

namespace corvantis::rtc {
namespace {

std::vector<std::uint8_t> rtpPacket(std::uint16_t seq, std::uint32_t ssrc, std::size_t payload) {
    std::vector<std::uint8_t> p(12 + payload);
    p[0] = 0x80;
    p[1] = 102;
    p[2] = std::uint8_t(seq >> 8);
    p[3] = std::uint8_t(seq);
    p[4] = 0x11;
    p[7] = 0x22;
    p[8] = std::uint8_t(ssrc >> 24);
    p[9] = std::uint8_t(ssrc >> 16);
    p[10] = std::uint8_t(ssrc >> 8);
    p[11] = std::uint8_t(ssrc);
    for (std::size_t i = 0; i < payload; ++i) p[12 + i] = std::uint8_t(i * 7);
    return p;
}

std::vector<std::uint8_t> receiverReport(std::uint32_t ssrc) {
    // RTCP RR with no report blocks: V=2, PT=201, length 1 (8 bytes).
    return {0x80, 201, 0, 1, std::uint8_t(ssrc >> 24), std::uint8_t(ssrc >> 16), std::uint8_t(ssrc >> 8),
            std::uint8_t(ssrc)};
}

struct Pair {
    std::unique_ptr<SrtpSession> a, b;  // a sends to b and b to a
};

Pair makePair(SrtpProfile profile) {
    auto sizes = srtpKeySizes(profile);
    EXPECT_TRUE(sizes);
    auto k1 = randomBytes(sizes->key + sizes->salt);
    auto k2 = randomBytes(sizes->key + sizes->salt);
    EXPECT_TRUE(k1 && k2);
    auto a = SrtpSession::New({profile, *k1, *k2});
    auto b = SrtpSession::New({profile, *k2, *k1});
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().text());
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().text());
    return {std::move(*a), std::move(*b)};
}

class SrtpProfiles : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpProfiles, RtpRoundTripAndTamperDetection) {
    auto s = makePair(GetParam());
    for (std::uint16_t seq = 65530; seq != 10; ++seq) {  // across the sequence wrap (rollover counter)
        auto plain = rtpPacket(seq, 0x01020304, 900);
        std::vector<std::uint8_t> buf(plain.size() + kSrtpMaxTrailer);
        std::copy(plain.begin(), plain.end(), buf.begin());
        auto n = s.a->protectRtp(buf, plain.size());
        ASSERT_TRUE(n.ok()) << n.error().text();
        ASSERT_GT(*n, plain.size());
        // The header stays readable, the payload does not.
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, buf.begin()));
        EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), buf.begin() + 12));

        std::vector<std::uint8_t> wire(buf.begin(), buf.begin() + *n);
        auto m = s.b->unprotectRtp(wire, wire.size());
        ASSERT_TRUE(m.ok()) << m.error().text();
        EXPECT_EQ(std::vector<std::uint8_t>(wire.begin(), wire.begin() + *m), plain);
    }

    // A flipped payload bit fails authentication.
    auto plain = rtpPacket(11, 0x01020304, 100);
    std::vector<std::uint8_t> buf(plain.size() + kSrtpMaxTrailer);
    std::copy(plain.begin(), plain.end(), buf.begin());
    auto n = s.a->protectRtp(buf, plain.size());
    ASSERT_TRUE(n.ok());
    std::vector<std::uint8_t> tampered(buf.begin(), buf.begin() + *n);
    tampered[40] ^= 1;
    auto bad = s.b->unprotectRtp(tampered, tampered.size());
    ASSERT_FALSE(bad.ok());
    EXPECT_FALSE(bad.error().is(errSrtpReplay()));

    // The genuine packet still passes, and a second copy of it is a replay.
    std::vector<std::uint8_t> genuine(buf.begin(), buf.begin() + *n);
    std::vector<std::uint8_t> copy = genuine;
    ASSERT_TRUE(s.b->unprotectRtp(genuine, genuine.size()).ok());
    auto replay = s.b->unprotectRtp(copy, copy.size());
    ASSERT_FALSE(replay.ok());
    EXPECT_TRUE(replay.error().is(errSrtpReplay()));
}

TEST_P(SrtpProfiles, RtcpRoundTripBothWays) {
    auto s = makePair(GetParam());
    for (int i = 0; i < 3; ++i) {
        for (auto [from, to] : {std::pair{s.a.get(), s.b.get()}, std::pair{s.b.get(), s.a.get()}}) {
            auto plain = receiverReport(0xCAFEBABE);
            std::vector<std::uint8_t> buf(plain.size() + kSrtpMaxTrailer);
            std::copy(plain.begin(), plain.end(), buf.begin());
            auto n = from->protectRtcp(buf, plain.size());
            ASSERT_TRUE(n.ok()) << n.error().text();
            auto m = to->unprotectRtcp(buf, *n);
            ASSERT_TRUE(m.ok()) << m.error().text();
            EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *m), plain);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, SrtpProfiles,
                         ::testing::Values(SrtpProfile::Aes128CmHmacSha1_80, SrtpProfile::Aes128CmHmacSha1_32,
                                           SrtpProfile::AeadAes128Gcm, SrtpProfile::AeadAes256Gcm));

TEST(SrtpSession, ProtectNeedsRoomForTheTrailer) {
    auto s = makePair(SrtpProfile::Aes128CmHmacSha1_80);
    auto plain = rtpPacket(1, 5, 50);
    std::vector<std::uint8_t> tight = plain;  // no spare bytes
    EXPECT_FALSE(s.a->protectRtp(tight, tight.size()).ok());
    EXPECT_FALSE(s.a->protectRtp(tight, 5).ok());  // shorter than a header
}

TEST(SrtpSession, WrongKeyLengthIsRefused) {
    EXPECT_FALSE(SrtpSession::New({SrtpProfile::AeadAes128Gcm, Bytes(30), Bytes(30)}).ok());
    EXPECT_FALSE(SrtpSession::New({SrtpProfile(0x0042), Bytes(30), Bytes(30)}).ok());
}

TEST(SrtpKeyingMaterial, SplitsClientAndServerHalves) {
    // 16-byte keys and 14-byte salts: client key | server key | client salt | server salt.
    Bytes material;
    for (int part = 0; part < 4; ++part) material.insert(material.end(), part < 2 ? 16 : 14, std::uint8_t(part + 1));
    auto server = splitSrtpKeyingMaterial(SrtpProfile::Aes128CmHmacSha1_80, material, true);
    auto client = splitSrtpKeyingMaterial(SrtpProfile::Aes128CmHmacSha1_80, material, false);
    ASSERT_TRUE(server.ok() && client.ok());
    Bytes serverHalf(16, 2), clientHalf(16, 1);
    serverHalf.insert(serverHalf.end(), 14, 4);
    clientHalf.insert(clientHalf.end(), 14, 3);
    EXPECT_EQ(server->local, serverHalf);
    EXPECT_EQ(server->remote, clientHalf);
    EXPECT_EQ(client->local, clientHalf);
    EXPECT_EQ(client->remote, serverHalf);

    EXPECT_FALSE(splitSrtpKeyingMaterial(SrtpProfile::AeadAes128Gcm, material, true).ok());  // wants 56
}

}  // namespace
}  // namespace corvantis::rtc
