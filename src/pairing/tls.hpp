// TLS settings for the host's API (server) and for every client that talks to a host (pinned to the
// invite's certificate digest instead of any certificate authority). Includes the Asio TLS layer: keep
// it out of widely included headers.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "pairing/invite.hpp"

namespace corvantis::pairing {

// TLS 1.3 only, with the identity's certificate as the only certificate and no client certificates.
Result<std::shared_ptr<boost::asio::ssl::context>> makeServerContext(const ServerIdentity& identity);

// Client settings pinned to one invite: TLS 1.3 minimum, no chain or host-name verification. Instead
// the server must present exactly one certificate whose SHA-256 digest is the invite's fingerprint and
// whose validity period includes the present. The handshake itself refuses any other server; the
// same test runs again on the finished connection with verifyConnection. Streams made from the context
// may outlive this value (the context is reference counted).
struct ClientTLS {
    std::shared_ptr<boost::asio::ssl::context> context;
};
Result<ClientTLS> TLSConfig(const Invite& invite);

// After a completed handshake on a stream made from a TLSConfig context: errPinMismatch unless the
// peer is the pinned one. Runs on every connection, resumed ones included.
Status verifyConnection(SSL* ssl);

// After a failed handshake: whether it failed because the pin test refused the server.
bool pinRefused(SSL* ssl);

// The pin test itself: exactly one certificate (`chainLength`, leaf included), its DER digest equal
// to `fingerprint` (constant time), `now` within notBefore..notAfter. errPinMismatch on any failure.
Status checkPeer(X509* leaf, int chainLength, const std::array<std::uint8_t, 32>& fingerprint, std::time_t now);

}  // namespace corvantis::pairing
