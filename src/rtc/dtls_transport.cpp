#include "rtc/detail/dtls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/openssl.hpp"

namespace corvantis::rtc {

namespace {

using ossl::Free;
using ossl::opensslError;
using ossl::PkeyPtr;
using ossl::X509Ptr;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Free<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Free<SSL_free>>;

const EVP_MD* digestByName(std::string_view algorithm) {
    // SDP names the hash functions of RFC 4572 in lower case.
    if (algorithm == "sha-256") return EVP_sha256();
    if (algorithm == "sha-384") return EVP_sha384();
    if (algorithm == "sha-512") return EVP_sha512();
    if (algorithm == "sha-1") return EVP_sha1();
    return nullptr;
}

Result<Bytes> certificateDigest(X509* cert, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, md, out, &len) != 1) return opensslError("certificate digest");
    return Bytes(out, out + len);
}

}  // namespace

// ---- DtlsCertificate ----

struct DtlsCertificate::Native {
    PkeyPtr key;
    X509Ptr cert;
};

DtlsCertificate::DtlsCertificate(std::unique_ptr<Native> n, Fingerprint fp)
    : native_(std::move(n)), fingerprint_(std::move(fp)) {}
DtlsCertificate::~DtlsCertificate() = default;

Result<std::shared_ptr<DtlsCertificate>> DtlsCertificate::Generate() {
    auto n = std::make_unique<Native>();
    n->key.reset(EVP_EC_gen("P-256"));
    if (!n->key) return opensslError("generate dtls key");
    n->cert.reset(X509_new());
    if (!n->cert) return opensslError("create dtls certificate");
    X509* c = n->cert.get();

    std::uint8_t serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) return opensslError("dtls certificate serial");
    serial[0] &= 0x7f;  // a positive INTEGER
    std::uint64_t serialValue = 0;
    for (auto b : serial) serialValue = serialValue << 8 | b;
    if (X509_set_version(c, 2) != 1 || ASN1_INTEGER_set_uint64(X509_get_serialNumber(c), serialValue) != 1) {
        return opensslError("dtls certificate fields");
    }
    // The peer checks the fingerprint only; the dates just have to cover the session with room for
    // a clock that is a day off.
    if (!X509_gmtime_adj(X509_getm_notBefore(c), -86400) || !X509_gmtime_adj(X509_getm_notAfter(c), 30L * 86400)) {
        return opensslError("dtls certificate validity");
    }
    X509_NAME* name = X509_get_subject_name(c);
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvantis"),
                                   -1, -1, 0) != 1 ||
        X509_set_issuer_name(c, name) != 1 || X509_set_pubkey(c, n->key.get()) != 1) {
        return opensslError("dtls certificate name");
    }
    if (X509_sign(c, n->key.get(), EVP_sha256()) <= 0) return opensslError("sign dtls certificate");

    auto digest = certificateDigest(c, EVP_sha256());
    if (!digest) return digest.error();
    Fingerprint fp{"sha-256", std::move(*digest)};
    return std::shared_ptr<DtlsCertificate>(new DtlsCertificate(std::move(n), std::move(fp)));
}

// ---- the datagram BIO ----

struct DtlsTransport::Impl {
    std::shared_ptr<const DtlsCertificate> cert;
    Fingerprint expected;
    Callbacks cb;
    SslCtxPtr ctx;
    SslPtr ssl;
    std::deque<Bytes> incoming;  // received datagrams not yet read by OpenSSL
    bool closing = false;
};

namespace {

int bioWrite(BIO* b, const char* data, int len) {
    auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    if (impl->cb.send) impl->cb.send({reinterpret_cast<const std::uint8_t*>(data), std::size_t(len)});
    return len;
}

int bioRead(BIO* b, char* out, int len) {
    auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (impl->incoming.empty()) {
        BIO_set_retry_read(b);
        return -1;
    }
    Bytes d = std::move(impl->incoming.front());
    impl->incoming.pop_front();
    // One read returns one datagram, like a UDP socket: a short buffer truncates it.
    int n = static_cast<int>(std::min<std::size_t>(d.size(), std::size_t(len)));
    std::copy_n(d.begin(), n, out);
    return n;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
    auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_PENDING:
        return impl && !impl->incoming.empty() ? long(impl->incoming.front().size()) : 0;
    case BIO_CTRL_WPENDING:
        return 0;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        return 28;  // IPv4 and UDP headers
    default:
        // Peer address, MTU queries and timer hints have no meaning for this BIO.
        return 0;
    }
}

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

