// PeerConnection end to end on loopback against a viewer built from our own layers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "rtc/peer_connection.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/sdp.hpp"
#include "rtc/detail/udp_mux.hpp"
#include "transport_fake_viewer.hpp"

namespace corvantis::rtc {
namespace {

using namespace std::chrono_literals;
using test::FakeViewer;

int boundSocket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
}

Codec h264() {
    return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};
}
Codec opus() { return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1"}; }

// What FFmpeg sends: its own SSRC and payload type, no extensions.
Bytes encoderPacket(std::uint16_t seq, std::uint32_t ts, bool marker, std::size_t payload = 200) {
    rtp::Header h;
    h.payloadType = 96;
    h.sequence = seq;
    h.timestamp = ts;
    h.ssrc = 0xF0F0F0F0;
    h.marker = marker;
    Bytes body(payload);
    for (std::size_t i = 0; i < payload; ++i) body[i] = std::uint8_t(seq + i);
    return *rtp::build(h, {}, body);
}

struct Session {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<LocalStaticRTPTrack> video, audio;
    std::unique_ptr<FakeViewer> viewer;
    std::string answer;

    std::mutex mu;
    std::vector<ConnectionState> states;
    std::vector<std::shared_ptr<DataChannel>> channels;
    std::vector<std::pair<std::string, std::string>> received;  // (label, "t:"/"b:" + data)
    std::vector<std::string> closedChannels;
    std::vector<std::shared_ptr<RemoteTrack>> remotes;
    std::atomic<int> remotePackets{0};
    std::vector<Bytes> rtcpForVideo;
    std::atomic<bool> callbackOnNetworkThread{true};

    // The callbacks point into this object: end them before any member goes.
    ~Session() {
        if (pc) pc->close();
    }

    bool sawState(ConnectionState s) {
        std::lock_guard lk(mu);
        return std::find(states.begin(), states.end(), s) != states.end();
    }
};

class PeerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings s;
        s.iceDisconnectedTimeout = 1s;
        s.iceFailedTimeout = 1s;
        s.iceKeepAliveInterval = 300ms;
        s.iceClock = [this] {
            std::lock_guard lk(iceClockMu);
            return iceTime;
        };
        s.senderReportInterval = 200ms;
        auto a = Api::New(boundSocket(), {127, 0, 0, 1}, s);
        ASSERT_TRUE(a.ok()) << a.error().text();
        api = *a;
    }
    void TearDown() override {
        if (api) api->close();
    }

    std::unique_ptr<Session> open(bool withAudio = true) {
        auto s = std::make_unique<Session>();
        s->viewer = std::make_unique<FakeViewer>();
        auto pc = PeerConnection::New(api);
        EXPECT_TRUE(pc.ok());
        s->pc = *pc;
        Session* raw = s.get();
        auto onNet = [this, raw] {
            if (!api->onNetworkThread()) raw->callbackOnNetworkThread = false;
        };
        s->pc->onConnectionStateChange([raw, onNet](ConnectionState st) {
            onNet();
            std::lock_guard lk(raw->mu);
            raw->states.push_back(st);
        });
        s->pc->onDataChannel([raw, onNet](std::shared_ptr<DataChannel> ch) {
            onNet();
            std::string label = ch->label();
            ch->onMessage([raw, label](const DataChannelMessage& m) {
                std::lock_guard lk(raw->mu);
                raw->received.emplace_back(label, (m.binary ? "b:" : "t:") + std::string(m.text()));
            });
            ch->onClose([raw, label] {
                std::lock_guard lk(raw->mu);
                raw->closedChannels.push_back(label);
            });
            std::lock_guard lk(raw->mu);
            raw->channels.push_back(std::move(ch));
        });
        s->pc->onTrack([raw, onNet](std::shared_ptr<RemoteTrack> t) {
            onNet();
            t->onRTP([raw](std::span<const std::uint8_t>) { ++raw->remotePackets; });
            std::lock_guard lk(raw->mu);
            raw->remotes.push_back(std::move(t));
        });
        EXPECT_TRUE(s->pc->setRemoteDescription(s->viewer->offer()).ok());
        s->video = LocalStaticRTPTrack::New(h264(), "desktop", "corvantis");
        EXPECT_TRUE(s->pc->addTrack(s->video).ok());
        if (withAudio) {
            s->audio = LocalStaticRTPTrack::New(opus(), "system-audio", "corvantis");
            EXPECT_TRUE(s->pc->addTrack(s->audio).ok());
        }
        s->video->onRTCP([raw](std::span<const std::uint8_t> c) {
            std::lock_guard lk(raw->mu);
            raw->rtcpForVideo.emplace_back(c.begin(), c.end());
        });
        auto answer = s->pc->createAnswer();
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().text());
        if (answer.ok()) s->answer = *answer;
        return s;
    }

    std::unique_ptr<Session> connect(bool withAudio = true) {
        auto s = open(withAudio);
        EXPECT_TRUE(s->viewer->start(s->answer).ok());
        EXPECT_TRUE(s->viewer->waitFor([](const auto& v) { return v.dtlsConnected && v.sctpUp; }))
            << "viewer never connected";
        for (int i = 0; i < 100 && s->pc->connectionState() != ConnectionState::Connected; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(s->pc->connectionState(), ConnectionState::Connected);
        return s;
    }

    // ICE consent and keep-alives run on this clock, which only the test moves.
    void advanceIce(std::chrono::milliseconds d) {
        std::lock_guard lk(iceClockMu);
        iceTime += d;
    }

    // The viewer stops checking, and every check it sent has been answered.
    void silence(Session& s) {
        s.viewer->setChecking(false);
        ASSERT_TRUE(s.viewer->waitFor([](const auto& v) { return v.stunResponses + v.stunErrors == v.checksSent; }));
    }

    std::mutex iceClockMu;
    std::chrono::steady_clock::time_point iceTime = std::chrono::steady_clock::now();
    std::shared_ptr<Api> api;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

TEST_F(PeerConnectionTest, AnswerCarriesOurCredentialsFingerprintAndCandidate) {
    auto s = open();
    auto a = sdp::parse(s->answer);
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_TRUE(a->iceLite);
    ASSERT_EQ(a->media.size(), 3u);
    const auto& v = a->media[0];
    EXPECT_EQ(v.setup, "passive");
    ASSERT_TRUE(v.fingerprint);
    EXPECT_EQ(v.fingerprint->digest.size(), 32u);
    ASSERT_EQ(v.candidates.size(), 1u);
    EXPECT_EQ(v.candidates[0].address, "127.0.0.1");
    EXPECT_EQ(v.candidates[0].port, api->port());
    EXPECT_GE(v.iceUfrag.size(), 4u);
    EXPECT_GE(v.icePwd.size(), 22u);
    EXPECT_EQ(s->pc->connectionState(), ConnectionState::New);
    EXPECT_GT(s->video->payloadType(), 0);
    EXPECT_EQ(s->video->extensionId(sdp::kMidUri), 9);
    EXPECT_EQ(s->video->extensionId(sdp::kTransportCCUri), 4);
    EXPECT_EQ(s->video->extensionId(sdp::kPlayoutDelayUri), 5);
    // The offer asks for receiver RTT reports on video: answered.
    EXPECT_TRUE(v.hasAttribute("rtcp-xr"));
}

TEST_F(PeerConnectionTest, ReceiverReferenceTimeIsAnsweredWithDlrr) {
    auto s = connect();
    const std::uint64_t ntp = 0xeecb420f940b673cULL;
    Bytes rrtr{0x80, 207, 0, 4, 0, 0, 0, 1, 4, 0, 0, 2};
    for (int i = 7; i >= 0; --i) rrtr.push_back(std::uint8_t(ntp >> (8 * i)));
    s->viewer->sendRtcp(rrtr);
    auto isDlrr = [](const Bytes& c) {
        auto p = rtcp::parse(c);
        if (!p) return false;
        for (const auto& pk : *p) {
            if (auto* o = std::get_if<rtcp::Other>(&pk); o && o->type == 207) return true;
        }
        return false;
    };
    ASSERT_TRUE(s->viewer->waitFor([&](const auto& v) {
        return std::any_of(v.rtcp.begin(), v.rtcp.end(), isDlrr);
    }));
    Bytes body = s->viewer->with([&](const auto& v) {
        for (const auto& c : v.rtcp) {
            if (!isDlrr(c)) continue;
            auto p = rtcp::parse(c);
            for (const auto& pk : *p) {
                if (auto* o = std::get_if<rtcp::Other>(&pk)) return o->body;
            }
        }
        return Bytes{};
    });
    // DLRR block (type 5, one sub-block): for SSRC 1, LRR = the middle 32 bits of its NTP time.
    ASSERT_EQ(body.size(), 20u);
    EXPECT_EQ(body[4], 5);
    EXPECT_EQ(Bytes(body.begin() + 8, body.begin() + 16), (Bytes{0, 0, 0, 1, 0x42, 0x0f, 0x94, 0x0b}));
}

TEST_F(PeerConnectionTest, ConnectsAndReportsStatesOnTheNetworkThread) {
    auto s = connect();
    std::lock_guard lk(s->mu);
    ASSERT_GE(s->states.size(), 2u);
    EXPECT_EQ(s->states[0], ConnectionState::Connecting);
    EXPECT_EQ(s->states.back(), ConnectionState::Connected);
    EXPECT_TRUE(s->callbackOnNetworkThread);
}

TEST_F(PeerConnectionTest, DataChannelsCarryTextBinaryAndEmptyMessagesBothWays) {
    auto s = connect();
    s->viewer->openChannel(0, "control", dcep::ChannelType::Reliable);
    s->viewer->openChannel(2, "pointer", dcep::ChannelType::PartialReliableRexmitUnordered, 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(s->mu);
        return s->channels.size() == 2;
    }));
    std::shared_ptr<DataChannel> control, pointer;
    {
        std::lock_guard lk(s->mu);
        control = s->channels[0]->label() == "control" ? s->channels[0] : s->channels[1];
        pointer = s->channels[0]->label() == "pointer" ? s->channels[0] : s->channels[1];
    }
    EXPECT_TRUE(control->ordered());
    EXPECT_FALSE(control->maxRetransmits());
    EXPECT_FALSE(control->maxPacketLifeTime());
    EXPECT_FALSE(pointer->ordered());
    ASSERT_TRUE(pointer->maxRetransmits());
    EXPECT_EQ(*pointer->maxRetransmits(), 0);
    // Both opens were acknowledged.
    ASSERT_TRUE(s->viewer->waitFor([](const auto& v) {
        int acks = 0;
        for (const auto& m : v.messages) acks += m.ppid == dcep::kPpidControl && m.data == Bytes{0x02};
        return acks == 2;
    }));

    // Viewer → host.
    s->viewer->sendMessage(0, dcep::kPpidString, Bytes{'h', 'i'});
    s->viewer->sendMessage(0, dcep::kPpidBinary, Bytes{'b', 'y'});
    s->viewer->sendMessage(0, dcep::kPpidStringEmpty, Bytes{0});
    s->viewer->sendMessage(2, dcep::kPpidString, Bytes{'m', 'v'}, false);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(s->mu);
        return s->received.size() == 4;
    }));
    {
        std::lock_guard lk(s->mu);
        EXPECT_EQ(s->received[0], (std::pair<std::string, std::string>{"control", "t:hi"}));
        EXPECT_EQ(s->received[1], (std::pair<std::string, std::string>{"control", "b:by"}));
        EXPECT_EQ(s->received[2], (std::pair<std::string, std::string>{"control", "t:"}));
        EXPECT_EQ(s->received[3], (std::pair<std::string, std::string>{"pointer", "t:mv"}));
    }

    // Host → viewer.
    ASSERT_TRUE(control->sendText("{\"type\":\"capabilities\"}").ok());
    Bytes bin{1, 2, 3};
    ASSERT_TRUE(control->sendBinary(bin).ok());
    ASSERT_TRUE(pointer->sendText("").ok());
    ASSERT_TRUE(s->viewer->waitFor([](const auto& v) {
        int user = 0;
        for (const auto& m : v.messages) user += m.ppid != dcep::kPpidControl;
        return user == 3;
    }));
    s->viewer->with([&](const auto& v) {
        std::vector<FakeViewer::Message> user;
        for (const auto& m : v.messages) {
            if (m.ppid != dcep::kPpidControl) user.push_back(m);
        }
        EXPECT_EQ(user[0].stream, 0);
        EXPECT_EQ(user[0].ppid, dcep::kPpidString);
        EXPECT_EQ(std::string(user[0].data.begin(), user[0].data.end()), "{\"type\":\"capabilities\"}");
        EXPECT_EQ(user[1].ppid, dcep::kPpidBinary);
        EXPECT_EQ(user[1].data, bin);
        EXPECT_EQ(user[2].stream, 2);
        EXPECT_EQ(user[2].ppid, dcep::kPpidStringEmpty);
        return 0;
    });
    EXPECT_EQ(s->pc->stats().dataChannelMessagesReceived, 4u);
    EXPECT_EQ(s->pc->stats().dataChannelMessagesSent, 3u);

    // The viewer closes "pointer": the host sees it close and resets its own stream in answer.
    s->viewer->resetStream(2);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(s->mu);
        return s->closedChannels == std::vector<std::string>{"pointer"};
    }));
    EXPECT_FALSE(pointer->isOpen());
    EXPECT_FALSE(pointer->sendText("late").ok());
    ASSERT_TRUE(s->viewer->waitFor([](const auto& v) { return !v.resets.empty(); }));

    // The host refuses/closes "control": the viewer sees the reset.
    control->close();
    control->close();
    ASSERT_TRUE(s->viewer->waitFor([](const auto& v) { return v.resets.size() == 2; }));
}

