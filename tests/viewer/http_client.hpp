// A plain HTTP/1.1 client for tests of the loopback server: it sends exactly the request a test
// writes (any Host, any Origin, no Host at all) and reads one answer, every step bounded in time.
// Also: running code inside a lab host's network namespace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace corvantis::viewertest {

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header (name without regard to case).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // How many fields of that name.
    [[nodiscard]] int count(std::string_view name) const;
};

// The "error" text of a JSON error body, or the body itself in angle brackets when it is none.
std::string errorText(const Reply& r);

// A request's text with "Connection: close"; `host` empty leaves the Host field out. Extra fields
// are whole lines without the line end ("Origin: http://..."). A body gets its Content-Length.
std::string requestText(std::string_view method, std::string_view target, std::string_view host,
                        const std::vector<std::string>& fields = {}, std::string_view body = {});

// Connects to address:port, sends `raw`, reads one answer (a HEAD answer has no body).
Result<Reply> roundTrip(std::uint16_t port, const std::string& raw, bool head = false,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30),
                       const std::string& address = "127.0.0.1");

// Convenience for the common cases: the right Host for `port` and, for POST, the matching Origin.
Result<Reply> get(std::uint16_t port, std::string_view target, const std::vector<std::string>& fields = {});
Result<Reply> postJSON(std::uint16_t port, std::string_view target, std::string_view body,
                       const std::vector<std::string>& fields = {});

// An open connection that a test may abandon half-way.
class Connection {
public:
    static Result<Connection> open(std::uint16_t port, const std::string& address = "127.0.0.1");
    Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Connection& operator=(Connection&&) = delete;
    ~Connection();
    Status send(std::string_view data);
    void close();

private:
    explicit Connection(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Runs `fn` on a new thread inside the named network namespace (/run/netns/<name>) and waits for it.
Status inNetns(const std::string& name, const std::function<void()>& fn);

}  // namespace corvantis::viewertest
