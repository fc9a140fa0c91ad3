#include "pairing/tls.hpp"

#include <ctime>
#include <mutex>

#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "pairing/openssl_util.hpp"

namespace corvantis::pairing {

using namespace detail;
namespace ssl = boost::asio::ssl;

namespace {

using Fingerprint = std::array<std::uint8_t, 32>;

// The pinned digest travels with the SSL_CTX (ex_data, freed with it), so a stream that outlives the
// ClientTLS value still checks against the right pin.
int fingerprintIndex() {
    static const int index = CRYPTO_get_ex_new_index(
        CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr,
        [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Fingerprint*>(ptr); });
    return index;
}

const Fingerprint* pinnedFingerprint(const SSL* ssl) {
    if (ssl == nullptr) return nullptr;
    const SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    if (ctx == nullptr || fingerprintIndex() < 0) return nullptr;
    return static_cast<const Fingerprint*>(SSL_CTX_get_ex_data(ctx, fingerprintIndex()));
}

// Replaces OpenSSL's chain verification for the client: the pin test, during the handshake.
int verifyDuringHandshake(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const Fingerprint* pin = pinnedFingerprint(ssl);
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);  // the server's list, leaf first
    int chainLength = sent != nullptr ? sk_X509_num(sent) : 0;
    if (pin != nullptr &&
        checkPeer(X509_STORE_CTX_get0_cert(store), chainLength, *pin, std::time(nullptr)).ok()) {
        return 1;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

Result<std::shared_ptr<ssl::context>> newContext(ssl::context::method method) {
    try {
        return std::make_shared<ssl::context>(method);
    } catch (const std::exception& e) {
        return Error(std::string("create tls context: ") + e.what());
    }
}

Status tls13Only(SSL_CTX* ctx) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return opensslError("set tls version");
    }
    return {};
}

}  // namespace

Status checkPeer(X509* leaf, int chainLength, const std::array<std::uint8_t, 32>& fingerprint, std::time_t now) {
    if (leaf == nullptr || chainLength != 1) return errPinMismatch();
    int n = i2d_X509(leaf, nullptr);
    if (n <= 0) return errPinMismatch();
    Bytes der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    if (i2d_X509(leaf, &p) != n) return errPinMismatch();
    Fingerprint digest{};
    SHA256(der.data(), der.size(), digest.data());
    if (!bytesEqual(fingerprint, digest)) return errPinMismatch();
    // ASN1_TIME_cmp_time_t: -1 before, 0 equal, 1 after `now`; -2 on a malformed time.
    int sinceStart = ASN1_TIME_cmp_time_t(X509_get0_notBefore(leaf), now);
    int untilEnd = ASN1_TIME_cmp_time_t(X509_get0_notAfter(leaf), now);
    if (sinceStart == -2 || untilEnd == -2 || sinceStart > 0 || untilEnd < 0) return errPinMismatch();
    return {};
}

Result<std::shared_ptr<ssl::context>> makeServerContext(const ServerIdentity& identity) {
    auto made = newContext(ssl::context::tls_server);
    if (!made) return made.error();
    SSL_CTX* ctx = (*made)->native_handle();
    if (auto s = tls13Only(ctx); !s) return s.error();

    const unsigned char* p = identity.certificateDer.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(identity.certificateDer.size())));
    if (!cert) return opensslError("read server certificate");
    p = identity.privateKeyDer.data();
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(identity.privateKeyDer.size())));
    if (!info) return opensslError("read server key");
    PkeyPtr key(EVP_PKCS82PKEY(info.get()));
    if (!key) return opensslError("read server key");

    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        return opensslError("use server certificate");
    }
    // Never fill a chain from a store: the certificate is the whole chain the client accepts.
    SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return made;
}

Result<ClientTLS> TLSConfig(const Invite& invite) {
    if (fingerprintIndex() < 0) return opensslError("register pinned digest");
    auto made = newContext(ssl::context::tls_client);
    if (!made) return made.error();
    SSL_CTX* ctx = (*made)->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) return opensslError("set tls version");

    auto pin = std::make_unique<Fingerprint>(invite.fingerprint);
    if (SSL_CTX_set_ex_data(ctx, fingerprintIndex(), pin.get()) != 1) return opensslError("store pinned digest");
    pin.release();  // owned by the SSL_CTX now
    // SSL_VERIFY_PEER makes the handshake fail when the callback refuses; the callback replaces chain
    // and host-name verification entirely.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyDuringHandshake, nullptr);
    return ClientTLS{std::move(*made)};
}

Status verifyConnection(SSL* ssl) {
    const Fingerprint* pin = pinnedFingerprint(ssl);
    if (pin == nullptr) return errPinMismatch();
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);  // on a client, the leaf is included
    return checkPeer(SSL_get0_peer_certificate(ssl), chain != nullptr ? sk_X509_num(chain) : 0, *pin,
                     std::time(nullptr));
}

bool pinRefused(SSL* ssl) {
    return ssl != nullptr && SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION;
}

}  // namespace corvantis::pairing
