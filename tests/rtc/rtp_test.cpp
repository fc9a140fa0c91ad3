#include <gtest/gtest.h>

#include <string>

#include "rtc/rtp.hpp"
#include "rtc/wire_bytes.hpp"

using namespace corvantis;
using namespace corvantis::rtc;

namespace {

using test::hex;

using test::bytesOf;

// What FFmpeg's RTP muxer sends for H.264: V=2, no extension, PT 96, its own SSRC. Payload: an FU-A
// start fragment of an IDR slice.
const Bytes kFfmpegPacket = hex(
    "80 60 1a 2b 00 01 5f 90 de ad be ef"
    "7c 85 88 84 00 33 ff fe f6 c4 a1 39 00 11 22 33");

// Chromium-style packet: one-byte extensions (transport-wide seq id 4, mid id 9 "1", audio level id
// 14 of 1 byte), marker, PT 111.
const Bytes kOneBytePacket = hex(
    "90 ef 00 07 00 00 03 c0 12 34 56 78"
    "be de 00 02"
    "41 00 2a 90 31 e0 7f 00"
    "fc ff fe");

// Two-byte form with application bits 3, a zero-length element, a padding byte, an element of 17
// bytes, and RTP padding of 4 bytes.
const Bytes kTwoBytePacket = hex(
    "b0 60 00 01 00 00 00 02 00 00 00 03"
    "10 03 00 06"
    "01 00 00 02 11 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 00 00"
    "aa bb 00 00 00 04");

// Two CSRCs and an extension in a profile other than RFC 8285's (kept opaque).
const Bytes kCsrcPacket = hex(
    "92 60 00 09 00 00 00 0a 00 00 00 0b 00 00 00 01 00 00 00 02"
    "00 01 00 01 de ad be ef"
    "99");

}  // namespace

TEST(RtpParse, RealLookingPackets) {
    struct Case {
        const char* name;
        const Bytes& bytes;
        std::uint8_t pt;
        bool marker;
        std::uint16_t seq;
        std::uint32_t ts, ssrc;
        std::size_t csrcs;
        std::uint16_t profile;
        std::size_t elements;
        std::size_t headerSize, payloadSize, paddingSize;
    };
    const Case cases[] = {
        {"ffmpeg h264", kFfmpegPacket, 96, false, 0x1a2b, 0x15f90, 0xdeadbeef, 0, 0, 0, 12, 16, 0},
        {"one-byte extensions", kOneBytePacket, 111, true, 7, 960, 0x12345678, 0, 0xBEDE, 3, 24, 3, 0},
        {"two-byte extensions", kTwoBytePacket, 96, false, 1, 2, 3, 0, 0x1003, 2, 40, 2, 4},
        {"csrc and foreign profile", kCsrcPacket, 96, false, 9, 10, 11, 2, 0x0001, 0, 28, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rtp::looksLikeRtp(c.bytes));
        EXPECT_FALSE(rtp::looksLikeRtcp(c.bytes));
        auto h = rtp::parse(c.bytes);
        ASSERT_TRUE(h.ok()) << h.error().text();
        EXPECT_EQ(h->payloadType, c.pt);
        EXPECT_EQ(h->marker, c.marker);
        EXPECT_EQ(h->sequence, c.seq);
        EXPECT_EQ(h->timestamp, c.ts);
        EXPECT_EQ(h->ssrc, c.ssrc);
        EXPECT_EQ(h->csrcCount, c.csrcs);
        EXPECT_EQ(h->extensionProfile, c.profile);
        EXPECT_EQ(h->extensions.count, c.elements);
        EXPECT_EQ(h->headerSize, c.headerSize);
        EXPECT_EQ(h->payloadSize, c.payloadSize);
        EXPECT_EQ(h->paddingSize, c.paddingSize);
    }
}

TEST(RtpParse, ExtensionElements) {
    auto one = rtp::parse(kOneBytePacket);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(rtp::readTransportSequence(*one->extensions.find(4)), 42);
    EXPECT_EQ(Bytes(one->extensions.find(9)->begin(), one->extensions.find(9)->end()), bytesOf("1"));
    EXPECT_EQ(one->extensions.find(14)->size(), 1u);
    EXPECT_FALSE(one->extensions.find(5).has_value());

    auto two = rtp::parse(kTwoBytePacket);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two->extensions.find(1)->size(), 0u);
    EXPECT_EQ(two->extensions.find(2)->size(), 17u);
    EXPECT_EQ((*two->extensions.find(2))[16], 0x10);

    auto csrc = rtp::parse(kCsrcPacket);
    ASSERT_TRUE(csrc.ok());
    EXPECT_EQ(csrc->csrc[0], 1u);
    EXPECT_EQ(csrc->csrc[1], 2u);
    EXPECT_EQ(csrc->extensionSize, 4u);
}

