#include "transport_fake_viewer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "rtc/sdp.hpp"
#include "rtc/stun.hpp"
#include "rtc/detail/udp_mux.hpp"

#ifndef CORVANTIS_RTC_TEST_DATA
#error "CORVANTIS_RTC_TEST_DATA must name tests/rtc/data"
#endif

namespace corvantis::rtc::test {

std::string chromiumOffer() {
    std::ifstream in(std::string(CORVANTIS_RTC_TEST_DATA) + "/chromium156_recvonly_offer.sdp");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

FakeViewer::FakeViewer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    local_.address = {127, 0, 0, 1};
    local_.port = ntohs(sa.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ufrag_ = "view";
    pwd_ = "viewerpasswordviewerpass";
    cert_ = *DtlsCertificate::Generate();
    thread_ = std::thread([this] { loop(); });
}

FakeViewer::~FakeViewer() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    thread_.join();
    if (sctp_) sctp_->close();
    ::close(fd_);
    ::close(wake_);
}

std::string FakeViewer::offer() const {
    std::string sdp = chromiumOffer();
    sdp = std::regex_replace(sdp, std::regex("a=ice-ufrag:[^\\r\\n]*"), "a=ice-ufrag:" + ufrag_);
    sdp = std::regex_replace(sdp, std::regex("a=ice-pwd:[^\\r\\n]*"), "a=ice-pwd:" + pwd_);
    sdp = std::regex_replace(sdp, std::regex("a=fingerprint:[^\\r\\n]*"),
                             "a=fingerprint:" + cert_->fingerprint().toString());
    return sdp;
}

Status FakeViewer::start(const std::string& answerSdp, bool checking) {
    auto a = sdp::parse(answerSdp);
    if (!a) return a.error();
    if (a->media.empty() || a->media[0].candidates.empty()) return Error("answer without candidate");
    const auto& m = a->media[0];
    const auto& c = m.candidates[0];
    net::Endpoint host;
    if (std::sscanf(c.address.c_str(), "%hhu.%hhu.%hhu.%hhu", &host.address[0], &host.address[1], &host.address[2],
                    &host.address[3]) != 4) {
        return Error("candidate address");
    }
    host.port = c.port;
    if (!m.fingerprint) return Error("answer without fingerprint");
    auto fp = *m.fingerprint;
    post([this, host, u = m.iceUfrag, p = m.icePwd, fp, checking] {
        host_ = host;
        hostUfrag_ = u;
        hostPwd_ = p;
        DtlsTransport::Callbacks cb;
        cb.send = [this](std::span<const std::uint8_t> d) { send(d); };
        cb.onConnected = [this] { onDtlsConnected(); };
        cb.onData = [this](std::span<const std::uint8_t> d) {
            if (sctp_) sctp_->handlePacket(d);
        };
        cb.onFailed = [this](const Error& e) {
            std::lock_guard lk(mu_);
            seen_.dtlsFailure = e.text();
            cv_.notify_all();
        };
        cb.onClosed = [this] {
            std::lock_guard lk(mu_);
            seen_.dtlsClosedByPeer = true;
            cv_.notify_all();
        };
        dtls_ = std::move(*DtlsTransport::New(DtlsTransport::Role::Client, cert_, fp, std::move(cb)));
        std::lock_guard lk(mu_);
        checking_ = checking;
    });
    return {};
}

void FakeViewer::setChecking(bool on) {
    std::lock_guard lk(mu_);
    checking_ = on;
}

void FakeViewer::sendCheck(const std::string& password, bool useCandidate) {
    post([this, password, useCandidate] {
        std::lock_guard lk(mu_);
        check(password, useCandidate);
    });
}

void FakeViewer::post(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        jobs_.push_back(std::move(fn));
    }
    std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
}

void FakeViewer::send(std::span<const std::uint8_t> d) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(host_.port);
    std::memcpy(&sa.sin_addr, host_.address.data(), 4);
    (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

void FakeViewer::check(const std::string& password, bool useCandidate) {
    ++seen_.checksSent;  // under mu_, as is the call
    cv_.notify_all();
    stun::TransactionId id{};
    ++checkCounter_;
    std::memcpy(id.data(), &checkCounter_, sizeof checkCounter_);
    stun::Builder b(stun::Class::Request, stun::kBinding, id);
    b.username(hostUfrag_ + ":" + ufrag_).priority(1845501695).iceControlling(0x1234);
    if (useCandidate) b.useCandidate();
    send(b.finish(password));
}

void FakeViewer::loop() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lk(mu_);
            if (stop_) return;
            jobs.swap(jobs_);
        }
        for (auto& j : jobs) j();

        {
            // Decided and sent under the lock, so that setChecking(false) is never overtaken.
            std::lock_guard lk(mu_);
            auto now = std::chrono::steady_clock::now();
            if (checking_ && now >= nextCheck_ && !hostUfrag_.empty()) {
                check(hostPwd_, true);
                nextCheck_ = now + std::chrono::milliseconds(300);
            }
        }
        if (dtls_) dtls_->handleTimeout();

        int wait = 50;
        if (dtls_) {
            if (auto t = dtls_->timeout()) wait = std::min<int>(wait, int(t->count() / 1000) + 1);
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        ::poll(p, 2, wait);
        if (p[1].revents & POLLIN) {
            std::uint64_t v;
            (void)::read(wake_, &v, sizeof v);
        }
        if (p[0].revents & POLLIN) {
            for (;;) {
                ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                onDatagram({buf.data(), std::size_t(n)});
            }
        }
    }
}

