// The server's defences, over plain HTTP on 127.0.0.1 (the framing code is the same under TLS):
// request framing by RFC 9112 with a smuggled second request behind each case, admission from the
// header before any body is read, the connection caps and idle times, and the bounded handler pool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/http_server.hpp"

using namespace corvantis;
using namespace corvantis::http;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A raw TCP client: exactly the bytes given, and everything the server sends until it closes.
class Raw {
public:
    explicit Raw(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Raw() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] bool connected() const { return connected_; }
    bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }

    // Reads until the server closes (true) or `timeout` passes (false); what came is in `text`.
    bool readUntilClosed(std::string& text, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Reads for `d` without expecting the end; true if the server closed meanwhile.
    bool closedWithin(std::chrono::milliseconds d) {
        std::string ignored;
        return readUntilClosed(ignored, d);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::vector<int> statuses(const std::string& text) {
    std::vector<int> out;
    static const std::regex re(R"(HTTP/1\.1 (\d{3}) )");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        out.push_back(std::stoi((*it)[1]));
    }
    return out;
}

class ServerFixture : public ::testing::Test {
protected:
    void start(HttpLimits limits = {}, HttpFront front = {}) {
        asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
        port_ = acceptor.local_endpoint().port();
        server_ = std::make_unique<HttpServer>(io_, std::move(acceptor), nullptr, router_, root_, limits, std::move(front));
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        if (server_) server_->shutdown();
        if (thread_.joinable()) thread_.join();
        server_.reset();
    }

    Router router_;
    asio::io_context io_;
    Ctx root_ = Context::withCancel(Context::background());
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// ------------------------------------------------------------------------------------ framing

class Framing : public ServerFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(router_.handle("POST", "/echo", [this](const HttpRequest& req, HttpResponse& res) {
                               ++echoes_;
                               res.body = req.body;
                           }).ok());
        ASSERT_TRUE(router_.handle("GET", "/smuggled", [this](const HttpRequest&, HttpResponse& res) {
                               ++smuggled_;
                               res.body = "reached";
                           }).ok());
        start();
    }
    std::atomic<int> echoes_{0}, smuggled_{0};
};