TEST(RtpParse, OneByteIdFifteenStopsTheBlock) {
    // RFC 8285 4.2: id 15 is reserved; what follows it in the block is not read.
    auto p = hex("90 60 00 01 00 00 00 01 00 00 00 01 be de 00 02 10 aa f0 30 bb 00 00 00 ff");
    auto h = rtp::parse(p);
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(h->extensions.count, 1u);
    EXPECT_FALSE(h->extensions.find(3).has_value());
}

TEST(RtpParse, MalformedPacketsAreRefused) {
    Bytes tooMany = hex("90 60 00 01 00 00 00 01 00 00 00 01 be de 00 11");
    for (int i = 0; i < 34; ++i) {
        tooMany.push_back(0x10);  // id 1, one byte
        tooMany.push_back(0xaa);
    }
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"short", hex("80 60 00 01 00 00 00 01 00 00 00")},
        {"version 1", hex("40 60 00 01 00 00 00 01 00 00 00 01")},
        {"csrc past end", hex("83 60 00 01 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 02")},
        {"extension header cut", hex("90 60 00 01 00 00 00 01 00 00 00 01 be de")},
        {"extension past end", hex("90 60 00 01 00 00 00 01 00 00 00 01 be de 00 02 10 aa 00 00")},
        {"one-byte element past block", hex("90 60 00 01 00 00 00 01 00 00 00 01 be de 00 01 1f aa bb cc")},
        {"two-byte element header past block",
         hex("90 60 00 01 00 00 00 01 00 00 00 01 10 00 00 01 00 00 00 05")},
        {"two-byte element past block", hex("90 60 00 01 00 00 00 01 00 00 00 01 10 00 00 01 05 04 aa bb")},
        {"padding count zero", hex("a0 60 00 01 00 00 00 01 00 00 00 01 aa 00")},
        {"padding count beyond payload", hex("a0 60 00 01 00 00 00 01 00 00 00 01 aa 03")},
        {"padding with no payload", hex("a0 60 00 01 00 00 00 01 00 00 00 01")},
        {"more than 32 elements", tooMany},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = rtp::parse(c.bytes);
        ASSERT_FALSE(h.ok());
        EXPECT_NE(h.error().text().find("malformed rtp packet"), std::string::npos) << h.error().text();
    }
}

TEST(RtpParse, EveryTruncationStaysInside) {
    // A cut packet either fails or describes exactly the bytes it has.
    for (const Bytes* p : {&kFfmpegPacket, &kOneBytePacket, &kTwoBytePacket, &kCsrcPacket}) {
        for (std::size_t n = 0; n <= p->size(); ++n) {
            std::span<const std::uint8_t> cut(p->data(), n);
            auto h = rtp::parse(cut);
            if (!h.ok()) continue;
            EXPECT_EQ(h->headerSize + h->payloadSize + h->paddingSize, n);
            for (const auto& e : h->extensions.all()) {
                EXPECT_GE(e.data.data(), p->data());
                EXPECT_LE(e.data.data() + e.data.size(), p->data() + n);
            }
        }
    }
}

TEST(Rtp, Demultiplex) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool rtp, rtcp;
    };
    const Case cases[] = {
        {"rtp pt 96", kFfmpegPacket, true, false},
        {"rtp pt 111 with marker", kOneBytePacket, true, false},
        {"rtcp sender report", hex("80 c8 00 06 de ad be ef 00 00 00 00 00 00 00 00"), true, true},
        {"rtcp psfb", hex("81 ce 00 02 00 00 00 01 de ad be ef"), true, true},
        {"stun", hex("00 01 00 00 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00"), false, false},
        {"dtls", hex("16 fe fd 00 00 00 00 00 00 00 00 00 00"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rtp::looksLikeRtp(c.bytes), c.rtp);
        EXPECT_EQ(rtp::looksLikeRtcp(c.bytes), c.rtcp);
    }
}

TEST(Rtp, RewriteInPlaceKeepsTheRest) {
    Bytes p = kOneBytePacket;
    rtp::rewriteInPlace(p, 0x01020304, 108);
    auto h = rtp::parse(p);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->ssrc, 0x01020304u);
    EXPECT_EQ(h->payloadType, 108);
    EXPECT_TRUE(h->marker);
    EXPECT_EQ(h->sequence, 7);
    EXPECT_EQ(h->timestamp, 960u);
    EXPECT_EQ(h->extensions.count, 3u);
    // Only bytes 1 (payload type) and 8-11 (SSRC) change.
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (i == 1 || (i >= 8 && i < 12)) continue;
        EXPECT_EQ(p[i], kOneBytePacket[i]) << i;
    }
}

