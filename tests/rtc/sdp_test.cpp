#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rtc/sdp.hpp"

using namespace corvantis;
using namespace corvantis::rtc;

namespace {

std::string readFixture(const char* name) {
    std::ifstream f(std::string(CORVANTIS_RTC_TEST_DATA) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_FALSE(s.str().empty()) << name;
    return s.str();
}

// Debian Chromium 156's offer as the viewer makes it: recvonly video, sendrecv audio without a track
// (Opus preferred), data channels "control" and "pointer".
const std::string& chromiumOffer() {
    static const std::string s = readFixture("chromium156_recvonly_offer.sdp");
    return s;
}
const std::string& chromiumOfferWithCandidates() {
    static const std::string s = readFixture("chromium156_recvonly_offer_candidates.sdp");
    return s;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

// Drops every line that contains `needle`.
std::string dropLines(const std::string& s, std::string_view needle) {
    std::string out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) == std::string::npos) out += line + "\n";
    }
    return out;
}

bool hasLine(const std::string& sdp, std::string_view line) {
    return sdp.find(std::string(line) + "\r\n") != std::string::npos;
}

sdp::LocalTrack videoTrack(int level = 0x1f) {
    char fmtp[96];
    std::snprintf(fmtp, sizeof fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e0%02x", level);
    return {0x11223344, "corvantis-cname", "corvantis", "desktop", fmtp};
}

sdp::LocalTrack audioTrack() { return {0x55667788, "corvantis-cname", "corvantis", "system-audio", "minptime=10;useinbandfec=1"}; }

sdp::AnswerOptions options() {
    sdp::AnswerOptions o;
    o.sessionId = 4242;
    o.iceUfrag = "hostUfrag";
    o.icePwd = "hostPasswordHostPassword";
    o.fingerprint = {"sha-256", Bytes(32, 0xAB)};
    o.address = {10, 77, 0, 1};
    o.port = 40000;
    o.video = videoTrack();
    return o;
}

Result<sdp::Answer> answer(const std::string& offerText, const sdp::AnswerOptions& o) {
    auto offer = sdp::parse(offerText);
    if (!offer.ok()) return offer.error();
    return sdp::buildAnswer(*offer, o);
}

}  // namespace