TEST_F(Framing, EachTransferEncodingAndContentLengthCombination) {
    const std::string second = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
    struct Case {
        std::string name;
        std::string head;  // request line and fields, without the blank line
        std::string body;
        std::vector<int> want;  // the answers, in order, before the server closes
        int echoes;
    };
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    const std::vector<Case> cases = {
        // Well framed: the request is answered and the next one on the connection is a request.
        {"content-length", post + "Content-Length: 5\r\n", "hello" + second, {200, 200}, 1},
        {"chunked", post + "Transfer-Encoding: chunked\r\n", chunkedBody + second, {200, 200}, 1},
        {"chunked in capitals", post + "Transfer-Encoding: Chunked\r\n", chunkedBody + second, {200, 200}, 1},
        {"chunked with empty list elements", post + "Transfer-Encoding: , chunked\r\n", chunkedBody + second,
         {200, 200}, 1},
        // Not delimitable: 400, closed, and whatever follows (the body here) is never parsed.
        {"gzip", post + "Transfer-Encoding: gzip\r\n", second, {400}, 0},
        {"identity", post + "Transfer-Encoding: identity\r\n", second, {400}, 0},
        {"xchunked", post + "Transfer-Encoding: xchunked\r\n", second, {400}, 0},
        {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n", second, {400}, 0},
        {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n", chunkedBody + second, {400}, 0},
        {"chunked then gzip fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", second,
         {400}, 0},
        {"chunked with Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 16\r\n",
         chunkedBody + second, {400}, 0},
        {"Content-Length with chunked", post + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n",
         chunkedBody + second, {400}, 0},
        {"gzip with Content-Length", post + "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "hello" + second,
         {400}, 0},
        {"empty Transfer-Encoding", post + "Transfer-Encoding: \r\n", second, {400}, 0},
        {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n",
         chunkedBody + second, {400}, 0},
        {"two different lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n", "hello" + second, {400}, 0},
        {"signed length", post + "Content-Length: +5\r\n", "hello" + second, {400}, 0},
        // Delimited, but in a coding this server does not decode: 501, closed.
        {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n", chunkedBody + second, {501}, 0},
        {"gzip and chunked fields", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         chunkedBody + second, {501}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        echoes_ = 0;
        smuggled_ = 0;
        Raw raw(port_);
        ASSERT_TRUE(raw.connected());
        // The second request asks the server to close after it, so every case ends in a close.
        std::string bytes = c.head + "\r\n" + c.body;
        bytes.replace(bytes.rfind("Host: x\r\n\r\n"), 11, "Host: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(raw.send(bytes));
        std::string text;
        EXPECT_TRUE(raw.readUntilClosed(text, 5s)) << "the server did not close: " << text;
        EXPECT_EQ(statuses(text), c.want) << text;
        EXPECT_EQ(echoes_.load(), c.echoes);
        EXPECT_EQ(smuggled_.load(), c.want.size() == 2 ? 1 : 0) << "what follows a refused request was parsed";
    }
}

// ----------------------------------------------------------------------------------- admission

class Admission : public ServerFixture {
protected:
    void SetUp() override {
        RouteOptions o;
        o.bodyLimit = 64;
        o.credential = true;
        o.admit = [this](const HttpRequest& head) -> std::optional<HttpResponse> {
            ++admissions_;
            if (!head.body.empty()) bodySeenAtAdmission_ = true;
            if (head.headers.get("Authorization") != std::optional<std::string_view>("Bearer good")) {
                return errorResponse(401, "no");
            }
            return std::nullopt;
        };
        ASSERT_TRUE(router_.handle("POST", "/guarded", [this](const HttpRequest& req, HttpResponse& res) {
                               ++handled_;
                               res.body = std::to_string(req.body.size());
                           }, o).ok());
        ASSERT_TRUE(router_.handle("GET", "/open", [](const HttpRequest&, HttpResponse& res) {
                               res.body = "open";
                           }).ok());
    }
    std::atomic<int> admissions_{0}, handled_{0};
    std::atomic<bool> bodySeenAtAdmission_{false};
};

TEST_F(Admission, DecidedFromTheHeaderBeforeAnyBodyIsRead) {
    start();
    // Refused with a 10 MB body announced but never sent: the answer comes at once (not a 400
    // for the size, and without waiting for the body).
    {
        Raw raw(port_);
        ASSERT_TRUE(raw.send("POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n"));
        std::string text;
        EXPECT_TRUE(raw.readUntilClosed(text, 3s)) << text;
        EXPECT_EQ(statuses(text), std::vector<int>{401}) << text;
    }
    // Admitted, but over the route's body limit: 400, the handler never runs.
    {
        Raw raw(port_);
        ASSERT_TRUE(raw.send("POST /guarded HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\n"
                             "Content-Length: 65\r\n\r\n" + std::string(65, 'a')));
        std::string text;
        EXPECT_TRUE(raw.readUntilClosed(text, 3s)) << text;
        EXPECT_EQ(statuses(text), std::vector<int>{400}) << text;
    }
    // Admitted and within the limit: handled with its body.
    {
        Raw raw(port_);
        ASSERT_TRUE(raw.send("POST /guarded HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\n"
                             "Connection: close\r\nContent-Length: 3\r\n\r\nabc"));
        std::string text;
        EXPECT_TRUE(raw.readUntilClosed(text, 3s)) << text;
        EXPECT_EQ(statuses(text), std::vector<int>{200}) << text;
        EXPECT_NE(text.find("\r\n\r\n3"), std::string::npos) << text;
    }
    EXPECT_EQ(admissions_.load(), 3);
    EXPECT_EQ(handled_.load(), 1);
    EXPECT_FALSE(bodySeenAtAdmission_.load());
}

TEST_F(Admission, OnlyAKnownClientKeepsTheFullIdleTime) {
    HttpLimits l;
    l.idleTimeout = 5s;
    l.unadmittedIdle = 300ms;
    start(l);
    // A request no credential admitted (here a 404, then an open route): the short idle time.
    for (const std::string target : {"/nothing", "/open"}) {
        Raw raw(port_);
        ASSERT_TRUE(raw.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto start = std::chrono::steady_clock::now();
        std::string text;
        EXPECT_TRUE(raw.readUntilClosed(text, 3s)) << target;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << target;
    }
    // Admitted by its credential: still open well after the short idle time.
    Raw raw(port_);
    ASSERT_TRUE(raw.send("POST /guarded HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_FALSE(raw.closedWithin(1500ms));
}

// ------------------------------------------------------------------------------------ budget

TEST_F(ServerFixture, PerSourceCapClosesTheOldestIdleConnectionFirst) {
    ASSERT_TRUE(router_.handle("GET", "/hello", [](const HttpRequest&, HttpResponse& res) { res.body = "hi"; }).ok());
    HttpLimits l;
    l.maxPerSource = 3;
    l.headerTimeout = 10s;
    start(l);
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Raw>(port_));
        ASSERT_TRUE(idle.back()->connected());
        std::this_thread::sleep_for(50ms);  // accepted in this order
    }
    // A fourth from the same address: the oldest idle one gives way; the newcomer is served.
    Raw fourth(port_);
    ASSERT_TRUE(fourth.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string text;
    EXPECT_TRUE(fourth.readUntilClosed(text, 3s));
    EXPECT_EQ(statuses(text), std::vector<int>{200}) << text;
    EXPECT_TRUE(idle[0]->closedWithin(2s)) << "the oldest idle connection stayed";
    EXPECT_FALSE(idle[1]->closedWithin(200ms));
    EXPECT_FALSE(idle[2]->closedWithin(200ms));
}

TEST_F(ServerFixture, WorkingConnectionsAreKeptAndTheNewcomerIsClosed) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0};
    ASSERT_TRUE(router_.handle("GET", "/wait", [&](const HttpRequest&, HttpResponse& res) {
                           ++running;
                           std::unique_lock lk(mu);
                           cv.wait(lk, [&] { return release; });
                           res.body = "done";
                       }).ok());
    HttpLimits l;
    l.maxConnections = 2;
    start(l);
    Raw a(port_), b(port_);
    ASSERT_TRUE(a.send("GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(b.send("GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    for (int i = 0; i < 100 && running < 2; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(running.load(), 2);
    Raw c(port_);
    EXPECT_TRUE(c.closedWithin(2s)) << "a third connection was kept beside two working ones";
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    std::string ta, tb;
    EXPECT_TRUE(a.readUntilClosed(ta, 3s));
    EXPECT_TRUE(b.readUntilClosed(tb, 3s));
    EXPECT_EQ(statuses(ta), std::vector<int>{200});
    EXPECT_EQ(statuses(tb), std::vector<int>{200});
}

TEST_F(ServerFixture, RefusedPeersAreClosedBeforeAnyRead) {
    ASSERT_TRUE(router_.handle("GET", "/hello", [](const HttpRequest&, HttpResponse& res) { res.body = "hi"; }).ok());
    HttpFront f;
    std::atomic<int> asked{0};
    f.acceptPeer = [&](const asio::ip::address&) {
        ++asked;
        return false;
    };
    start({}, std::move(f));
    Raw raw(port_);
    raw.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string text;
    EXPECT_TRUE(raw.readUntilClosed(text, 2s));
    EXPECT_TRUE(text.empty()) << text;
    EXPECT_EQ(asked.load(), 1);
}

TEST_F(ServerFixture, HandlersRunOnABoundedPool) {
    std::atomic<int> now{0}, most{0};
    ASSERT_TRUE(router_.handle("GET", "/work", [&](const HttpRequest&, HttpResponse& res) {
                           const int n = ++now;
                           int m = most.load();
                           while (n > m && !most.compare_exchange_weak(m, n)) {
                           }
                           std::this_thread::sleep_for(150ms);
                           --now;
                           res.body = "ok";
                       }).ok());
    HttpLimits l;
    l.handlerThreads = 2;
    start(l);
    std::vector<std::unique_ptr<Raw>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<Raw>(port_));
        ASSERT_TRUE(clients.back()->send("GET /work HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    }
    for (auto& c : clients) {
        std::string text;
        EXPECT_TRUE(c->readUntilClosed(text, 5s));
        EXPECT_EQ(statuses(text), std::vector<int>{200}) << text;
    }
    EXPECT_EQ(most.load(), 2) << "all six waited for two threads";
}

}  // namespace
