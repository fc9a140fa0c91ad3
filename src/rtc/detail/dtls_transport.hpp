// DTLS 1.2 over our single UDP socket (OpenSSL 3.0). The peer connection is the DTLS server
// (a=setup:passive); the client role exists so that two of our own endpoints can handshake in
// tests. Datagrams go in one at a time and come out one per BIO write, so a flight larger than one
// datagram (the browser's 1413-byte ClientHello arrives as two) keeps its boundaries.
//
// Not thread-safe: one thread (the peer connection's network thread) makes every call, and every
// callback runs synchronously inside handleDatagram, handleTimeout, start or send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "rtc/sdp.hpp"
#include "rtc/detail/srtp_session.hpp"

namespace corvantis::rtc {

using Fingerprint = sdp::Fingerprint;

// A fresh self-signed ECDSA P-256 certificate and its key, one per peer connection.
class DtlsCertificate {
public:
    [[nodiscard]] static Result<std::shared_ptr<DtlsCertificate>> Generate();
    ~DtlsCertificate();
    DtlsCertificate(const DtlsCertificate&) = delete;
    DtlsCertificate& operator=(const DtlsCertificate&) = delete;

    // SHA-256 of the DER form: what the answer's a=fingerprint carries.
    [[nodiscard]] const Fingerprint& fingerprint() const { return fingerprint_; }

    struct Native;
    [[nodiscard]] const Native& native() const { return *native_; }

private:
    explicit DtlsCertificate(std::unique_ptr<Native> n, Fingerprint fp);
    std::unique_ptr<Native> native_;
    Fingerprint fingerprint_;
};

class DtlsTransport {
public:
    enum class Role { Server, Client };
    enum class State { New, Connecting, Connected, Failed, Closed };

    struct Callbacks {
        std::function<void(std::span<const std::uint8_t> datagram)> send;
        // The handshake finished and the peer's certificate matched the expected fingerprint.
        std::function<void()> onConnected;
        std::function<void(std::span<const std::uint8_t> data)> onData;
        // The handshake or the connection failed (bad fingerprint, fatal alert, time-out).
        std::function<void(const Error&)> onFailed;
        // The peer sent close_notify.
        std::function<void()> onClosed;
    };

    // `mtu` is the largest datagram DTLS may emit (records and handshake fragments included).
    [[nodiscard]] static Result<std::unique_ptr<DtlsTransport>> New(Role role,
                                                                    std::shared_ptr<const DtlsCertificate> cert,
                                                                    Fingerprint expectedPeer, Callbacks callbacks,
                                                                    std::size_t mtu = 1200);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // The client sends its ClientHello; the server waits for one.
    void start();
    void handleDatagram(std::span<const std::uint8_t> datagram);
    // How long until a handshake retransmission is due; nothing when no timer runs.
    [[nodiscard]] std::optional<std::chrono::microseconds> timeout() const;
    void handleTimeout();

    // Application data (SCTP packets) once connected.
    Status send(std::span<const std::uint8_t> data);
    // The SRTP protection profile that was agreed and the keys for our side of it.
    [[nodiscard]] Result<SrtpKeys> exportSrtpKeys() const;

    [[nodiscard]] State state() const { return state_; }
    [[nodiscard]] Role role() const { return role_; }
    // Sends close_notify when connected; later input is ignored. Safe to call twice.
    void close();

    struct Impl;

private:
    DtlsTransport(Role role, std::unique_ptr<Impl> impl);
    void advance();
    void readAll();
    void fail(const Error& err);

    Role role_;
    State state_ = State::New;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::rtc