int bioDestroy(BIO*) { return 1; }

BIO_METHOD* datagramMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvantis dtls datagram");
        if (m) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
            BIO_meth_set_destroy(m, bioDestroy);
        }
        return m;
    }();
    return method;
}

int acceptAnyCertificate(int, X509_STORE_CTX*) {
    // Self-signed by design: trust comes from the fingerprint in the signaled offer, checked once
    // the handshake is done.
    return 1;
}

}  // namespace

// ---- DtlsTransport ----

DtlsTransport::DtlsTransport(Role role, std::unique_ptr<Impl> impl) : role_(role), impl_(std::move(impl)) {}

DtlsTransport::~DtlsTransport() = default;

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::New(Role role, std::shared_ptr<const DtlsCertificate> cert,
                                                          Fingerprint expectedPeer, Callbacks callbacks,
                                                          std::size_t mtu) {
    if (!cert) return Error("dtls needs a certificate");
    if (!digestByName(expectedPeer.algorithm)) {
        return Error(fmt::format("unsupported fingerprint hash {:?}", expectedPeer.algorithm));
    }
    ERR_clear_error();
    auto impl = std::make_unique<Impl>();
    impl->cert = std::move(cert);
    impl->expected = std::move(expectedPeer);
    impl->cb = std::move(callbacks);

    impl->ctx.reset(SSL_CTX_new(DTLS_method()));
    if (!impl->ctx) return opensslError("create dtls context");
    SSL_CTX* ctx = impl->ctx.get();
    // OpenSSL 3.0 has no DTLS 1.3; a browser that offers it settles on 1.2.
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    if (SSL_CTX_use_certificate(ctx, impl->cert->native().cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, impl->cert->native().key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return opensslError("dtls certificate");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
    // The server picks in its own order: GCM first, the mandatory profile as fallback.
    // (This call returns 0 on success.)
    if (SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0) {
        return opensslError("dtls srtp profiles");
    }

    impl->ssl.reset(SSL_new(ctx));
    if (!impl->ssl) return opensslError("create dtls session");
    SSL* ssl = impl->ssl.get();
    BIO* bio = BIO_new(datagramMethod());
    if (!bio) return opensslError("create dtls bio");
    BIO_set_data(bio, impl.get());
    SSL_set_bio(ssl, bio, bio);  // one reference, owned by the SSL object
    // No path MTU probing through a socket we do not own: fragments stay below this size.
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    if (mtu > INT_MAX || !DTLS_set_link_mtu(ssl, static_cast<long>(mtu))) {
        return opensslError("dtls mtu");
    }
    if (role == Role::Server) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
    }
    return std::unique_ptr<DtlsTransport>(new DtlsTransport(role, std::move(impl)));
}

void DtlsTransport::start() {
    if (state_ != State::New) return;
    if (role_ == Role::Client) {
        state_ = State::Connecting;
        advance();
    }
}

void DtlsTransport::handleDatagram(std::span<const std::uint8_t> datagram) {
    if (state_ == State::Failed || state_ == State::Closed || datagram.empty()) return;
    impl_->incoming.emplace_back(datagram.begin(), datagram.end());
    if (state_ == State::New) state_ = State::Connecting;
    if (state_ == State::Connecting) {
        advance();
    } else {
        readAll();
    }
    // Whatever OpenSSL did not take (a stray datagram after failure) must not pile up.
    impl_->incoming.clear();
}

void DtlsTransport::advance() {
    ERR_clear_error();
    SSL* ssl = impl_->ssl.get();
    int r = SSL_do_handshake(ssl);
    if (r != 1) {
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        fail(opensslError("dtls handshake failed"));
        return;
    }

    // The handshake is done: the peer must own the certificate the offer announced.
    X509Ptr peer(SSL_get1_peer_certificate(ssl));
    if (!peer) {
        fail(Error("dtls peer sent no certificate"));
        return;
    }
    auto digest = certificateDigest(peer.get(), digestByName(impl_->expected.algorithm));
    if (!digest) {
        fail(digest.error());
        return;
    }
    if (digest->size() != impl_->expected.digest.size() ||
        CRYPTO_memcmp(digest->data(), impl_->expected.digest.data(), digest->size()) != 0) {
        fail(Error("dtls peer certificate does not match the signaled fingerprint"));
        return;
    }
    if (!SSL_get_selected_srtp_profile(ssl)) {
        fail(Error("dtls peer agreed no srtp profile"));
        return;
    }
    state_ = State::Connected;
    if (impl_->cb.onConnected) impl_->cb.onConnected();
    // Application data may have come in the same flight as the Finished message.
    if (state_ == State::Connected) readAll();
}

void DtlsTransport::readAll() {
    SSL* ssl = impl_->ssl.get();
    std::uint8_t buf[16384 + 256];
    while (state_ == State::Connected) {
        ERR_clear_error();
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            if (impl_->cb.onData) impl_->cb.onData({buf, std::size_t(n)});
            continue;
        }
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        if (e == SSL_ERROR_ZERO_RETURN) {
            state_ = State::Closed;
            if (impl_->cb.onClosed) impl_->cb.onClosed();
            return;
        }
        fail(opensslError("dtls read failed"));
        return;
    }
}

