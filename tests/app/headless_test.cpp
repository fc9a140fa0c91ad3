// corvantis-desktop --headless in lab hosts: program A shares its own Xvfb from host 1, program B
// in host 2 relays to it. Everything is observed from outside: standard output, the page's own
// endpoints (inside the host's namespace), the processes and the ports.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lab/lab.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"
#include "viewer/http_client.hpp"

namespace corvantis::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using viewertest::inNetns;
using viewertest::Reply;

constexpr auto kLineWait = 60s;

struct PageAddress {
    std::uint16_t port = 0;
    std::string key;
};

PageAddress parsePage(const std::string& text) {
    static const std::regex re(R"(^http://127\.0\.0\.1:(\d+)/#desktop=([A-Z2-7]{26})$)");
    std::smatch m;
    if (!std::regex_match(text, m, re)) return {};
    return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

std::uint16_t invitePort(const std::string& invite) {
    static const std::regex re(R"(^corvantis://10\.77\.0\.\d+:(\d+)\?fp=[0-9a-f]{64}&token=[A-Za-z0-9_-]{43}$)");
    std::smatch m;
    if (!std::regex_match(invite, m, re)) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// Every process whose environment carries `tag` (children inherit it, even once orphaned).
std::set<pid_t> taggedProcesses(const std::string& tag) {
    std::set<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (env.find(tag) != std::string::npos) out.insert(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

// Whether a TCP port on an address of the namespace can be bound (nobody holds it).
bool portFree(const std::string& ns, const std::string& address, std::uint16_t port) {
    bool free = false;
    auto s = inNetns(ns, [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
    });
    return s && free;
}

// One program in a lab host, with its own data and runtime folders.
struct Program {
    std::unique_ptr<Process> proc;
    std::string tag;
    PageAddress page;
    std::filesystem::path data;

    std::vector<std::string> invites() const {
        std::vector<std::string> out;
        for (const auto& l : proc->lines()) {
            if (l.starts_with("invite: ")) out.push_back(l.substr(8));
        }
        return out;
    }
};

Result<Program> start(const Lab& lab, int host, const std::filesystem::path& dir, const std::string& display) {
    Program p;
    p.tag = "CORVANTIS_TEST_TAG=" + lab.prefix() + "-h" + std::to_string(host);
    p.data = dir / "data";
    std::filesystem::create_directories(dir / "run");
    std::map<std::string, std::string> env = {
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"XDG_DATA_HOME", p.data.string()},
        {"CORVANTIS_TEST_TAG", lab.prefix() + "-h" + std::to_string(host)},
    };
    SpawnOptions options;
    options.logPath = artifactPath("program-h" + std::to_string(host) + ".log").string();
    if (!display.empty()) {
        env["DISPLAY"] = display;
    } else {
        options.unsetEnv.push_back("DISPLAY");
    }
    auto proc = lab.spawn(host, {CORVANTIS_DESKTOP_BIN, "--headless"}, env, options);
    if (!proc) return proc.error();
    p.proc = std::move(*proc);
    auto line = p.proc->waitForLine("^page: (.*)$", kLineWait);
    if (!line) return line.error();
    p.page = parsePage(line->groups[1]);
    if (p.page.port == 0) return Error("page line of unexpected form");
    return p;
}

// A request to a program's page server, made inside its host.
Result<Reply> pageRequest(const Lab& lab, int host, const Program& p, const std::string& method,
                          const std::string& target, const std::string& body = {}) {
    Result<Reply> out = Error("not run");
    auto s = inNetns(lab.ns(host), [&] {
        std::vector<std::string> fields = {"X-Corvantis-Desktop: " + p.page.key};
        if (method == "GET") {
            out = viewertest::get(p.page.port, target, fields);
        } else {
            out = viewertest::postJSON(p.page.port, target, body, fields);
        }
    });
    if (!s) return s.error();
    return out;
}

Result<json> status(const Lab& lab, int host, const Program& p) {
    auto r = pageRequest(lab, host, p, "GET", "/api/host/status");
    if (!r) return r.error();
    if (r->status != 200) return Error("status " + std::to_string(r->status) + ": " + r->body);
    return json::parse(r->body);
}

// Polls until the state is reached; returns every distinct state seen on the way, in order.
std::vector<std::string> waitState(const Lab& lab, int host, const Program& p, const std::string& state, json& last,
                                   std::chrono::seconds limit = 60s) {
    std::vector<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto j = status(lab, host, p);
        if (j) {
            last = *j;
            const std::string s = j->value("state", "");
            if (seen.empty() || seen.back() != s) seen.push_back(s);
            if (s == state) break;
        }
        std::this_thread::sleep_for(25ms);
    }
    return seen;
}


TEST(HeadlessLab, ShareStopStartAndRelayBetweenTwoPrograms) {
    Lab lab(2);
    if (!lab.up()) return;
    TempDir dir("corvantis-headless");
    auto xvfb = XvfbServer::Start({.screen = "1280x720x24", .netns = lab.ns(1)});
    ASSERT_TRUE(xvfb) << xvfb.error().text();

    auto a = start(lab, 1, dir / "a", (*xvfb)->display());
    ASSERT_TRUE(a) << a.error().text();
    auto b = start(lab, 2, dir / "b", "");
    ASSERT_TRUE(b) << b.error().text();
    // Each host has its own loopback: both got the usual port.
    EXPECT_EQ(a->page.port, 48733);
    EXPECT_EQ(b->page.port, 48733);

    // A shares on its lab address and prints the invite.
    auto firstLine = a->proc->waitForLine("^invite: (.*)$", kLineWait);
    ASSERT_TRUE(firstLine) << a->proc->describe();
    const std::string invite1 = firstLine->groups[1];
    const std::uint16_t port1 = invitePort(invite1);
    ASSERT_NE(port1, 0) << "invite of unexpected form";
    json st;
    waitState(lab, 1, *a, "waiting", st);
    ASSERT_EQ(st.value("state", ""), "waiting") << st.dump();
    EXPECT_EQ(st.value("invite", ""), invite1);
    EXPECT_EQ(st.value("address", ""), "10.77.0.11:" + std::to_string(port1));
    EXPECT_EQ(st.value("wake", false), true);
    // Of the output lines the page comes first; the invite follows it.
    EXPECT_LT(a->proc->waitForLine("^page: ", 1s)->index, firstLine->index);

    // Without the key (or from another Host) nothing is told.
    auto noKey = [&] {
        Result<Reply> r = Error("not run");
        EXPECT_TRUE(inNetns(lab.ns(1), [&] { r = viewertest::get(a->page.port, "/api/host/status"); }));
        return r;
    }();
    ASSERT_TRUE(noKey) << noKey.error().text();
    EXPECT_EQ(noKey->status, 403);
    EXPECT_EQ(errorText(*noKey), "请在雾梭 Tavimor 桌面应用中操作被控端");

    // Pause: stopping, then idle without an error.
    auto stopped = pageRequest(lab, 1, *a, "POST", "/api/host/stop", "{}");
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_EQ(json::parse(stopped->body).value("state", ""), "stopping");
    waitState(lab, 1, *a, "idle", st);
    ASSERT_EQ(st.value("state", ""), "idle") << st.dump();
    EXPECT_FALSE(st.contains("error")) << st.dump();
    EXPECT_FALSE(st.contains("invite"));
    EXPECT_TRUE(portFree(lab.ns(1), "10.77.0.11", port1)) << "the paused run still holds its port";

    // Start again: idle -> starting -> waiting, with a new invite that A prints.
    auto restarted = pageRequest(lab, 1, *a, "POST", "/api/host/start", "{}");
    ASSERT_TRUE(restarted) << restarted.error().text();
    EXPECT_EQ(json::parse(restarted->body).value("state", ""), "starting");
    auto states = waitState(lab, 1, *a, "waiting", st);
    ASSERT_EQ(st.value("state", ""), "waiting") << st.dump();
    EXPECT_TRUE(states.front() == "starting" || states.front() == "waiting");
    const std::string invite2 = st.value("invite", "");
    const std::uint16_t port2 = invitePort(invite2);
    ASSERT_NE(port2, 0);
    EXPECT_NE(invite2, invite1);
    ASSERT_TRUE(a->proc->waitForLine("^invite: " + std::regex_replace(invite2, std::regex(R"([.?*+^$|()\[\]{}\\])"), R"(\$&)") + "$", 10s))
        << a->proc->describe();
    EXPECT_EQ(a->invites(), (std::vector<std::string>{invite1, invite2}));

    // B relays to A over the lab. The current invite reaches A's host API (pinned TLS works):
    // whatever A answers is relayed, so the answer is A's and not the relay's 502.
    const json offer = {{"type", "offer"}, {"sdp", "v=0\r\n"}};
    auto relay = [&](const std::string& inv) {
        return pageRequest(lab, 2, *b, "POST", "/api/connect",
                           json{{"invite", inv}, {"preset", "auto"}, {"offer", offer}}.dump());
    };
    auto current = relay(invite2);
    ASSERT_TRUE(current) << current.error().text();
    EXPECT_NE(current->status, 502) << current->body;
    EXPECT_TRUE(json::accept(current->body)) << current->body;

    // The old invite names the old run: its port is closed now (connection refused), or, should
    // the new run have drawn the same port, the certificate there is another one (pin mismatch).
    auto old = relay(invite1);
    ASSERT_TRUE(old) << old.error().text();
    EXPECT_EQ(old->status, 502);
    if (port2 == port1) {
        EXPECT_EQ(errorText(*old), "被控端证书与配对链接不符，请从被控端重新复制链接");
    } else {
        EXPECT_EQ(errorText(*old), "无法连接被控端，请检查配对链接、局域网互通及防火墙");
    }

    // Stop both with SIGTERM: exit code 0, nothing of theirs left running, every port free.
    for (auto* p : {&*a, &*b}) {
        p->proc->signal(SIGTERM);
        auto code = p->proc->wait(20s);
        ASSERT_TRUE(code) << p->proc->describe();
        EXPECT_EQ(*code, 0) << p->proc->describe();
        EXPECT_TRUE(taggedProcesses(p->tag).empty()) << "left running by " << p->proc->name();
    }
    EXPECT_TRUE(portFree(lab.ns(1), "127.0.0.1", 48733));
    EXPECT_TRUE(portFree(lab.ns(2), "127.0.0.1", 48733));
    EXPECT_TRUE(portFree(lab.ns(1), "10.77.0.11", port2));

    // A's log file: start line, exit line, and no secret.
    std::ifstream logIn(a->data / "Tavimor" / "logs" / "tavimor.log");
    std::stringstream log;
    log << logIn.rdbuf();
    EXPECT_NE(log.str().find("=== Tavimor 0.6.0 启动 (pid="), std::string::npos);
    EXPECT_NE(log.str().find("=== Tavimor 退出 (pid="), std::string::npos);
    EXPECT_EQ(log.str().find(a->page.key), std::string::npos);
    EXPECT_EQ(log.str().find("token="), std::string::npos);
}

TEST(HeadlessLab, StartUpRemovesLeftoverUpdateStagesOnly) {
    Lab lab(1);
    if (!lab.up()) return;
    TempDir dir("corvantis-headless");
    const auto updates = dir / "cache" / "Tavimor" / "Updates";
    std::filesystem::create_directories(updates / ".tavimor-update-123" / "sub");
    ASSERT_TRUE(writeFile(updates / ".tavimor-update-123" / "Tavimor-0.7.0.run", "stale"));
    std::filesystem::create_directories(updates / ".tavimor-update-456");
    ASSERT_TRUE(writeFile(updates / "notes.txt", "not a stage"));

    std::filesystem::create_directories(dir / "run");
    std::map<std::string, std::string> env = {
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
    };
    SpawnOptions options;
    options.unsetEnv.push_back("DISPLAY");
    options.logPath = artifactPath("program.log").string();
    auto proc = lab.spawn(1, {CORVANTIS_DESKTOP_BIN, "--headless"}, env, options);
    ASSERT_TRUE(proc) << proc.error().text();
    ASSERT_TRUE((*proc)->waitForLine("^page: ", kLineWait)) << (*proc)->describe();
    EXPECT_FALSE(std::filesystem::exists(updates / ".tavimor-update-123"));
    EXPECT_FALSE(std::filesystem::exists(updates / ".tavimor-update-456"));
    EXPECT_TRUE(std::filesystem::exists(updates / "notes.txt"));
    (*proc)->signal(SIGINT);
    auto code = (*proc)->wait(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << (*proc)->describe();
}

TEST(HeadlessLab, SecondStartHandsOverAndExitsZero) {
    Lab lab(1);
    if (!lab.up()) return;
    TempDir dir("corvantis-headless");
    auto first = start(lab, 1, dir / "a", "");
    ASSERT_TRUE(first) << first.error().text();

    // Same user, display and runtime folder: the second start asks the first and ends.
    std::map<std::string, std::string> env = {
        {"XDG_RUNTIME_DIR", (dir / "a" / "run").string()},
        {"XDG_DATA_HOME", (dir / "a" / "data").string()},
    };
    SpawnOptions options;
    options.unsetEnv.push_back("DISPLAY");
    auto second = lab.spawn(1, {CORVANTIS_DESKTOP_BIN, "--headless"}, env, options);
    ASSERT_TRUE(second) << second.error().text();
    auto code = (*second)->wait(10s);
    ASSERT_TRUE(code) << (*second)->describe();
    EXPECT_EQ(*code, 0) << (*second)->describe();
    for (const auto& l : (*second)->lines()) EXPECT_FALSE(l.starts_with("page: ")) << l;

    std::ifstream logIn(dir / "a" / "data" / "Tavimor" / "logs" / "tavimor.log");
    std::stringstream log;
    log << logIn.rdbuf();
    const std::string pid = std::to_string((*second)->pid());
    EXPECT_NE(log.str().find("雾梭已在运行，已切换到现有窗口 (pid=" + pid + ")"), std::string::npos) << log.str();

    // The first one is unaffected and still serves its page.
    ASSERT_TRUE(first->proc->running());
    auto page = status(lab, 1, *first);
    EXPECT_TRUE(page) << page.error().text();

    first->proc->signal(SIGINT);
    auto firstCode = first->proc->wait(20s);
    ASSERT_TRUE(firstCode);
    EXPECT_EQ(*firstCode, 0) << first->proc->describe();
}

}  // namespace
}  // namespace corvantis::test