TEST(RtpWrite, TrackWriterCases) {
    const auto delay = rtp::playoutDelay(0, 0);
    const auto seq = rtp::transportSequence(0xABCD);
    const auto mid = bytesOf("0");
    const Bytes longMid = bytesOf("a-mid-of-17-chars");
    const rtp::Extension ours[] = {{9, mid}, {5, delay}, {4, seq}};
    const rtp::Extension high[] = {{15, mid}};
    const rtp::Extension tooLong[] = {{9, longMid}};
    const rtp::Extension empty[] = {{9, {}}};

    struct Case {
        const char* name;
        const Bytes& in;
        std::span<const rtp::Extension> set;
        std::uint16_t profile;           // expected form
        std::vector<std::uint8_t> kept;  // ids of the input that must survive unchanged
    };
    const Case cases[] = {
        {"ffmpeg packet gains a block", kFfmpegPacket, ours, 0xBEDE, {}},
        {"chromium packet: 4 and 9 replaced, 14 kept", kOneBytePacket, ours, 0xBEDE, {14}},
        {"two-byte input stays two-byte", kTwoBytePacket, ours, 0x1000, {1, 2}},
        {"id 15 needs the two-byte form", kFfmpegPacket, high, 0x1000, {}},
        {"17-byte element needs the two-byte form", kFfmpegPacket, tooLong, 0x1000, {}},
        {"empty element needs the two-byte form", kOneBytePacket, empty, 0x1000, {4, 14}},
        {"nothing to set keeps the packet's own", kOneBytePacket, {}, 0xBEDE, {4, 9, 14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = rtp::parse(c.in);
        ASSERT_TRUE(in.ok());
        std::array<std::uint8_t, 1500> buf{};
        auto n = rtp::writePacket(c.in, *in, {0x11223344, 108, c.set}, buf);
        ASSERT_TRUE(n.ok()) << n.error().text();
        EXPECT_LE(*n, rtp::writtenSize(*in, c.set));
        std::span<const std::uint8_t> outBytes(buf.data(), *n);
        auto out = rtp::parse(outBytes);
        ASSERT_TRUE(out.ok()) << out.error().text();
        EXPECT_EQ(out->ssrc, 0x11223344u);
        EXPECT_EQ(out->payloadType, 108);
        EXPECT_EQ(out->marker, in->marker);
        EXPECT_EQ(out->sequence, in->sequence);
        EXPECT_EQ(out->timestamp, in->timestamp);
        EXPECT_EQ(out->extensionProfile, c.profile);
        EXPECT_EQ(out->paddingSize, in->paddingSize);
        // The payload arrives unchanged.
        EXPECT_TRUE(std::equal(c.in.begin() + std::ptrdiff_t(in->headerSize), c.in.end(),
                               outBytes.begin() + std::ptrdiff_t(out->headerSize), outBytes.end()));
        for (const auto& e : c.set) {
            auto got = out->extensions.find(e.id);
            ASSERT_TRUE(got.has_value()) << int(e.id);
            EXPECT_TRUE(std::equal(got->begin(), got->end(), e.data.begin(), e.data.end())) << int(e.id);
        }
        for (auto id : c.kept) {
            auto was = in->extensions.find(id);
            auto got = out->extensions.find(id);
            ASSERT_TRUE(got.has_value()) << int(id);
            EXPECT_TRUE(std::equal(got->begin(), got->end(), was->begin(), was->end())) << int(id);
        }
        EXPECT_EQ(out->extensions.count, c.kept.size() + c.set.size());
    }
}

TEST(RtpWrite, CsrcsAndForeignProfiles) {
    auto in = rtp::parse(kCsrcPacket);
    ASSERT_TRUE(in.ok());
    std::array<std::uint8_t, 64> buf{};
    // Without anything to set, a block in a foreign profile travels unchanged.
    auto n = rtp::writePacket(kCsrcPacket, *in, {7, 100, {}}, buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    auto out = rtp::parse(std::span<const std::uint8_t>(buf.data(), *n));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->csrcCount, 2);
    EXPECT_EQ(out->csrc[1], 2u);
    EXPECT_EQ(out->extensionProfile, 0x0001);
    EXPECT_EQ(out->ssrc, 7u);
    // It cannot be merged with ours.
    const auto delay = rtp::playoutDelay(0, 0);
    const rtp::Extension set[] = {{5, delay}};
    EXPECT_FALSE(rtp::writePacket(kCsrcPacket, *in, {7, 100, set}, buf).ok());
}

TEST(RtpWrite, RefusesWhatDoesNotFit) {
    auto in = rtp::parse(kFfmpegPacket);
    ASSERT_TRUE(in.ok());
    const auto delay = rtp::playoutDelay(0, 0);
    const rtp::Extension set[] = {{5, delay}};
    std::array<std::uint8_t, 35> small{};  // needs 12 + 8 + 16 = 36
    EXPECT_FALSE(rtp::writePacket(kFfmpegPacket, *in, {1, 96, set}, small).ok());
    std::array<std::uint8_t, 36> exact{};
    EXPECT_TRUE(rtp::writePacket(kFfmpegPacket, *in, {1, 96, set}, exact).ok());
    // A header that belongs to another packet is refused rather than trusted.
    std::array<std::uint8_t, 1500> buf{};
    EXPECT_FALSE(rtp::writePacket(kOneBytePacket, *in, {1, 96, set}, buf).ok());
    const rtp::Extension reserved[] = {{0, delay}};
    EXPECT_FALSE(rtp::writePacket(kFfmpegPacket, *in, {1, 96, reserved}, buf).ok());
}

TEST(RtpWrite, NeverWritesWhatItWouldNotRead) {
    // Found by fuzz_rtp: a packet with the most elements the parser takes, plus ours, made a packet
    // the parser refused. The writer refuses it instead.
    Bytes full = hex("90 60 00 01 00 00 00 01 00 00 00 01 be de 00 10");
    for (int i = 0; i < 32; ++i) {
        full.push_back(0x20);  // id 2, one byte
        full.push_back(0xaa);
    }
    auto in = rtp::parse(full);
    ASSERT_TRUE(in.ok()) << in.error().text();
    ASSERT_EQ(in->extensions.count, rtp::kMaxExtensions);
    const auto delay = rtp::playoutDelay(0, 0);
    const rtp::Extension one[] = {{5, delay}};
    std::array<std::uint8_t, 1500> buf{};
    EXPECT_FALSE(rtp::writePacket(full, *in, {1, 96, one}, buf).ok());
    // Setting the id the packet repeats replaces every copy of it, and that is written.
    const rtp::Extension same[] = {{2, delay}};
    auto n = rtp::writePacket(full, *in, {1, 96, same}, buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    auto out = rtp::parse(std::span<const std::uint8_t>(buf.data(), *n));
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->extensions.count, 1u);
}

TEST(Rtp, BuildRoundTrips) {
    rtp::Header h;
    h.marker = true;
    h.payloadType = 111;
    h.sequence = 65535;
    h.timestamp = 0xFFFFFFFF;
    h.ssrc = 42;
    h.csrcCount = 1;
    h.csrc[0] = 99;
    const auto level = Bytes{0x7f};
    const rtp::Extension ext[] = {{1, level}};
    const Bytes payload = {1, 2, 3};
    auto b = rtp::build(h, ext, payload, 5);
    ASSERT_TRUE(b.ok()) << b.error().text();
    auto p = rtp::parse(*b);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_TRUE(p->marker);
    EXPECT_EQ(p->sequence, 65535);
    EXPECT_EQ(p->timestamp, 0xFFFFFFFFu);
    EXPECT_EQ(p->csrc[0], 99u);
    EXPECT_EQ(p->paddingSize, 5u);
    EXPECT_EQ(p->payloadSize, 3u);
    EXPECT_EQ(*p->extensions.find(1)->data(), 0x7f);
    EXPECT_FALSE(rtp::build(h, ext, payload, 256).ok());
}

TEST(Rtp, PlayoutDelayAndTransportSequenceValues) {
    struct Case {
        std::uint16_t min, max;
        const char* hex;
    };
    const Case cases[] = {
        {0, 0, "000000"},          // what the host sends: render at once
        {10, 100, "00a064"},       // 100 ms .. 1 s
        {4095, 4095, "ffffff"},    // the 12-bit limits
        {1, 4096, "001000"},       // values keep their low 12 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto v = rtp::playoutDelay(c.min, c.max);
        EXPECT_EQ(hexEncode(v), c.hex);
        auto back = rtp::readPlayoutDelay(v);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->first, c.min & 0x0FFF);
        EXPECT_EQ(back->second, c.max & 0x0FFF);
    }
    EXPECT_FALSE(rtp::readPlayoutDelay(Bytes{0, 0}).has_value());
    EXPECT_EQ(hexEncode(rtp::transportSequence(0x0102)), "0102");
    EXPECT_EQ(rtp::readTransportSequence(rtp::transportSequence(65535)), 65535);
    EXPECT_FALSE(rtp::readTransportSequence(Bytes{1}).has_value());
}
