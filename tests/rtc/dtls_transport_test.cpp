#include "rtc/detail/dtls_transport.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvantis::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two endpoints joined by in-memory queues. Datagrams are delivered by pump(), never from inside a
// send callback, as on a real network.
struct Link {
    struct Side {
        std::unique_ptr<DtlsTransport> t;
        std::deque<Bytes> inbox;
        bool connected = false;
        std::string failure;
        bool closedByPeer = false;
        std::vector<Bytes> data;
        std::size_t largestDatagram = 0;
        int sent = 0;
    };
    Side server, client;
    // Returns false to drop a datagram: (from server?, index of that side's datagram).
    std::function<bool(bool fromServer, int index)> keep = [](bool, int) { return true; };

    DtlsTransport::Callbacks callbacks(Side& self, Side& peer, bool isServer) {
        DtlsTransport::Callbacks cb;
        cb.send = [this, &self, &peer, isServer](std::span<const std::uint8_t> d) {
            self.largestDatagram = std::max(self.largestDatagram, d.size());
            if (keep(isServer, self.sent++)) peer.inbox.emplace_back(d.begin(), d.end());
        };
        cb.onConnected = [&self] { self.connected = true; };
        cb.onData = [&self](std::span<const std::uint8_t> d) { self.data.emplace_back(d.begin(), d.end()); };
        cb.onFailed = [&self](const Error& e) { self.failure = e.text(); };
        cb.onClosed = [&self] { self.closedByPeer = true; };
        return cb;
    }

    void make(std::shared_ptr<DtlsCertificate> serverCert, std::shared_ptr<DtlsCertificate> clientCert,
              Fingerprint serverExpects, Fingerprint clientExpects, std::size_t mtu = 1200) {
        auto s = DtlsTransport::New(DtlsTransport::Role::Server, serverCert, serverExpects,
                                    callbacks(server, client, true), mtu);
        auto c = DtlsTransport::New(DtlsTransport::Role::Client, clientCert, clientExpects,
                                    callbacks(client, server, false), mtu);
        ASSERT_TRUE(s.ok()) << s.error().text();
        ASSERT_TRUE(c.ok()) << c.error().text();
        server.t = std::move(*s);
        client.t = std::move(*c);
    }

    // Delivers until both queues are empty.
    void pump() {
        for (int guard = 0; guard < 1000 && (!server.inbox.empty() || !client.inbox.empty()); ++guard) {
            for (Side* s : {&server, &client}) {
                while (!s->inbox.empty()) {
                    Bytes d = std::move(s->inbox.front());
                    s->inbox.pop_front();
                    s->t->handleDatagram(d);
                }
            }
        }
    }

    // Runs the retransmission timers (real time: OpenSSL reads the clock itself) until `done`.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + limit;
        pump();
        while (!done() && std::chrono::steady_clock::now() < end) {
            std::optional<std::chrono::microseconds> wait;
            for (Side* s : {&server, &client}) {
                auto t = s->t->timeout();
                if (t && (!wait || *t < *wait)) wait = t;
            }
            if (!wait) break;
            std::this_thread::sleep_for(*wait + std::chrono::milliseconds(1));
            server.t->handleTimeout();
            client.t->handleTimeout();
            pump();
        }
        return done();
    }
};

struct Certs {
    std::shared_ptr<DtlsCertificate> server, client;
    Certs() {
        auto s = DtlsCertificate::Generate();
        auto c = DtlsCertificate::Generate();
        EXPECT_TRUE(s.ok() && c.ok());
        server = *s;
        client = *c;
    }
};

TEST(DtlsCertificate, FreshP256CertificateWithSha256Fingerprint) {
    Certs c;
    EXPECT_EQ(c.server->fingerprint().algorithm, "sha-256");
    EXPECT_EQ(c.server->fingerprint().digest.size(), 32u);
    EXPECT_NE(c.server->fingerprint().digest, c.client->fingerprint().digest);
}

