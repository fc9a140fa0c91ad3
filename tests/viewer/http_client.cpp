#include "viewer/http_client.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace corvantis::viewertest {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

Result<int> connectTo(const std::string& address, std::uint16_t port, Clock::time_point deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return sysError("socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        ::close(fd);
        return Error("bad address " + address);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        auto e = sysError("connect");
        ::close(fd);
        return e;
    }
    pollfd p{fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) != 1) {
        ::close(fd);
        return Error("connect timed out");
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        ::close(fd);
        return Error(std::string("connect: ") + std::strerror(err));
    }
    return fd;
}

Status sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return sysError("send");
        pollfd p{fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return Error("send timed out");
    }
    return {};
}

// Reads more into `buf`; false at the end of the stream.
Result<bool> readMore(int fd, std::string& buf, Clock::time_point deadline) {
    for (;;) {
        char chunk[16384];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buf.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == ECONNRESET) return false;
        if (errno != EAGAIN && errno != EINTR) return sysError("recv");
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return Error("read timed out");
    }
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
    const std::string want = lower(name);
    for (const auto& [n, v] : headers) {
        if (lower(n) == want) return v;
    }
    return std::nullopt;
}

int Reply::count(std::string_view name) const {
    const std::string want = lower(name);
    int c = 0;
    for (const auto& h : headers) c += lower(h.first) == want ? 1 : 0;
    return c;
}

std::string errorText(const Reply& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) return "<not an error body: " + r.body + ">";
    return j["error"].get<std::string>();
}

std::string requestText(std::string_view method, std::string_view target, std::string_view host,
                        const std::vector<std::string>& fields, std::string_view body) {
    std::string r;
    r.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    if (!host.empty()) r.append("Host: ").append(host).append("\r\n");
    for (const auto& f : fields) r.append(f).append("\r\n");
    if (!body.empty() || method == "POST") r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    r.append("Connection: close\r\n\r\n");
    r.append(body);
    return r;
}

Result<Reply> roundTrip(std::uint16_t port, const std::string& raw, bool head, std::chrono::milliseconds timeout,
                       const std::string& address) {
    const auto deadline = Clock::now() + timeout;
    auto fd = connectTo(address, port, deadline);
    if (!fd) return fd.error();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{*fd};
    if (auto s = sendAll(*fd, raw, deadline); !s) return s.error();

    std::string buf;
    std::size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        auto more = readMore(*fd, buf, deadline);
        if (!more) return more.error();
        if (!*more) return Error("connection closed before the answer's header (read: " + buf + ")");
    }
    Reply reply;
    std::string_view head_(buf.data(), headerEnd);
    auto lineEnd = head_.find("\r\n");
    std::string_view statusLine = head_.substr(0, lineEnd);
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return Error("bad status line");
    reply.status = std::stoi(std::string(statusLine.substr(9, 3)));
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head_.substr(lineEnd + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return Error("bad header line");
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    std::string body = buf.substr(headerEnd + 4);
    const bool noBody = head || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1;
    if (!noBody) {
        if (auto cl = reply.header("Content-Length")) {
            const std::size_t want = std::stoull(*cl);
            while (body.size() < want) {
                auto more = readMore(*fd, body, deadline);
                if (!more) return more.error();
                if (!*more) return Error("connection closed inside the body");
            }
            body.resize(want);
        } else {
            for (;;) {
                auto more = readMore(*fd, body, deadline);
                if (!more) return more.error();
                if (!*more) break;
            }
        }
    } else {
        body.clear();
    }
    reply.body = std::move(body);
    return reply;
}

Result<Reply> get(std::uint16_t port, std::string_view target, const std::vector<std::string>& fields) {
    return roundTrip(port, requestText("GET", target, "127.0.0.1:" + std::to_string(port), fields));
}

Result<Reply> postJSON(std::uint16_t port, std::string_view target, std::string_view body,
                       const std::vector<std::string>& fields) {
    std::vector<std::string> all{"Origin: http://127.0.0.1:" + std::to_string(port),
                                 "Content-Type: application/json"};
    all.insert(all.end(), fields.begin(), fields.end());
    return roundTrip(port, requestText("POST", target, "127.0.0.1:" + std::to_string(port), all, body));
}

Result<Connection> Connection::open(std::uint16_t port, const std::string& address) {
    auto fd = connectTo(address, port, Clock::now() + std::chrono::seconds(10));
    if (!fd) return fd.error();
    return Connection(*fd);
}

Connection::~Connection() { close(); }

Status Connection::send(std::string_view data) {
    if (fd_ < 0) return Error("closed");
    return sendAll(fd_, data, Clock::now() + std::chrono::seconds(10));
}

void Connection::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Status inNetns(const std::string& name, const std::function<void()>& fn) {
    Status result;
    std::thread t([&] {
        const std::string path = "/run/netns/" + name;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            result = sysError("open " + path);
            return;
        }
        // Only this thread moves; the namespace is per thread.
        const int r = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        if (r != 0) {
            result = sysError("setns " + name);
            return;
        }
        fn();
    });
    t.join();
    return result;
}

}  // namespace corvantis::viewertest