TEST_F(PeerConnectionTest, OpensOnOddOrBusyStreamsAreRefused) {
    auto s = connect();
    s->viewer->openChannel(0, "control", dcep::ChannelType::Reliable);
    s->viewer->openChannel(0, "control-again", dcep::ChannelType::Reliable);  // stream in use
    s->viewer->openChannel(3, "odd", dcep::ChannelType::Reliable);            // the DTLS client uses even ids
    s->viewer->openChannel(4, "late", dcep::ChannelType::PartialReliableTimed, 250);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(s->mu);
        return s->channels.size() == 2;
    }));
    std::this_thread::sleep_for(200ms);
    std::lock_guard lk(s->mu);
    ASSERT_EQ(s->channels.size(), 2u);
    EXPECT_EQ(s->channels[0]->label(), "control");
    EXPECT_EQ(s->channels[1]->label(), "late");
    EXPECT_EQ(s->channels[1]->id(), 4);
    EXPECT_FALSE(s->channels[1]->maxRetransmits());
    ASSERT_TRUE(s->channels[1]->maxPacketLifeTime());
    EXPECT_EQ(*s->channels[1]->maxPacketLifeTime(), 250);
}

TEST_F(PeerConnectionTest, MessagesBeforeAHandlerIsSetAreKept) {
    auto s = open();
    std::shared_ptr<DataChannel> got;
    std::mutex mu;
    // This handler does not install onMessage: messages must wait for it.
    s->pc->onDataChannel([&](std::shared_ptr<DataChannel> ch) {
        std::lock_guard lk(mu);
        got = std::move(ch);
    });
    ASSERT_TRUE(s->viewer->start(s->answer).ok());
    ASSERT_TRUE(s->viewer->waitFor([](const auto& v) { return v.sctpUp; }));
    s->viewer->openChannel(0, "control", dcep::ChannelType::Reliable);
    for (int i = 0; i < 5; ++i) s->viewer->sendMessage(0, dcep::kPpidString, Bytes{std::uint8_t('0' + i)});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return got != nullptr;
    }));
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> texts;
    std::mutex tm;
    got->onMessage([&](const DataChannelMessage& m) {
        std::lock_guard lk(tm);
        texts.emplace_back(m.text());
    });
    s->viewer->sendMessage(0, dcep::kPpidString, Bytes{'5'});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(tm);
        return texts.size() == 6;
    }));
    std::lock_guard lk(tm);
    EXPECT_EQ(texts, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

TEST_F(PeerConnectionTest, WrittenPacketsCarryTrackSsrcPayloadTypeAndExtensions) {
    auto s = connect();
    s->video->setPlayoutDelay(std::pair<std::uint16_t, std::uint16_t>{0, 0});
    for (std::uint16_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(s->video->writeRTP(encoderPacket(1000 + i, 90000 * 7 + i * 3000, i == 4)).ok());
    }
    ASSERT_TRUE(s->viewer->waitFor([](const auto& v) { return v.rtp.size() >= 5; }));
    std::vector<Bytes> got = s->viewer->with([](const auto& v) { return v.rtp; });
    int lastTwcc = -1;
    for (std::uint16_t i = 0; i < 5; ++i) {
        auto h = rtp::parse(got[i]);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(h->ssrc, s->video->ssrc());
        EXPECT_EQ(h->payloadType, s->video->payloadType());
        EXPECT_EQ(h->sequence, 1000 + i);
        EXPECT_EQ(h->timestamp, 90000u * 7 + i * 3000);
        EXPECT_EQ(h->marker, i == 4);
        // The payload is unchanged.
        auto want = encoderPacket(1000 + i, 0, false);
        EXPECT_TRUE(std::equal(want.begin() + 12, want.end(), got[i].begin() + h->headerSize));
        auto mid = h->extensions.find(9);
        ASSERT_TRUE(mid);
        EXPECT_EQ(std::string(mid->begin(), mid->end()), "0");
        auto delay = h->extensions.find(5);
        ASSERT_TRUE(delay);
        EXPECT_EQ(rtp::readPlayoutDelay(*delay), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
        auto tw = h->extensions.find(4);
        ASSERT_TRUE(tw);
        int seq = *rtp::readTransportSequence(*tw);
        EXPECT_EQ(seq, lastTwcc < 0 ? seq : lastTwcc + 1);
        lastTwcc = seq;
    }
    auto st = s->video->stats();
    EXPECT_EQ(st.packetsSent, 5u);

    // A packet that is not RTP is refused and nothing is sent.
    Bytes junk{1, 2, 3};
    EXPECT_FALSE(s->video->writeRTP(junk).ok());
    EXPECT_EQ(s->video->stats().packetsSent, 5u);
}

TEST_F(PeerConnectionTest, NackIsAnsweredWithTheStoredPacketAndReachesTheRtcpReader) {
    auto s = connect();
    for (std::uint16_t i = 0; i < 20; ++i) ASSERT_TRUE(s->video->writeRTP(encoderPacket(500 + i, i * 3000, false)).ok());
    ASSERT_TRUE(s->viewer->waitFor([](const auto& v) { return v.rtpProtected.size() >= 20; }));
    auto original = s->viewer->with([](const auto& v) { return v.rtpProtected; });

    std::vector<std::uint16_t> lost{503, 507, 508};
    s->viewer->sendRtcp(rtcp::buildNack(0xABCD, s->video->ssrc(), lost));
    s->viewer->sendRtcp(rtcp::buildPli(0xABCD, s->video->ssrc()));
    ASSERT_TRUE(s->viewer->waitFor([](const auto& v) { return v.rtpProtected.size() >= 23; }));
    auto all = s->viewer->with([](const auto& v) { return v.rtpProtected; });
    // Resent byte for byte: the same SRTP packet (the viewer's SRTP refuses it as a replay, which
    // a real receiver that lost the first copy would not).
    EXPECT_EQ(all[20], original[3]);
    EXPECT_EQ(all[21], original[7]);
    EXPECT_EQ(all[22], original[8]);

    ASSERT_TRUE(eventually([&] { return s->video->stats().pliCount == 1; }));
    auto st = s->video->stats();
    EXPECT_EQ(st.nackPackets, 1u);
    EXPECT_EQ(st.nackedSequences, 3u);
    EXPECT_EQ(st.retransmittedPackets, 3u);
    std::lock_guard lk(s->mu);
    ASSERT_EQ(s->rtcpForVideo.size(), 2u);
    auto first = rtcp::parse(s->rtcpForVideo[0]);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(std::holds_alternative<rtcp::Nack>((*first)[0]));
}

TEST_F(PeerConnectionTest, SenderReportsAndReceiverReportRtt) {
    auto s = connect();
    for (std::uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(s->video->writeRTP(encoderPacket(i, 1000 + i, false)).ok());
    ASSERT_TRUE(s->viewer->waitFor(
        [&](const auto& v) {
            for (const auto& c : v.rtcp) {
                auto p = rtcp::parse(c);
                if (!p) continue;
                for (const auto& pk : *p) {
                    if (auto* sr = std::get_if<rtcp::SenderReport>(&pk); sr && sr->ssrc == s->video->ssrc()) return true;
                }
            }
            return false;
        },
        3s));
    rtcp::SenderReport sr;
    s->viewer->with([&](const auto& v) {
        for (const auto& c : v.rtcp) {
            auto parsed = rtcp::parse(c);
            if (!parsed) continue;
            for (const auto& pk : *parsed) {
                if (auto* x = std::get_if<rtcp::SenderReport>(&pk); x && x->ssrc == s->video->ssrc()) sr = *x;
            }
        }
        return 0;
    });
    EXPECT_EQ(sr.packetCount, 3u);
    EXPECT_EQ(sr.octetCount, 600u);

    // The viewer echoes the report: RTT comes back as a small non-negative number.
    rtcp::ReceiverReport rr;
    rr.ssrc = 0xABCD;
    rtcp::ReportBlock b;
    b.ssrc = s->video->ssrc();
    b.fractionLost = 26;
    b.cumulativeLost = 4;
    b.jitter = 90;
    b.lastSR = rtcp::ntpMiddle(sr.ntpTime);
    b.delaySinceLastSR = 0;
    rr.reports.push_back(b);
    s->viewer->sendRtcp(rtcp::buildReceiverReport(rr));
    ASSERT_TRUE(eventually([&] { return s->video->stats().receiverReports == 1; }));
    auto st = s->video->stats();
    EXPECT_EQ(st.fractionLost, 26);
    EXPECT_EQ(st.cumulativeLost, 4);
    EXPECT_EQ(st.jitter, 90u);
    ASSERT_TRUE(st.rttMs);
    EXPECT_GE(*st.rttMs, 0.0);
    EXPECT_LT(*st.rttMs, 2000.0);
}

TEST_F(PeerConnectionTest, ViewerMicrophoneBecomesARemoteTrack) {
    auto s = connect();
    // The offer's audio section announces SSRC 2135936829 with Opus on 111.
    for (std::uint16_t i = 0; i < 10; ++i) {
        rtp::Header h;
        h.payloadType = 111;
        h.sequence = 40 + i;
        h.timestamp = 960u * i;
        h.ssrc = 2135936829u;
        Bytes body(60, 0x11);
        s->viewer->sendRtp(*rtp::build(h, {}, body));
    }
    ASSERT_TRUE(eventually([&] { return s->remotePackets == 10; }));
    std::lock_guard lk(s->mu);
    ASSERT_EQ(s->remotes.size(), 1u);
    auto& t = s->remotes[0];
    EXPECT_EQ(t->kind(), MediaKind::Audio);
    EXPECT_EQ(t->mid(), "1");
    EXPECT_EQ(t->payloadType(), 111);
    EXPECT_EQ(t->ssrc(), 2135936829u);
    EXPECT_EQ(t->codec().clockRate, 48000u);
    EXPECT_EQ(t->stats().packetsReceived, 10u);
}

// The microphone's section asks for NACK (the answer says so), so the host asks the viewer for the
// packets it did not get, in SRTCP it can read, and counts the resent ones that then arrive.
TEST_F(PeerConnectionTest, LostMicrophonePacketsAreAskedForAndCountedWhenResent) {
    auto s = connect();
    ASSERT_NE(s->answer.find("a=rtcp-fb:111 nack\r\n"), std::string::npos) << s->answer;
    constexpr std::uint32_t kMic = 2135936829u;  // the offer's audio SSRC
    auto voice = [&](std::uint16_t seq) {
        rtp::Header h;
        h.payloadType = 111;
        h.sequence = seq;
        h.timestamp = 960u * seq;
        h.ssrc = kMic;
        Bytes body(60, std::uint8_t(seq));
        s->viewer->sendRtp(*rtp::build(h, {}, body));
    };
    // 65533 .. 6 across the wrap, without 65535, 0 and 3.
    for (std::uint16_t seq : {65533, 65534, 1, 2, 4, 5, 6}) voice(seq);

    auto asked = [&] {
        std::vector<std::uint16_t> seqs;
        s->viewer->with([&](const auto& v) {
            for (const auto& c : v.rtcp) {
                auto packets = rtcp::parse(c);
                if (!packets) continue;
                for (const auto& p : *packets) {
                    if (const auto* n = std::get_if<rtcp::Nack>(&p); n && n->mediaSsrc == kMic) {
                        for (auto q : n->lostSequences()) seqs.push_back(q);
                    }
                }
            }
            return 0;
        });
        return seqs;
    };
    ASSERT_TRUE(eventually([&] {
        auto a = asked();
        auto has = [&](std::uint16_t q) { return std::find(a.begin(), a.end(), q) != a.end(); };
        return has(65535) && has(0) && has(3);
    })) << "no NACK for the missing numbers";
    for (auto q : asked()) EXPECT_TRUE(q == 65535 || q == 0 || q == 3) << "asked for " << q;

    // Two of them come now; the third never does and is given up after the last request.
    voice(65535);
    voice(3);
    ASSERT_TRUE(eventually([&] { return s->remotePackets == 9; }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(s->mu);
        return s->remotes.size() == 1 && s->remotes[0]->stats().nackGivenUp == 1;
    }, 5s));
    std::lock_guard lk(s->mu);
    auto st = s->remotes[0]->stats();
    EXPECT_EQ(st.nackRequested, 3u);
    EXPECT_EQ(st.nackRecovered, 2u);
    EXPECT_GE(st.nacksSent, 1u);
    EXPECT_EQ(st.packetsReceived, 9u);
    // Our own tracks' NACK counters are about what the viewer asked of us: untouched.
    EXPECT_EQ(s->video->stats().nackPackets, 0u);
}

// The time-outs are measured on the ICE clock, which stands still unless the test moves it: a busy
// machine delays the state changes but never skips one.
TEST_F(PeerConnectionTest, SilentViewerGoesDisconnectedThenFailedAndCanComeBackBeforeThat) {
    auto s = connect();
    const auto state = [&] { return s->pc->connectionState(); };
    silence(*s);
    advanceIce(1s);
    ASSERT_TRUE(eventually([&] { return state() == ConnectionState::Disconnected; }, 10s));
    // Checks resume within the failed time-out: connected again.
    s->viewer->setChecking(true);
    ASSERT_TRUE(eventually([&] { return state() == ConnectionState::Connected; }, 10s));
    silence(*s);
    advanceIce(1s);
    ASSERT_TRUE(eventually([&] { return state() == ConnectionState::Disconnected; }, 10s));
    advanceIce(1s);
    ASSERT_TRUE(eventually([&] { return state() == ConnectionState::Failed; }, 10s));
    EXPECT_TRUE(s->sawState(ConnectionState::Disconnected));
    // Failed is final: checks that arrive later change nothing.
    const int sent = s->viewer->with([](const auto& v) { return v.checksSent; });
    s->viewer->setChecking(true);
    ASSERT_TRUE(s->viewer->waitFor([&](const auto& v) { return v.checksSent >= sent + 2; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(state(), ConnectionState::Failed);
}

TEST_F(PeerConnectionTest, KeepAlivesReachTheViewer) {
    auto s = connect();
    // One as soon as the address is selected, the next one an interval later on the ICE clock.
    ASSERT_TRUE(s->viewer->waitFor([](const auto& v) { return v.indications >= 1; }));
    const int first = s->viewer->with([](const auto& v) { return v.indications; });
    advanceIce(300ms);
    ASSERT_TRUE(s->viewer->waitFor([&](const auto& v) { return v.indications > first; }));
}

TEST_F(PeerConnectionTest, WrongPasswordIsRefusedAndNeverConnects) {
    auto s = open();
    ASSERT_TRUE(s->viewer->start(s->answer, false).ok());
    s->viewer->sendCheck("wrong-password-wrong-password", true);
    ASSERT_TRUE(s->viewer->waitFor([](const auto& v) { return v.stunErrors == 1; }, 3s));
    EXPECT_EQ(s->pc->connectionState(), ConnectionState::New);
}

TEST_F(PeerConnectionTest, ViewerCloseNotifyClosesThePeerConnection) {
    auto s = connect();
    s->viewer->closeDtls();
    ASSERT_TRUE(eventually([&] { return s->pc->connectionState() == ConnectionState::Closed; }, 3s));
    EXPECT_TRUE(s->sawState(ConnectionState::Closed));
}

TEST_F(PeerConnectionTest, CloseIsFinalSafeTwiceAndTellsTheViewer) {
    auto s = connect();
    s->viewer->openChannel(0, "control", dcep::ChannelType::Reliable);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(s->mu);
        return s->channels.size() == 1;
    }));
    s->pc->close();
    EXPECT_EQ(s->pc->connectionState(), ConnectionState::Closed);
    std::size_t callbacks;
    {
        std::lock_guard lk(s->mu);
        EXPECT_EQ(s->states.back(), ConnectionState::Closed);
        EXPECT_EQ(s->closedChannels, std::vector<std::string>{"control"});
        callbacks = s->states.size();
    }
    s->pc->close();
    ASSERT_TRUE(s->viewer->waitFor([](const auto& v) { return v.dtlsClosedByPeer; }, 3s));
    ASSERT_TRUE(s->viewer->waitFor([](const auto& v) { return v.sctpClosed; }, 3s));
    // Writes after close are dropped quietly.
    EXPECT_TRUE(s->video->writeRTP(encoderPacket(1, 1, false)).ok());
    EXPECT_EQ(s->video->stats().packetsSent, 0u);
    std::this_thread::sleep_for(300ms);
    std::lock_guard lk(s->mu);
    EXPECT_EQ(s->states.size(), callbacks) << "a callback ran after close";
}

TEST_F(PeerConnectionTest, TwoPeerConnectionsShareTheSocketWithoutCrosstalk) {
    auto a = connect(false);
    auto b = connect(false);
    ASSERT_TRUE(a->video->writeRTP(encoderPacket(10, 1, false)).ok());
    ASSERT_TRUE(b->video->writeRTP(encoderPacket(20, 1, false)).ok());
    ASSERT_TRUE(b->video->writeRTP(encoderPacket(21, 1, false)).ok());
    ASSERT_TRUE(a->viewer->waitFor([](const auto& v) { return v.rtp.size() == 1; }));
    ASSERT_TRUE(b->viewer->waitFor([](const auto& v) { return v.rtp.size() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a->viewer->with([](const auto& v) { return v.rtp.size(); }), 1u);
    EXPECT_EQ(rtp::parse(a->viewer->with([](const auto& v) { return v.rtp[0]; }))->ssrc, a->video->ssrc());
}

TEST_F(PeerConnectionTest, ApiCloseEndsEveryPeerConnection) {
    auto s = connect();
    api->close();
    EXPECT_EQ(s->pc->connectionState(), ConnectionState::Closed);
    EXPECT_TRUE(s->sawState(ConnectionState::Closed));
    // Operations after the Api closed fail cleanly instead of hanging.
    EXPECT_FALSE(PeerConnection::New(api).ok());
    EXPECT_EQ(s->pc->stats().state, ConnectionState::Closed);
    s->pc->close();
    api->close();
}

TEST_F(PeerConnectionTest, RemoteFilterRefusesChecksFromOtherAddresses) {
    api->close();
    Settings st;
    st.acceptRemote = [](const net::Ipv4& a) { return a[3] == 99; };  // nobody we know
    auto a = Api::New(boundSocket(), {127, 0, 0, 1}, st);
    ASSERT_TRUE(a.ok());
    api = *a;
    auto s = open();
    ASSERT_TRUE(s->viewer->start(s->answer).ok());
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(s->viewer->with([](const auto& v) { return v.stunResponses + v.stunErrors; }), 0);
    EXPECT_EQ(s->pc->connectionState(), ConnectionState::New);
}

struct BadOffer {
    const char* name;
    std::string (*edit)(std::string);
};

TEST_F(PeerConnectionTest, BadOffersAreRefused) {
    auto remove = [](std::string sdp, const std::string& prefix) {
        std::string out;
        std::size_t pos = 0;
        while (pos < sdp.size()) {
            std::size_t end = sdp.find('\n', pos);
            if (end == std::string::npos) end = sdp.size() - 1;
            std::string line = sdp.substr(pos, end - pos + 1);
            if (line.rfind(prefix, 0) != 0) out += line;
            pos = end + 1;
        }
        return out;
    };
    FakeViewer v;
    const std::string good = v.offer();
    const std::pair<const char*, std::string> cases[] = {
        {"garbage", "hello"},
        {"no fingerprint", remove(good, "a=fingerprint:")},
        {"no ice credentials", remove(remove(good, "a=ice-ufrag:"), "a=ice-pwd:")},
        {"no bundle", remove(good, "a=group:BUNDLE")},
        {"no rtcp-mux", remove(good, "a=rtcp-mux")},
    };
    for (const auto& [name, sdp] : cases) {
        auto pc = PeerConnection::New(api);
        ASSERT_TRUE(pc.ok());
        EXPECT_FALSE((*pc)->setRemoteDescription(sdp).ok()) << name;
    }
    // An offer without H.264 cannot be answered.
    auto pc = PeerConnection::New(api);
    ASSERT_TRUE((*pc)->setRemoteDescription(remove(good, "a=fmtp:")).ok());
    ASSERT_TRUE((*pc)->addTrack(LocalStaticRTPTrack::New(h264(), "desktop", "corvantis")).ok());
    EXPECT_FALSE((*pc)->createAnswer().ok());
    // Tracks need an offer first, and one track serves one peer connection.
    auto fresh = PeerConnection::New(api);
    auto t = LocalStaticRTPTrack::New(h264(), "desktop", "corvantis");
    EXPECT_FALSE((*fresh)->addTrack(t).ok());
}

TEST(PacketClassification, FirstByteRanges) {
    const std::pair<std::vector<std::uint8_t>, PacketKind> cases[] = {
        {{0x00, 0x01}, PacketKind::Stun},      {{0x03}, PacketKind::Stun},
        {{19}, PacketKind::Unknown},           {{20}, PacketKind::Dtls},
        {{63}, PacketKind::Dtls},              {{64}, PacketKind::Unknown},
        {{127}, PacketKind::Unknown},          {{0x80, 96}, PacketKind::Rtp},
        {{0x80, 0xE0}, PacketKind::Rtp},       {{0x80, 200}, PacketKind::Rtcp},
        {{0x81, 205}, PacketKind::Rtcp},       {{0x80, 223}, PacketKind::Rtcp},
        {{0x80, 191}, PacketKind::Rtp},        {{191, 96}, PacketKind::Rtp},
        {{192, 96}, PacketKind::Unknown},      {{}, PacketKind::Unknown},
    };
    for (const auto& [bytes, kind] : cases) {
        EXPECT_EQ(classify(bytes), kind) << "first byte " << (bytes.empty() ? -1 : int(bytes[0]));
    }
}

}  // namespace
}  // namespace corvantis::rtc