TEST(DtlsTransport, HandshakeExportsMatchingSrtpKeysAndCarriesDataBothWays) {
    Certs c;
    Link l;
    l.make(c.server, c.client, c.client->fingerprint(), c.server->fingerprint());
    l.client.t->start();
    ASSERT_TRUE(l.runUntil([&] { return l.server.connected && l.client.connected; }))
        << "server: " << l.server.failure << " client: " << l.client.failure;
    EXPECT_EQ(l.server.t->state(), DtlsTransport::State::Connected);

    auto sk = l.server.t->exportSrtpKeys();
    auto ck = l.client.t->exportSrtpKeys();
    ASSERT_TRUE(sk.ok() && ck.ok());
    // Our order prefers GCM.
    EXPECT_EQ(sk->profile, SrtpProfile::AeadAes128Gcm);
    EXPECT_EQ(sk->local, ck->remote);
    EXPECT_EQ(sk->remote, ck->local);
    EXPECT_NE(sk->local, sk->remote);
    EXPECT_EQ(sk->local.size(), 28u);

    Bytes hello{'h', 'i'}, big(1100, 0x5A);
    ASSERT_TRUE(l.client.t->send(hello).ok());
    ASSERT_TRUE(l.server.t->send(big).ok());
    l.pump();
    ASSERT_EQ(l.server.data.size(), 1u);
    EXPECT_EQ(l.server.data[0], hello);
    ASSERT_EQ(l.client.data.size(), 1u);
    EXPECT_EQ(l.client.data[0], big);

    // close_notify reaches the peer as a close, not a failure.
    l.client.t->close();
    l.pump();
    EXPECT_TRUE(l.server.closedByPeer);
    EXPECT_TRUE(l.server.failure.empty());
    EXPECT_FALSE(l.server.t->send(hello).ok());
    l.client.t->close();  // twice is harmless
}

TEST(DtlsTransport, FingerprintMismatchFailsTheServer) {
    Certs c;
    auto other = DtlsCertificate::Generate();
    ASSERT_TRUE(other.ok());
    Link l;
    // The offer announced another certificate than the one the client presents.
    l.make(c.server, c.client, (*other)->fingerprint(), c.server->fingerprint());
    l.client.t->start();
    l.runUntil([&] { return !l.server.failure.empty(); }, std::chrono::seconds(3));
    EXPECT_NE(l.server.failure.find("fingerprint"), std::string::npos) << l.server.failure;
    EXPECT_FALSE(l.server.connected);
    EXPECT_EQ(l.server.t->state(), DtlsTransport::State::Failed);
    EXPECT_FALSE(l.server.t->exportSrtpKeys().ok());
}

TEST(DtlsTransport, LostFlightsAreRetransmitted) {
    Certs c;
    Link l;
    // Drop the first datagram of each side: the ClientHello and the server's first flight.
    l.keep = [](bool, int index) { return index != 0; };
    l.make(c.server, c.client, c.client->fingerprint(), c.server->fingerprint());
    l.client.t->start();
    ASSERT_TRUE(l.runUntil([&] { return l.server.connected && l.client.connected; }))
        << "server: " << l.server.failure << " client: " << l.client.failure;
}

TEST(DtlsTransport, SmallMtuFragmentsFlightsIntoSeparateDatagrams) {
    // With a 300-byte MTU the certificate flight spans several datagrams; each must arrive as its
    // own datagram for the handshake to finish.
    Certs c;
    Link l;
    l.make(c.server, c.client, c.client->fingerprint(), c.server->fingerprint(), 300);
    l.client.t->start();
    ASSERT_TRUE(l.runUntil([&] { return l.server.connected && l.client.connected; }))
        << "server: " << l.server.failure << " client: " << l.client.failure;
    EXPECT_LE(l.server.largestDatagram, 300u);
    EXPECT_GT(l.server.sent, 4);
}

TEST(DtlsTransport, GarbageBeforeTheHandshakeFailsCleanly) {
    Certs c;
    Link l;
    l.make(c.server, c.client, c.client->fingerprint(), c.server->fingerprint());
    Bytes junk{22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3};
    l.server.t->handleDatagram(junk);
    // Either ignored or a failure; never connected, never a crash, and later input is ignored.
    EXPECT_FALSE(l.server.connected);
    l.server.t->handleDatagram(junk);
    l.server.t->close();
    l.server.t->handleDatagram(junk);
    EXPECT_EQ(l.server.t->state(), DtlsTransport::State::Closed);
}

}  // namespace
}  // namespace corvantis::rtc
