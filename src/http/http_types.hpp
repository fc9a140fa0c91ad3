// Plain request and response records that the host's handlers see. No Beast or Asio here: the
// server translates to and from the wire, handlers work on these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::signaling {
struct Response;
}

namespace corvantis::http {

// Header fields in arrival order; names compare case-insensitively as HTTP requires.
class HttpHeaders {
public:
    struct Field {
        std::string name;
        std::string value;
    };

    // The first field of that name.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    // Replaces every field of that name by one.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);

    [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

bool headerNameEqual(std::string_view a, std::string_view b);

struct HttpResponse;

// The connection of a streaming route's request (RouteOptions::stream): the handler reads the body
// itself and may write its answer piece by piece. Blocking; only from the handler's own thread.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // Body bytes into `out`; 0 once the declared Content-Length has been read. Fails when the
    // client goes away or the deadline passes, and for a chunked body (streaming routes take only
    // declared lengths).
    virtual Result<std::size_t> read(std::span<char> out) = 0;
    // Moves the deadline of this request's reads and writes (it starts at the server's whole-request
    // time-out); a time already past ends a read or write in progress at once.
    virtual void setDeadline(std::chrono::steady_clock::time_point at) = 0;
    // Sends status and header fields of `head` (its body is ignored) with Content-Length `length`.
    // After this the handler's own answer is not sent, and the connection closes after the
    // request; one that wrote fewer than `length` bytes is cut, so the client sees a broken answer.
    virtual Status writeHead(const HttpResponse& head, std::uint64_t length) = 0;
    virtual Status write(std::string_view piece) = 0;
};

struct HttpRequest {
    std::string method;  // "GET", "POST", "HEAD", ...
    std::string target;  // as sent: "/files/download?id=..."
    std::string path;    // the target up to "?"
    std::string query;   // after "?", undecoded; empty when there is none
    HttpHeaders headers;
    std::string body;

    // The peer of the TCP connection as the socket reports it ("10.77.0.3", or an IPv6 form such
    // as "::ffff:10.77.0.3" on a dual-stack socket).
    std::string remoteAddress;
    std::uint16_t remotePort = 0;

    // Ends when the server stops, when the client goes away before the answer is written, or
    // once the answer has been written.
    Ctx ctx;

    // Set for streaming routes only; `body` is then empty.
    BodyStream* stream = nullptr;
};

// The whole answer of one request; the server adds the framing fields (Content-Length,
// Connection) itself.
struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;
};

// An answer built by the JSON exchange rules (signaling::JSON, signaling::Error).
HttpResponse toHttp(const signaling::Response& r);

// A failure answer by those rules: status, their two header fields and the body {"error": text}.
HttpResponse errorResponse(int status, std::string_view text);

}  // namespace corvantis::http