TEST(SdpParse, ChromiumOffer) {
    auto sd = sdp::parse(chromiumOffer());
    ASSERT_TRUE(sd.ok()) << sd.error().text();
    EXPECT_EQ(sd->bundle, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_FALSE(sd->iceLite);
    ASSERT_EQ(sd->media.size(), 3u);

    const auto& video = sd->media[0];
    EXPECT_EQ(video.kind, "video");
    EXPECT_EQ(video.mid, "0");
    EXPECT_EQ(video.direction, sdp::Direction::RecvOnly);
    EXPECT_EQ(video.protocol, "UDP/TLS/RTP/SAVPF");
    EXPECT_TRUE(video.rtcpMux);
    EXPECT_TRUE(video.rtcpRsize);
    EXPECT_EQ(video.iceUfrag, "0y3I");
    EXPECT_EQ(video.icePwd, "7ebKgfCh65tHdo9i/GtvS/za");
    ASSERT_TRUE(video.fingerprint.has_value());
    EXPECT_EQ(video.fingerprint->algorithm, "sha-256");
    EXPECT_EQ(video.fingerprint->digest.size(), 32u);
    EXPECT_EQ(video.fingerprint->toString(),
              "sha-256 86:D1:2F:48:9B:93:98:6C:56:57:8A:A9:40:B3:92:AB:CB:8B:23:19:04:9B:3C:C8:76:D1:74:4E:D5:40:6A:0A");
    EXPECT_EQ(video.setup, "actpass");
    EXPECT_EQ(video.formats.size(), video.codecs.size());  // every payload type has an rtpmap
    const auto* h264 = video.codec(108);
    ASSERT_NE(h264, nullptr);
    EXPECT_EQ(h264->name, "H264");
    EXPECT_EQ(h264->clockRate, 90000u);
    EXPECT_EQ(h264->fmtpParam("profile-level-id"), "42e01f");
    EXPECT_EQ(h264->fmtpParam("PACKETIZATION-MODE"), "1");
    EXPECT_EQ(h264->feedback,
              (std::vector<std::string>{"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}));
    ASSERT_NE(video.codec(97), nullptr);
    EXPECT_EQ(video.codec(97)->fmtp, "apt=96");
    ASSERT_NE(video.extmap(sdp::kPlayoutDelayUri), nullptr);
    EXPECT_EQ(video.extmap(sdp::kPlayoutDelayUri)->id, 5);
    EXPECT_EQ(video.extmap(sdp::kTransportCCUri)->id, 4);
    EXPECT_EQ(video.extmap(sdp::kMidUri)->id, 9);
    EXPECT_FALSE(video.extmap(sdp::kMidUri)->direction.has_value());

    const auto& audio = sd->media[1];
    EXPECT_EQ(audio.kind, "audio");
    EXPECT_EQ(audio.direction, sdp::Direction::SendRecv);
    ASSERT_EQ(audio.codecs.size(), 1u);
    EXPECT_EQ(audio.codecs[0].name, "opus");
    EXPECT_EQ(audio.codecs[0].channels, 2);
    EXPECT_EQ(audio.ssrcList(), (std::vector<std::uint32_t>{2135936829u}));
    EXPECT_EQ(audio.ssrcs[0].name, "cname");
    EXPECT_EQ(audio.ssrcs[0].value, "R1xl9LHmJU9t5B1F");
    EXPECT_EQ(audio.extmap(sdp::kMidUri)->id, 9);

    const auto& app = sd->media[2];
    EXPECT_EQ(app.kind, "application");
    EXPECT_EQ(app.protocol, "UDP/DTLS/SCTP");
    EXPECT_EQ(app.formats, (std::vector<std::string>{"webrtc-datachannel"}));
    EXPECT_EQ(app.sctpPort, 5000);
    EXPECT_EQ(app.maxMessageSize, 262144u);
    EXPECT_TRUE(app.candidates.empty());
}

TEST(SdpParse, CandidatesAndLineEnds) {
    auto crlf = sdp::parse(chromiumOfferWithCandidates());
    ASSERT_TRUE(crlf.ok()) << crlf.error().text();
    ASSERT_EQ(crlf->media[0].candidates.size(), 1u);
    const auto& c = crlf->media[0].candidates[0];
    EXPECT_EQ(c.foundation, "2644397565");
    EXPECT_EQ(c.component, 1);
    EXPECT_EQ(c.transport, "udp");
    EXPECT_EQ(c.priority, 2113937151u);
    EXPECT_EQ(c.address, "10.77.0.2");
    EXPECT_EQ(c.port, 54198);
    EXPECT_EQ(c.type, "host");
    EXPECT_EQ(c.extensions.size(), 2u);
    EXPECT_EQ(crlf->media[0].port, 54198);

    // The same text with bare LF line ends reads the same.
    auto lf = sdp::parse(replaceAll(chromiumOfferWithCandidates(), "\r\n", "\n"));
    ASSERT_TRUE(lf.ok()) << lf.error().text();
    EXPECT_EQ(lf->media.size(), crlf->media.size());
    EXPECT_EQ(lf->media[2].candidates[0].port, crlf->media[2].candidates[0].port);
    EXPECT_EQ(lf->media[1].icePwd, crlf->media[1].icePwd);
}

TEST(SdpParse, SessionLevelTransportAttributesAreInherited) {
    const std::string text =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
        "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
        "a=fingerprint:sha-256 01:02\r\na=setup:active\r\n"
        "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=ice-ufrag:wxyz\r\na=rtpmap:111 opus/48000/2\r\n";
    auto sd = sdp::parse(text);
    ASSERT_TRUE(sd.ok()) << sd.error().text();
    EXPECT_EQ(sd->media[0].iceUfrag, "abcd");
    EXPECT_EQ(sd->media[0].setup, "active");
    EXPECT_EQ(sd->media[0].fingerprint->digest, (Bytes{1, 2}));
    EXPECT_EQ(sd->media[1].iceUfrag, "wxyz");  // its own wins
    EXPECT_EQ(sd->media[1].icePwd, "0123456789012345678901");
    EXPECT_EQ(sd->media[1].extmap(sdp::kMidUri)->id, 3);
}

TEST(SdpParse, Sha256FingerprintIsPreferred) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    struct Case {
        const char* name;
        std::string text;
        const char* algorithm;
    };
    const Case cases[] = {
        {"sha-1 then sha-256", head + app + "a=fingerprint:sha-1 01:02\r\na=fingerprint:sha-256 03:04\r\n", "sha-256"},
        {"sha-256 then sha-1", head + app + "a=fingerprint:SHA-256 03:04\r\na=fingerprint:sha-1 01:02\r\n", "sha-256"},
        {"only sha-512", head + app + "a=fingerprint:sha-512 05:06\r\n", "sha-512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sd = sdp::parse(c.text);
        ASSERT_TRUE(sd.ok()) << sd.error().text();
        ASSERT_TRUE(sd->media[0].fingerprint.has_value());
        EXPECT_EQ(sd->media[0].fingerprint->algorithm, c.algorithm);
    }
}

TEST(SdpParse, MalformedDescriptionsAreRefused) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"no version", "o=- 1 1 IN IP4 0.0.0.0\r\n"},
        {"version 1", "v=1\r\n"},
        {"not type=value", head + "garbage\r\n"},
        {"m line too short", head + "m=video 9 UDP/TLS/RTP/SAVPF\r\n"},
        {"m line port", head + "m=video 70000 UDP/TLS/RTP/SAVPF 96\r\n"},
        {"rtpmap without rate", head + video + "a=rtpmap:96 VP8\r\n"},
        {"rtpmap payload type 128", head + video + "a=rtpmap:128 VP8/90000\r\n"},
        {"rtpmap rate text", head + video + "a=rtpmap:96 VP8/ninety\r\n"},
        {"fmtp payload type", head + video + "a=fmtp:x apt=1\r\n"},
        {"rtcp-fb without value", head + video + "a=rtcp-fb:96\r\n"},
        {"extmap id 0", head + video + "a=extmap:0 urn:x\r\n"},
        {"extmap id 256", head + video + "a=extmap:256 urn:x\r\n"},
        {"extmap bad direction", head + video + "a=extmap:2/sideways urn:x\r\n"},
        {"fingerprint odd hex", head + "a=fingerprint:sha-256 AB:C\r\n"},
        {"fingerprint trailing colon", head + "a=fingerprint:sha-256 AB:\r\n"},
        {"candidate short", head + video + "a=candidate:1 1 udp 1 10.0.0.1 9 typ\r\n"},
        {"candidate port", head + video + "a=candidate:1 1 udp 1 10.0.0.1 99999 typ host\r\n"},
        {"candidate odd extension", head + video + "a=candidate:1 1 udp 1 10.0.0.1 9 typ host generation\r\n"},
        {"ssrc without attribute", head + video + "a=ssrc:1234\r\n"},
        {"sctp-port text", head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:x\r\n"},
        {"too long", head + std::string(sdp::kMaxDescription, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sd = sdp::parse(c.text);
        ASSERT_FALSE(sd.ok());
        EXPECT_NE(sd.error().text().find("invalid session description"), std::string::npos) << sd.error().text();
    }
}

TEST(SdpParse, EveryPrefixOfTheOfferIsHandled) {
    // Cutting the offer anywhere gives a description or an error, never a crash (ASan runs watch this).
    // A prefix that ends at a line end is a shorter valid description with as many sections as it
    // has m= lines.
    const std::string_view text = chromiumOfferWithCandidates();
    for (std::size_t n = 0; n <= text.size(); ++n) {
        auto prefix = text.substr(0, n);
        auto sd = sdp::parse(prefix);
        if (!sd.ok()) {
            EXPECT_NE(sd.error().text().find("invalid session description"), std::string::npos) << n;
            continue;
        }
        if (n > 0 && prefix.back() == '\n') {
            std::size_t sections = 0;
            for (auto pos = prefix.find("\nm="); pos != std::string_view::npos; pos = prefix.find("\nm=", pos + 1)) {
                ++sections;
            }
            EXPECT_EQ(sd->media.size(), sections) << n;
        }
    }
    EXPECT_FALSE(sdp::parse(text.substr(0, 2)).ok());
}

TEST(SdpAnswer, ChromiumOfferWithEveryTrack) {
    auto o = options();
    o.video = videoTrack(42);
    o.audio = audioTrack();
    auto a = answer(chromiumOffer(), o);
    ASSERT_TRUE(a.ok()) << a.error().text();
    const auto& s = a->sdp;

    EXPECT_EQ(s.rfind("v=0\r\n", 0), 0u);
    EXPECT_TRUE(hasLine(s, "a=group:BUNDLE 0 1 2"));
    EXPECT_TRUE(hasLine(s, "a=ice-lite"));
    EXPECT_TRUE(hasLine(s, "a=msid-semantic: WMS corvantis"));
    EXPECT_TRUE(hasLine(s, "m=video 40000 UDP/TLS/RTP/SAVPF 108"));
    EXPECT_TRUE(hasLine(s, "a=rtpmap:108 H264/90000"));
    // The answer states our own level (42 -> 2a) on the offer's payload number.
    EXPECT_TRUE(hasLine(s, "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e02a"));
    EXPECT_TRUE(hasLine(s, "a=rtcp-fb:108 nack"));
    EXPECT_TRUE(hasLine(s, "a=rtcp-fb:108 nack pli"));
    EXPECT_TRUE(hasLine(s, "a=rtcp-fb:108 transport-cc"));
    EXPECT_FALSE(hasLine(s, "a=rtcp-fb:108 goog-remb"));
    EXPECT_TRUE(hasLine(s, "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"));
    EXPECT_TRUE(hasLine(s, "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid"));
    EXPECT_TRUE(hasLine(s, "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"));
    EXPECT_FALSE(s.find("abs-send-time") != std::string::npos);  // not ours to write
    EXPECT_TRUE(hasLine(s, "a=sendonly"));
    EXPECT_TRUE(hasLine(s, "a=msid:corvantis desktop"));
    EXPECT_TRUE(hasLine(s, "a=ssrc:287454020 cname:corvantis-cname"));
    EXPECT_TRUE(hasLine(s, "a=ssrc:287454020 msid:corvantis desktop"));
    EXPECT_TRUE(hasLine(s, "m=audio 40000 UDP/TLS/RTP/SAVPF 111"));
    EXPECT_TRUE(hasLine(s, "a=sendrecv"));
    EXPECT_TRUE(hasLine(s, "a=rtpmap:111 opus/48000/2"));
    EXPECT_TRUE(hasLine(s, "a=fmtp:111 minptime=10;useinbandfec=1"));
    EXPECT_TRUE(hasLine(s, "a=msid:corvantis system-audio"));
    EXPECT_TRUE(hasLine(s, "m=application 40000 UDP/DTLS/SCTP webrtc-datachannel"));
    EXPECT_TRUE(hasLine(s, "a=sctp-port:5000"));
    EXPECT_TRUE(hasLine(s, "a=max-message-size:65536"));
    EXPECT_TRUE(hasLine(s, "a=setup:passive"));
    EXPECT_TRUE(hasLine(s, "a=candidate:1 1 udp 2130706431 10.77.0.1 40000 typ host"));
    EXPECT_TRUE(hasLine(s, "c=IN IP4 10.77.0.1"));
    EXPECT_EQ(sdp::videoExtMapID(s, sdp::kPlayoutDelayUri), 5);

    ASSERT_NE(a->video(), nullptr);
    EXPECT_EQ(a->video()->payloadType, 108);
    EXPECT_EQ(a->video()->playoutDelayExt, 5);
    EXPECT_EQ(a->video()->midExt, 9);
    EXPECT_EQ(a->video()->transportCCExt, 4);
    EXPECT_TRUE(a->video()->nack && a->video()->pli && a->video()->fir && a->video()->transportCC);
    EXPECT_TRUE(a->video()->sends());
    EXPECT_FALSE(a->video()->receives());
    ASSERT_NE(a->audio(), nullptr);
    EXPECT_EQ(a->audio()->direction, sdp::Direction::SendRecv);
    EXPECT_EQ(a->audio()->remoteSsrcs, (std::vector<std::uint32_t>{2135936829u}));
    EXPECT_EQ(a->audio()->playoutDelayExt, 0);  // video only
    ASSERT_NE(a->application(), nullptr);
    EXPECT_EQ(a->application()->remoteSctpPort, 5000);
    EXPECT_EQ(a->application()->remoteMaxMessageSize, 262144u);
    EXPECT_EQ(a->remoteUfrag, "0y3I");
    EXPECT_EQ(a->remotePwd, "7ebKgfCh65tHdo9i/GtvS/za");
    EXPECT_EQ(a->remoteFingerprint.digest.size(), 32u);
    EXPECT_EQ(a->remoteSetup, "actpass");

    // Our own answer reads back with our parser, as the browser's own would.
    auto back = sdp::parse(s);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_TRUE(back->iceLite);
    ASSERT_EQ(back->media.size(), 3u);
    for (const auto& m : back->media) {
        SCOPED_TRACE(m.mid);
        EXPECT_EQ(m.setup, "passive");
        EXPECT_EQ(m.iceUfrag, "hostUfrag");
        EXPECT_EQ(m.fingerprint->digest, Bytes(32, 0xAB));
        ASSERT_EQ(m.candidates.size(), 1u);
        EXPECT_TRUE(m.endOfCandidates);
    }
}

TEST(SdpAnswer, AudioSectionFollowsWhatEachSideCanDo) {
    struct Case {
        const char* name;
        const char* offeredDirection;
        bool audioTrack;
        bool receiveAudio;
        bool accepted;
        sdp::Direction answered;
    };
    const Case cases[] = {
        {"system sound and microphone", "sendrecv", true, true, true, sdp::Direction::SendRecv},
        {"microphone only (no audio track)", "sendrecv", false, true, true, sdp::Direction::RecvOnly},
        {"system sound only", "sendrecv", true, false, true, sdp::Direction::SendOnly},
        {"viewer only receives", "recvonly", true, true, true, sdp::Direction::SendOnly},
        {"viewer only sends", "sendonly", true, true, true, sdp::Direction::RecvOnly},
        {"nothing to do", "sendrecv", false, false, false, sdp::Direction::Inactive},
        {"viewer inactive", "inactive", true, true, false, sdp::Direction::Inactive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = replaceAll(chromiumOffer(), "a=sendrecv", std::string("a=") + c.offeredDirection);
        auto o = options();
        if (c.audioTrack) o.audio = audioTrack();
        o.receiveAudio = c.receiveAudio;
        auto a = answer(offer, o);
        ASSERT_TRUE(a.ok()) << a.error().text();
        EXPECT_EQ(a->media[1].accepted, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(a->media[1].direction, c.answered);
            EXPECT_EQ(a->bundle, (std::vector<std::string>{"0", "1", "2"}));
            EXPECT_EQ(a->sdp.find("a=msid:corvantis system-audio") != std::string::npos,
                      c.answered == sdp::Direction::SendRecv || c.answered == sdp::Direction::SendOnly);
            // The offer names no NACK for Opus: we ask for it exactly where we receive the microphone.
            const bool receives = c.answered == sdp::Direction::SendRecv || c.answered == sdp::Direction::RecvOnly;
            EXPECT_EQ(hasLine(a->sdp, "a=rtcp-fb:111 nack"), receives);
            EXPECT_EQ(a->media[1].nack, receives);
        } else {
            EXPECT_TRUE(hasLine(a->sdp, "m=audio 0 UDP/TLS/RTP/SAVPF 111"));
            EXPECT_TRUE(hasLine(a->sdp, "a=group:BUNDLE 0 2"));
        }
    }
    // Without audioNack the microphone is taken as it comes.
    auto o = options();
    o.audio = audioTrack();
    o.audioNack = false;
    auto a = answer(chromiumOffer(), o);
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_FALSE(hasLine(a->sdp, "a=rtcp-fb:111 nack"));
    EXPECT_FALSE(a->media[1].nack);
}

TEST(SdpAnswer, H264ChoiceFollowsModeAndProfile) {
    // Rewrites the fmtp of every H.264 payload of the Chromium offer except `keep`, so that only the
    // listed candidate can match.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> replace;  // text substitutions in the offer
        int payloadType;  // -1: the answer must fail
    };
    const std::string m1 = "packetization-mode=1;profile-level-id=";
    const Case cases[] = {
        {"chromium picks 42e01f mode 1", {}, 108},
        {"upper-case profile", {{m1 + "42e01f", m1 + "42E01F"}}, 108},
        {"higher level still matches", {{m1 + "42e01f", m1 + "42e034"}}, 108},
        {"only mode 0 left", {{m1 + "42e01f", "packetization-mode=0;profile-level-id=42e01f"}}, -1},
        {"baseline 42001f is another profile", {{m1 + "42e01f", m1 + "42001f"}}, -1},
        {"no profile-level-id", {{m1 + "42e01f", "packetization-mode=1"}}, -1},
        {"no H.264 at all", {{"H264/90000", "H265/90000"}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = chromiumOffer();
        for (const auto& [from, to] : c.replace) offer = replaceAll(offer, from, to);
        auto a = answer(offer, options());
        if (c.payloadType < 0) {
            ASSERT_FALSE(a.ok());
            EXPECT_NE(a.error().text().find("H.264"), std::string::npos) << a.error().text();
        } else {
            ASSERT_TRUE(a.ok()) << a.error().text();
            EXPECT_EQ(a->video()->payloadType, c.payloadType);
        }
    }
    // The offer's own number is used, whatever it is.
    auto renumbered = replaceAll(replaceAll(chromiumOffer(), " 108", " 127"), ":108", ":127");
    auto a = answer(renumbered, options());
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(a->video()->payloadType, 127);
    EXPECT_TRUE(hasLine(a->sdp, "m=video 40000 UDP/TLS/RTP/SAVPF 127"));
}

TEST(SdpAnswer, ExtensionDirections) {
    struct Case {
        const char* offered;
        const char* answered;  // nullptr: not in the answer
        int writable;
    };
    const Case cases[] = {
        {"a=extmap:5 ", "a=extmap:5 ", 5},
        {"a=extmap:5/recvonly ", "a=extmap:5/sendonly ", 5},
        {"a=extmap:5/sendrecv ", "a=extmap:5/sendrecv ", 5},
        {"a=extmap:5/sendonly ", "a=extmap:5/recvonly ", 0},
        {"a=extmap:5/inactive ", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        auto offer = replaceAll(chromiumOffer(), "a=extmap:5 ", c.offered);
        auto a = answer(offer, options());
        ASSERT_TRUE(a.ok()) << a.error().text();
        EXPECT_EQ(a->video()->playoutDelayExt, c.writable);
        auto pos = a->sdp.find("rtp-hdrext/playout-delay");
        if (c.answered) {
            EXPECT_TRUE(hasLine(a->sdp, std::string(c.answered) + std::string(sdp::kPlayoutDelayUri)));
        } else {
            EXPECT_EQ(pos, std::string::npos);
        }
    }
    // Without playout-delay in the offer the answer has none and the identifier is 0.
    auto a = answer(dropLines(chromiumOffer(), "playout-delay"), options());
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->video()->playoutDelayExt, 0);
    EXPECT_EQ(sdp::videoExtMapID(a->sdp, sdp::kPlayoutDelayUri), 0);
}

TEST(SdpAnswer, OffersWeCannotAnswer) {
    struct Case {
        const char* name;
        std::string offer;
        const char* error;
    };
    const Case cases[] = {
        {"no fingerprint", dropLines(chromiumOffer(), "a=fingerprint"), "fingerprint"},
        {"offerer wants to be the DTLS server", replaceAll(chromiumOffer(), "a=setup:actpass", "a=setup:passive"),
         "DTLS server"},
        {"no ice-pwd", dropLines(chromiumOffer(), "a=ice-pwd"), "ICE credentials"},
        {"short ice-pwd", replaceAll(chromiumOffer(), "7ebKgfCh65tHdo9i/GtvS/za", "short"), "ICE credentials"},
        {"video only sends", replaceAll(chromiumOffer(), "a=recvonly", "a=sendonly"), "H.264"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = answer(c.offer, options());
        ASSERT_FALSE(a.ok());
        EXPECT_NE(a.error().text().find(c.error), std::string::npos) << a.error().text();
    }
}

TEST(SdpAnswer, SectionsOutsideTheTransportAreRejected) {
    // One ICE/DTLS transport serves the session: a section outside BUNDLE, one with other ICE
    // credentials and a second video section get port 0 and stay out of the answer's group.
    const auto& offer = chromiumOffer();
    auto audioStart = offer.find("m=audio");
    auto appStart = offer.find("m=application");
    auto videoPart = offer.substr(0, audioStart);
    auto audioPart = offer.substr(audioStart, appStart - audioStart);
    auto appPart = offer.substr(appStart);
    auto secondVideo = replaceAll(videoPart.substr(videoPart.find("m=video")), "a=mid:0", "a=mid:3");

    struct Case {
        const char* name;
        std::string offer;
        std::vector<bool> accepted;
        const char* group;
    };
    const Case cases[] = {
        {"audio outside BUNDLE", replaceAll(offer, "a=group:BUNDLE 0 1 2", "a=group:BUNDLE 0 2"),
         {true, false, true}, "a=group:BUNDLE 0 2"},
        {"audio with other ICE credentials",
         videoPart + replaceAll(audioPart, "a=ice-ufrag:0y3I", "a=ice-ufrag:zzzz") + appPart, {true, false, true},
         "a=group:BUNDLE 0 2"},
        {"second video section", replaceAll(offer, "a=group:BUNDLE 0 1 2", "a=group:BUNDLE 0 1 2 3") + secondVideo,
         {true, true, true, false}, "a=group:BUNDLE 0 1 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        o.audio = audioTrack();
        auto a = answer(c.offer, o);
        ASSERT_TRUE(a.ok()) << a.error().text();
        ASSERT_EQ(a->media.size(), c.accepted.size());
        for (std::size_t i = 0; i < c.accepted.size(); ++i) EXPECT_EQ(a->media[i].accepted, c.accepted[i]) << i;
        EXPECT_TRUE(hasLine(a->sdp, c.group));
        auto back = sdp::parse(a->sdp);
        ASSERT_TRUE(back.ok()) << back.error().text();
        for (std::size_t i = 0; i < c.accepted.size(); ++i) {
            EXPECT_EQ(back->media[i].port != 0, bool(c.accepted[i])) << i;
            EXPECT_EQ(back->media[i].mid, a->media[i].mid);
        }
    }
}

TEST(SdpAnswer, DataChannelsOnly) {
    // Without a video track the answer serves only what it can: here the application section.
    auto o = options();
    o.video.reset();
    o.receiveAudio = false;
    auto a = answer(chromiumOffer(), o);
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(a->video(), nullptr);
    EXPECT_EQ(a->audio(), nullptr);
    ASSERT_NE(a->application(), nullptr);
    EXPECT_TRUE(hasLine(a->sdp, "a=group:BUNDLE 2"));
    EXPECT_TRUE(hasLine(a->sdp, "a=msid-semantic: WMS"));
}

TEST(Sdp, OffersOpus) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> replace;
        bool opus;
    };
    const Case cases[] = {
        {"chromium offer", {}, true},
        {"upper-case name", {{"opus/48000/2", "OPUS/48000/2"}}, true},
        {"sendonly", {{"a=sendrecv", "a=sendonly"}}, false},
        {"inactive", {{"a=sendrecv", "a=inactive"}}, false},
        {"port 0", {{"m=audio 9", "m=audio 0"}}, false},
        {"mono only", {{"opus/48000/2", "opus/48000"}}, false},
        {"extra field", {{"a=rtpmap:111 opus/48000/2", "a=rtpmap:111 opus/48000/2 x"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = chromiumOffer();
        for (const auto& [from, to] : c.replace) text = replaceAll(text, from, to);
        auto sd = sdp::parse(text);
        if (!sd.ok()) {
            EXPECT_FALSE(c.opus) << sd.error().text();
            continue;
        }
        EXPECT_EQ(sdp::offersOpus(*sd), c.opus);
    }
}

TEST(Sdp, VideoExtMapID) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
    const std::string uri(sdp::kPlayoutDelayUri);
    struct Case {
        const char* name;
        std::string text;
        int id;
    };
    const Case cases[] = {
        {"plain", head + "a=extmap:5 " + uri + "\r\n", 5},
        {"with direction", head + "a=extmap:7/sendonly " + uri + "\r\n", 7},
        {"two-byte range", head + "a=extmap:15 " + uri + "\r\n", 0},
        {"other uri", head + "a=extmap:5 urn:ietf:params:rtp-hdrext:sdes:mid\r\n", 0},
        {"audio section only",
         "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=extmap:5 " + uri +
             "\r\n",
         0},
        {"not a description", "hello", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sdp::videoExtMapID(c.text, uri), c.id);
    }
}

TEST(Sdp, H264ProfileMatch) {
    EXPECT_TRUE(sdp::h264ProfileMatches("42e01f", "42e02a"));
    EXPECT_TRUE(sdp::h264ProfileMatches("42E034", "42e01f"));
    EXPECT_FALSE(sdp::h264ProfileMatches("42001f", "42e01f"));
    EXPECT_FALSE(sdp::h264ProfileMatches("4d001f", "42e01f"));
    EXPECT_FALSE(sdp::h264ProfileMatches("42e0", "42e01f"));
    EXPECT_FALSE(sdp::h264ProfileMatches("42e01g", "42e01f"));
}
