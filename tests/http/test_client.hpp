// A raw TLS client for the server tests: it sends exactly the bytes a test gives (malformed,
// oversized, pipelined, kept alive) and reads answers, every step bounded by a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace corvantis::servertest {

struct TlsVersions {
    int min = 0;  // OpenSSL protocol constants (TLS1_2_VERSION, ...); 0: library default
    int max = 0;
};

struct RawResponse {
    int status = 0;
    std::string body;
    std::string contentType;
    std::string cacheControl;
    std::string allow;
    std::string connection;
    std::optional<std::uint64_t> contentLength;
    bool keepAlive = true;
};

class TestClient {
public:
    // TCP connect to 127.0.0.1:port (or `address`) and TLS handshake, without certificate checks.
    static Result<std::unique_ptr<TestClient>> connect(std::uint16_t port, TlsVersions versions = {},
                                                        std::string address = "127.0.0.1",
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~TestClient();

    Status send(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads one answer (a HEAD answer has no body whatever its Content-Length says).
    Result<RawResponse> read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // A request without body or with `body` (given Content-Length), then its answer.
    Result<RawResponse> request(const std::string& method, const std::string& target, const std::string& body = {},
                                const std::string& extraHeaders = {});

    // Waits up to `timeout` for the server to end the connection; true if it did.
    bool waitClosed(std::chrono::milliseconds timeout);

    struct Impl;

private:
    explicit TestClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::servertest