void DtlsTransport::fail(const Error& err) {
    if (state_ == State::Failed || state_ == State::Closed) return;
    state_ = State::Failed;
    ERR_clear_error();
    if (impl_->cb.onFailed) impl_->cb.onFailed(err);
}

std::optional<std::chrono::microseconds> DtlsTransport::timeout() const {
    if (state_ != State::Connecting && !(state_ == State::Connected && role_ == Role::Server)) return std::nullopt;
    timeval tv{};
    // Also after the handshake: the server keeps its last flight for a possible retransmission.
    if (DTLSv1_get_timeout(impl_->ssl.get(), &tv) != 1) return std::nullopt;
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

void DtlsTransport::handleTimeout() {
    if (state_ != State::Connecting && state_ != State::Connected) return;
    ERR_clear_error();
    if (DTLSv1_handle_timeout(impl_->ssl.get()) < 0) {
        // OpenSSL gives up after a dozen unanswered retransmissions.
        fail(opensslError("dtls handshake timed out"));
    }
}

Status DtlsTransport::send(std::span<const std::uint8_t> data) {
    if (state_ != State::Connected) return Error("dtls not connected");
    if (data.empty()) return {};
    if (data.size() > INT_MAX) return Error("dtls record too large");
    ERR_clear_error();
    int n = SSL_write(impl_->ssl.get(), data.data(), static_cast<int>(data.size()));
    if (n <= 0) {
        Error err = opensslError("dtls write failed");
        fail(err);
        return err;
    }
    return {};
}

Result<SrtpKeys> DtlsTransport::exportSrtpKeys() const {
    if (state_ != State::Connected) return Error("dtls not connected");
    SSL* ssl = impl_->ssl.get();
    SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl);
    if (!p) return Error("dtls peer agreed no srtp profile");
    auto profile = static_cast<SrtpProfile>(p->id);
    auto sizes = srtpKeySizes(profile);
    if (!sizes) return Error(fmt::format("unsupported srtp profile {:#06x}", p->id));
    Bytes material(2 * (sizes->key + sizes->salt));
    static constexpr char label[] = "EXTRACTOR-dtls_srtp";
    ERR_clear_error();
    if (SSL_export_keying_material(ssl, material.data(), material.size(), label, sizeof label - 1, nullptr, 0, 0) !=
        1) {
        return opensslError("export srtp keys");
    }
    auto keys = splitSrtpKeyingMaterial(profile, material, role_ == Role::Server);
    OPENSSL_cleanse(material.data(), material.size());
    return keys;
}

void DtlsTransport::close() {
    if (state_ == State::Closed || state_ == State::Failed) {
        state_ = State::Closed;
        return;
    }
    bool wasConnected = state_ == State::Connected;
    state_ = State::Closed;
    if (wasConnected) {
        ERR_clear_error();
        SSL_shutdown(impl_->ssl.get());  // close_notify; we do not wait for the peer's
        ERR_clear_error();
    }
}

}  // namespace corvantis::rtc