void FakeViewer::onDatagram(std::span<std::uint8_t> d) {
    switch (classify(d)) {
    case PacketKind::Stun: {
        auto msg = stun::parse(d);
        if (!msg) return;
        bool startDtls = false;
        {
            std::lock_guard lk(mu_);
            if (msg->cls == stun::Class::Success) {
                ++seen_.stunResponses;
                startDtls = !seen_.iceAnswered;
                seen_.iceAnswered = true;
            } else if (msg->cls == stun::Class::Error) {
                ++seen_.stunErrors;
            } else if (msg->cls == stun::Class::Indication) {
                ++seen_.indications;
            }
            cv_.notify_all();
        }
        if (startDtls && dtls_) dtls_->start();
        return;
    }
    case PacketKind::Dtls:
        if (dtls_) dtls_->handleDatagram(d);
        return;
    case PacketKind::Rtp: {
        if (!srtp_) return;
        Bytes raw(d.begin(), d.end());
        auto n = srtp_->unprotectRtp(d, d.size());
        std::lock_guard lk(mu_);
        seen_.rtpProtected.push_back(std::move(raw));
        if (n) seen_.rtp.emplace_back(d.begin(), d.begin() + *n);
        cv_.notify_all();
        return;
    }
    case PacketKind::Rtcp: {
        if (!srtp_) return;
        auto n = srtp_->unprotectRtcp(d, d.size());
        if (!n) return;
        std::lock_guard lk(mu_);
        seen_.rtcp.emplace_back(d.begin(), d.begin() + *n);
        cv_.notify_all();
        return;
    }
    case PacketKind::Unknown:
        return;
    }
}

void FakeViewer::onDtlsConnected() {
    auto keys = dtls_->exportSrtpKeys();
    srtp_ = std::move(*SrtpSession::New(*keys));
    SctpTransport::Callbacks cb;
    // usrsctp threads: queue for the loop thread or record under the lock.
    cb.send = [this](std::span<const std::uint8_t> p) {
        post([this, packet = Bytes(p.begin(), p.end())] {
            if (dtls_) (void)dtls_->send(packet);
        });
    };
    cb.onConnected = [this] {
        std::lock_guard lk(mu_);
        seen_.sctpUp = true;
        cv_.notify_all();
    };
    cb.onMessage = [this](std::uint16_t s, std::uint32_t ppid, std::span<const std::uint8_t> m) {
        std::lock_guard lk(mu_);
        seen_.messages.push_back({s, ppid, Bytes(m.begin(), m.end())});
        cv_.notify_all();
    };
    cb.onStreamReset = [this](std::uint16_t s) {
        std::lock_guard lk(mu_);
        seen_.resets.push_back(s);
        cv_.notify_all();
    };
    cb.onClosed = [this](const std::string&) {
        std::lock_guard lk(mu_);
        seen_.sctpClosed = true;
        cv_.notify_all();
    };
    sctp_ = std::move(*SctpTransport::New(std::move(cb), 262144));
    (void)sctp_->connect();
    std::lock_guard lk(mu_);
    seen_.dtlsConnected = true;
    cv_.notify_all();
}

void FakeViewer::openChannel(std::uint16_t stream, const std::string& label, dcep::ChannelType type,
                             std::uint32_t reliability) {
    dcep::Open o;
    o.channelType = type;
    o.reliability = reliability;
    o.label = label;
    auto bytes = *dcep::buildOpen(o);
    post([this, stream, bytes] { (void)sctp_->send(stream, dcep::kPpidControl, bytes, {}); });
}

void FakeViewer::sendMessage(std::uint16_t stream, std::uint32_t ppid, Bytes data, bool ordered) {
    post([this, stream, ppid, data = std::move(data), ordered] {
        SctpReliability r;
        r.ordered = ordered;
        (void)sctp_->send(stream, ppid, data, r);
    });
}

void FakeViewer::resetStream(std::uint16_t stream) {
    post([this, stream] { (void)sctp_->resetStream(stream); });
}

void FakeViewer::sendRtp(Bytes plain) {
    post([this, plain = std::move(plain)]() mutable {
        plain.resize(plain.size() + kSrtpMaxTrailer);
        auto n = srtp_->protectRtp(plain, plain.size() - kSrtpMaxTrailer);
        if (n) send(std::span(plain.data(), *n));
    });
}

void FakeViewer::sendRtcp(Bytes plain) {
    post([this, plain = std::move(plain)]() mutable {
        plain.resize(plain.size() + kSrtpMaxTrailer);
        auto n = srtp_->protectRtcp(plain, plain.size() - kSrtpMaxTrailer);
        if (n) send(std::span(plain.data(), *n));
    });
}

void FakeViewer::closeDtls() {
    post([this] {
        if (dtls_) dtls_->close();
    });
}

bool FakeViewer::waitFor(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return done(seen_); });
}

}  // namespace corvantis::rtc::test
