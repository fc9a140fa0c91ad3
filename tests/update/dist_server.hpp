// A distribution host for the update tests: HTTPS on 127.0.0.1 with a certificate for "localhost"
// made for the test, and answers written byte by byte as a test wants them (a body cut short, a
// stall in the middle, no length at all).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>

#include "pairing/tls_test_server.hpp"

namespace corvantis::test {

struct DistReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Off: the body runs to the end of the connection (no Content-Length).
    bool contentLength = true;
    // Only this many bytes of the body are sent; then the server either waits until it stops
    // (stall) or closes the connection cleanly.
    std::optional<std::size_t> sendOnly;
    bool stall = false;
};

// A certificate and key for "localhost" and 127.0.0.1, made with the openssl tool in `dir`.
inline bool makeLocalhostCertificate(const std::filesystem::path& dir) {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
                      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

class DistServer {
public:
    explicit DistServer(const std::filesystem::path& certDir)
        : server_(context(certDir), testing::TlsTestServer::RawHandler(
                                        [this](auto& stream, const auto& req, const auto& waitForStop) {
                                            answer(stream, req, waitForStop);
                                        })) {}

    [[nodiscard]] std::uint16_t port() const { return server_.port(); }
    [[nodiscard]] std::string origin() const { return "https://localhost:" + std::to_string(port()); }

    void put(const std::string& path, DistReply reply) {
        std::lock_guard lk(mu_);
        replies_[path] = std::move(reply);
    }
    // Requests seen for `path`.
    int hits(const std::string& path) {
        std::lock_guard lk(mu_);
        return hits_[path];
    }

private:
    static std::shared_ptr<boost::asio::ssl::context> context(const std::filesystem::path& certDir) {
        auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        tls->use_certificate_chain_file((certDir / "cert.pem").string());
        tls->use_private_key_file((certDir / "key.pem").string(), boost::asio::ssl::context::pem);
        return tls;
    }

    void answer(testing::TlsTestServer::Stream& stream, const testing::TlsTestServer::Request& req,
                const std::function<void()>& waitForStop) {
        DistReply reply{404, {}, "not here"};
        {
            std::lock_guard lk(mu_);
            std::string path(req.target());
            ++hits_[path];
            if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        if (reply.contentLength) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        head += "\r\n";
        std::string_view body = reply.body;
        if (reply.sendOnly) body = body.substr(0, *reply.sendOnly);
        boost::system::error_code ec;
        boost::asio::write(stream, boost::asio::buffer(head), ec);
        if (!ec && !body.empty()) boost::asio::write(stream, boost::asio::buffer(body.data(), body.size()), ec);
        if (reply.stall) waitForStop();
    }

    std::mutex mu_;
    std::map<std::string, DistReply> replies_;
    std::map<std::string, int> hits_;
    testing::TlsTestServer server_;  // last: its threads use the members above
};

}  // namespace corvantis::test
