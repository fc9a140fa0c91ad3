// A distribution host with a test key and a trusted test certificate, a client of it and a private
// cache folder: the fixture of the update client and updater tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "update/dist_server.hpp"
#include "update/publisher.hpp"
#include "update/update.hpp"

namespace corvantis::update {

class DistributionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::makeLocalhostCertificate(certs.path())) << "openssl could not make a certificate";
        server.emplace(certs.path());
        transport.caFile = (certs / "cert.pem").string();
        limits.idle = std::chrono::milliseconds(300);
        limits.download = std::chrono::seconds(60);  // a stall the idle limit misses fails instead of hanging
        installer = readAll("/bin/dash");
        ASSERT_FALSE(installer.empty());
        client = makeClient();
    }

    [[nodiscard]] Client makeClient(std::string_view version = "0.6.0") const {
        auto c = Client::make({std::string(version), server->origin() + kManifestPath, signer.publicKey()}, transport,
                              limits);
        EXPECT_TRUE(c.ok()) << c.error().text();
        return std::move(*c);
    }

    // Publishes `version` with the installer `bytes` (signed size and digest by default of `bytes`).
    std::string publish(std::string_view version, const std::string& bytes, std::optional<std::string> sha = {},
                        std::optional<std::int64_t> size = {}) {
        std::string path = "/tavimor/downloads/Tavimor-" + std::string(version) + ".run";
        auto m = manifestText(version, server->origin() + path, sha.value_or(sha256Hex(bytes)),
                              size.value_or(static_cast<std::int64_t>(bytes.size())));
        server->put(kManifestPath, {200, {{"Content-Type", "application/json"}}, signer.envelope(m)});
        server->put(path, {200, {}, bytes});
        return path;
    }

    [[nodiscard]] std::filesystem::path root() const { return cache / "Tavimor" / "Updates"; }

    static inline const std::string kManifestPath = "/tavimor/updates/linux-amd64.json";
    test::TempDir certs{"update-certs"};
    test::TempDir cache{"update-cache"};
    std::optional<test::DistServer> server;
    Signer signer;
    Transport transport;
    Limits limits;
    std::string installer;
    std::optional<Client> client;
};

}  // namespace corvantis::update
