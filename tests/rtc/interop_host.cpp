// The host half of the browser interop test: our WebRTC stack on one UDP port, a plain-HTTP
// signaling endpoint on the same TCP port (GET / serves the test page, POST /offer answers an
// offer), FFmpeg's H.264 (and, with --audio, Opus) RTP fed into the tracks once the connection is
// up, and every data-channel message echoed. It reports what happens as JSON lines on stdout:
//   {"event":"ready","port":41234}
//   {"event":"state","state":"connected","ms":1234}
//   {"event":"channel","label":"pointer","ordered":false,"maxRetransmits":0,...}
//   {"event":"message","label":"control","binary":false,"data":"hi"}
//   {"event":"stats",...} once a second
// Usage: rtc_interop_host --listen <IPv4> --page <file> [--audio] [--no-playout-delay]
// The video track writes the playout-delay extension (0, 0) as the host's send path does, unless
// --no-playout-delay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "rtc/peer_connection.hpp"
#include "support/process.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using json = nlohmann::json;
using namespace corvantis;
using namespace std::chrono_literals;

namespace {

const auto kStart = std::chrono::steady_clock::now();
std::mutex outMu;

void emit(json j) {
    j["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
    std::lock_guard lk(outMu);
    std::cout << j.dump() << std::endl;
}

json optional16(const std::optional<std::uint16_t>& v) { return v ? json(*v) : json(nullptr); }

// A loopback UDP socket for FFmpeg's RTP, with the next port (its RTCP) bound too so that FFmpeg's
// sender reports land somewhere.
struct RtpInput {
    int rtp = -1, rtcp = -1;
    std::uint16_t port = 0;
    RtpInput() {
        for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
            int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            socklen_t len = sizeof sa;
            ::getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len);
            std::uint16_t p = ntohs(sa.sin_port);
            int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sa.sin_port = htons(std::uint16_t(p + 1));
            if (p < 65535 && ::bind(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                rtp = a;
                rtcp = b;
                port = p;
                int big = 4 << 20;
                ::setsockopt(rtp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            } else {
                ::close(a);
                ::close(b);
            }
        }
    }
    ~RtpInput() {
        if (rtp >= 0) ::close(rtp);
        if (rtcp >= 0) ::close(rtcp);
    }
};

class Session {
public:
    Session(std::shared_ptr<rtc::Api> api, bool wantAudio, bool playoutDelay)
        : api_(std::move(api)), wantAudio_(wantAudio), playoutDelay_(playoutDelay) {}
    ~Session() { stop(); }

    Result<std::string> negotiate(const std::string& offer) {
        auto pc = rtc::PeerConnection::New(api_);
        if (!pc) return pc.error();
        pc_ = *pc;
        pc_->onConnectionStateChange([this](rtc::ConnectionState s) {
            emit({{"event", "state"}, {"state", std::string(rtc::toString(s))}});
            std::lock_guard lk(mu_);
            if (s == rtc::ConnectionState::Connected) connected_ = true;
            if (s == rtc::ConnectionState::Disconnected || s == rtc::ConnectionState::Failed ||
                s == rtc::ConnectionState::Closed) {
                ended_ = true;
            }
            cv_.notify_all();
        });
        pc_->onDataChannel([this](std::shared_ptr<rtc::DataChannel> ch) { handleChannel(std::move(ch)); });
        pc_->onTrack([this](std::shared_ptr<rtc::RemoteTrack> t) {
            emit({{"event", "remote-track"},
                  {"kind", t->kind() == rtc::MediaKind::Audio ? "audio" : "video"},
                  {"codec", t->codec().mimeType},
                  {"payloadType", t->payloadType()},
                  {"mid", t->mid()}});
            t->onRTP([this](std::span<const std::uint8_t>) { ++remotePackets_; });
            std::lock_guard lk(mu_);
            remotes_.push_back(std::move(t));
        });
        if (auto st = pc_->setRemoteDescription(offer); !st) return st.error();
        video_ = rtc::LocalStaticRTPTrack::New(
            {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
            "desktop", "corvantis");
        if (auto st = pc_->addTrack(video_); !st) return st.error();
        if (wantAudio_) {
            audio_ = rtc::LocalStaticRTPTrack::New({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1"},
                                                   "system-audio", "corvantis");
            if (auto st = pc_->addTrack(audio_); !st) return st.error();
        }
        if (playoutDelay_) video_->setPlayoutDelay(std::pair<std::uint16_t, std::uint16_t>{0, 0});
        auto answer = pc_->createAnswer();
        if (!answer) return answer.error();
        emit({{"event", "answer"},
              {"videoPayloadType", video_->payloadType()},
              {"audioPayloadType", audio_ ? audio_->payloadType() : -1},
              {"playoutDelayExt", video_->extensionId("http://www.webrtc.org/experiments/rtp-hdrext/playout-delay")}});
        media_ = std::thread([this] { runMedia(); });
        return *answer;
    }

    void stop() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            cv_.notify_all();
        }
        if (media_.joinable()) media_.join();
        if (pc_) pc_->close();
    }

private:
    void handleChannel(std::shared_ptr<rtc::DataChannel> ch) {
        emit({{"event", "channel"},
              {"label", ch->label()},
              {"id", ch->id()},
              {"ordered", ch->ordered()},
              {"maxRetransmits", optional16(ch->maxRetransmits())},
              {"maxPacketLifeTime", optional16(ch->maxPacketLifeTime())}});
        std::weak_ptr<rtc::DataChannel> weak = ch;
        const std::string label = ch->label();
        ch->onMessage([weak, label](const rtc::DataChannelMessage& m) {
            emit({{"event", "message"},
                  {"label", label},
                  {"binary", m.binary},
                  {"data", m.binary ? hexEncode(m.data) : std::string(m.text())}});
            auto c = weak.lock();
            if (!c) return;
            Status st;
            if (m.binary) {
                std::vector<std::uint8_t> reversed(m.data.rbegin(), m.data.rend());
                st = c->sendBinary(reversed);
            } else {
                st = c->sendText("echo:" + std::string(m.text()));
            }
            if (!st) emit({{"event", "send-failed"}, {"label", label}, {"error", st.error().text()}});
        });
        ch->onClose([label] { emit({{"event", "channel-closed"}, {"label", label}}); });
        // A greeting of each kind, so that both directions carry text and binary.
        (void)ch->sendText("hello from host on " + label);
        const std::uint8_t greeting[] = {0xC0, 0xFF, 0xEE};
        (void)ch->sendBinary(greeting);
        std::lock_guard lk(mu_);
        channels_.push_back(std::move(ch));
    }

    std::unique_ptr<test::Process> startFfmpeg(const std::vector<std::string>& input,
                                               const std::vector<std::string>& codec, std::uint16_t port) {
        std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostdin", "-re"};
        argv.insert(argv.end(), input.begin(), input.end());
        argv.insert(argv.end(), codec.begin(), codec.end());
        argv.push_back("-f");
        argv.push_back("rtp");
        argv.push_back("rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1200");
        test::SpawnOptions o;
        o.argv = argv;
        o.name = "ffmpeg";
        auto p = test::Process::Spawn(o);
        if (!p) {
            emit({{"event", "ffmpeg-failed"}, {"error", p.error().text()}});
            return nullptr;
        }
        return std::move(*p);
    }

    void runMedia() {
        {
            // FFmpeg starts with the connection, so that its first frame (a key frame) is seen.
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return connected_ || ended_ || stopping_; });
            if (!connected_ || stopping_) return;
        }
        RtpInput videoIn, audioIn;
        auto ffVideo = startFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30"},
                                   {"-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-tune",
                                    "zerolatency", "-g", "30", "-an"},
                                   videoIn.port);
        std::unique_ptr<test::Process> ffAudio;
        if (audio_) {
            ffAudio = startFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"},
                                  {"-ac", "2", "-c:a", "libopus", "-b:a", "64k", "-vn"}, audioIn.port);
        }
        emit({{"event", "ffmpeg-started"}});
        std::vector<std::uint8_t> buf(65536);
        auto nextStats = std::chrono::steady_clock::now() + 1s;
        std::uint64_t videoIn_ = 0, writeErrors = 0;
        for (;;) {
            {
                std::lock_guard lk(mu_);
                if (stopping_ || ended_) break;
            }
            pollfd p[2] = {{videoIn.rtp, POLLIN, 0}, {audioIn.rtp, POLLIN, 0}};
            ::poll(p, audio_ ? 2 : 1, 100);
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
                if (n <= 0) continue;
                auto& track = i == 0 ? video_ : audio_;
                if (i == 0) ++videoIn_;
                if (!track->writeRTP({buf.data(), std::size_t(n)})) ++writeErrors;
            }
            if (std::chrono::steady_clock::now() >= nextStats) {
                nextStats += 1s;
                auto v = video_->stats();
                json j{{"event", "stats"},
                       {"encoderPackets", videoIn_},
                       {"writeErrors", writeErrors},
                       {"packetsSent", v.packetsSent},
                       {"bytesSent", v.bytesSent},
                       {"nackPackets", v.nackPackets},
                       {"nackedSequences", v.nackedSequences},
                       {"retransmitted", v.retransmittedPackets},
                       {"pli", v.pliCount},
                       {"fir", v.firCount},
                       {"receiverReports", v.receiverReports},
                       {"fractionLost", v.fractionLost},
                       {"rttMs", v.rttMs ? json(*v.rttMs) : json(nullptr)},
                       {"remotePackets", remotePackets_.load()}};
                if (audio_) {
                    auto a = audio_->stats();
                    j["audioPacketsSent"] = a.packetsSent;
                    j["audioNackPackets"] = a.nackPackets;
                    j["audioRetransmitted"] = a.retransmittedPackets;
                }
                std::shared_ptr<rtc::RemoteTrack> mic;
                {
                    std::lock_guard lk(mu_);
                    if (!remotes_.empty()) mic = remotes_.front();
                }
                if (mic) {
                    auto m = mic->stats();
                    j["mic"] = {{"packets", m.packetsReceived},     {"nacksSent", m.nacksSent},
                                {"requested", m.nackRequested},     {"recovered", m.nackRecovered},
                                {"givenUp", m.nackGivenUp}};
                }
                emit(j);
            }
        }
        if (ffVideo) ffVideo->stop();
        if (ffAudio) ffAudio->stop();
        emit({{"event", "ffmpeg-stopped"}});
    }

    std::shared_ptr<rtc::Api> api_;
    bool wantAudio_;
    bool playoutDelay_;
    std::shared_ptr<rtc::PeerConnection> pc_;
    std::shared_ptr<rtc::LocalStaticRTPTrack> video_, audio_;
    std::thread media_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool connected_ = false, ended_ = false, stopping_ = false;
    std::vector<std::shared_ptr<rtc::DataChannel>> channels_;
    std::vector<std::shared_ptr<rtc::RemoteTrack>> remotes_;
    std::atomic<std::uint64_t> remotePackets_{0};
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen, pagePath;
    bool audio = false, playoutDelay = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--listen" && i + 1 < argc) {
            listen = argv[++i];
        } else if (a == "--page" && i + 1 < argc) {
            pagePath = argv[++i];
        } else if (a == "--audio") {
            audio = true;
        } else if (a == "--no-playout-delay") {
            playoutDelay = false;
        } else {
            std::cerr << "usage: rtc_interop_host --listen <IPv4> --page <file> [--audio] [--no-playout-delay]\n";
            return 2;
        }
    }
    log::setMinLevel(log::Level::Info);
    in_addr addr{};
    if (::inet_pton(AF_INET, listen.c_str(), &addr) != 1) {
        std::cerr << "bad --listen address\n";
        return 2;
    }
    const std::string page = readFile(pagePath);
    if (page.empty()) {
        std::cerr << "cannot read --page\n";
        return 2;
    }

    // TCP and UDP on the same port, as the host's API server binds them.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4(listen), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(port);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::cerr << "udp bind failed\n";
        return 1;
    }
    int big = 4 << 20;
    ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(udp, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    net::Ipv4 ip;
    std::memcpy(ip.data(), &addr, 4);
    auto api = rtc::Api::New(udp, ip);
    if (!api) {
        std::cerr << api.error().text() << "\n";
        return 1;
    }
    emit({{"event", "ready"}, {"port", port}});

    std::unique_ptr<Session> session;
    for (;;) {
        asio::ip::tcp::socket sock(io);
        boost::system::error_code ec;
        acceptor.accept(sock, ec);
        if (ec) continue;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(sock, buffer, req, ec);
        if (ec) continue;
        http::response<http::string_body> res;
        res.version(req.version());
        res.keep_alive(false);
        if (req.method() == http::verb::get && req.target() == "/") {
            res.result(http::status::ok);
            res.set(http::field::content_type, "text/html; charset=utf-8");
            res.body() = page;
        } else if (req.method() == http::verb::post && req.target() == "/offer") {
            session.reset();  // one session at a time, as on the host
            session = std::make_unique<Session>(*api, audio, playoutDelay);
            emit({{"event", "offer"}});
            auto answer = session->negotiate(req.body());
            if (answer) {
                res.result(http::status::ok);
                res.set(http::field::content_type, "application/sdp");
                res.body() = *answer;
            } else {
                emit({{"event", "negotiation-failed"}, {"error", answer.error().text()}});
                res.result(http::status::bad_request);
                res.body() = answer.error().text();
            }
        } else {
            res.result(http::status::not_found);
        }
        res.prepare_payload();
        http::write(sock, res, ec);
        sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
}
