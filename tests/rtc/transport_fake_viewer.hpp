// A viewer made of our own layers, for testing PeerConnection without a browser: it checks the
// host over ICE like a controlling full agent, is the DTLS client, speaks SRTP and SCTP, opens data
// channels with DCEP, and records everything it receives. Its own thread does all the work;
// the test talks to it through thread-safe calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "rtc/dcep.hpp"
#include "rtc/detail/dtls_transport.hpp"
#include "rtc/detail/ice_agent.hpp"
#include "rtc/detail/sctp_transport.hpp"
#include "rtc/detail/srtp_session.hpp"

namespace corvantis::rtc::test {

// A Chromium 156 offer (recvonly video, sendrecv audio with an SSRC, data channels).
std::string chromiumOffer();

class FakeViewer {
public:
    struct Message {
        std::uint16_t stream;
        std::uint32_t ppid;
        Bytes data;
    };

    FakeViewer();
    ~FakeViewer();

    // The offer with this viewer's ICE credentials and certificate fingerprint.
    [[nodiscard]] std::string offer() const;
    [[nodiscard]] net::Endpoint local() const { return local_; }
    [[nodiscard]] const std::string& ufrag() const { return ufrag_; }

    // Reads the host's credentials, fingerprint and candidate from the answer and starts checking.
    Status start(const std::string& answerSdp, bool checking = true);
    // Stops or resumes the connectivity checks (a peer that went away). Once it returns, no
    // further check leaves until checking resumes.
    void setChecking(bool on);
    // Sends one binding request now, with a password of our choice (for wrong-credential tests).
    void sendCheck(const std::string& password, bool useCandidate);

    // Opens a channel (DATA_CHANNEL_OPEN on an even stream).
    void openChannel(std::uint16_t stream, const std::string& label, dcep::ChannelType type,
                     std::uint32_t reliability = 0);
    void sendMessage(std::uint16_t stream, std::uint32_t ppid, Bytes data, bool ordered = true);
    void resetStream(std::uint16_t stream);
    void sendRtp(Bytes plain);
    void sendRtcp(Bytes plain);
    // Ends DTLS with close_notify (what a browser does not do on pc.close()) or drops everything.
    void closeDtls();

    // What arrived, read under the lock.
    struct Seen {
        bool iceAnswered = false;
        bool dtlsConnected = false;
        bool dtlsClosedByPeer = false;
        std::string dtlsFailure;
        bool sctpUp = false;
        bool sctpClosed = false;
        std::vector<Bytes> rtp;           // decrypted
        std::vector<Bytes> rtpProtected;  // as received
        std::vector<Bytes> rtcp;          // decrypted compounds
        std::vector<Message> messages;    // user messages and DCEP
        std::vector<std::uint16_t> resets;
        int checksSent = 0;
        int stunResponses = 0;
        int stunErrors = 0;
        int indications = 0;
    };
    template <class F>
    auto with(F f) {
        std::lock_guard lk(mu_);
        return f(seen_);
    }
    // Waits until `done(seen)` holds.
    bool waitFor(const std::function<bool(const Seen&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    void loop();
    void post(std::function<void()> fn);
    void check(const std::string& password, bool useCandidate);
    void onDatagram(std::span<std::uint8_t> d);
    void onDtlsConnected();
    void send(std::span<const std::uint8_t> d);

    int fd_ = -1;
    int wake_ = -1;
    net::Endpoint local_;
    std::string ufrag_, pwd_;
    std::shared_ptr<DtlsCertificate> cert_;

    // Loop thread only.
    net::Endpoint host_;
    std::string hostUfrag_, hostPwd_;
    std::unique_ptr<DtlsTransport> dtls_;
    std::unique_ptr<SrtpSession> srtp_;
    std::unique_ptr<SctpTransport> sctp_;
    std::chrono::steady_clock::time_point nextCheck_{};
    std::uint32_t checkCounter_ = 0;

    std::mutex mu_;
    std::condition_variable cv_;
    Seen seen_;
    std::deque<std::function<void()>> jobs_;
    bool checking_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace corvantis::rtc::test
