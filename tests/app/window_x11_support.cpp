#include "app/window_x11_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvantis::test {
namespace {

// Windows vanish while we look at them: their errors are expected and ignored.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

void installErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(ignoreXError);
    });
}

constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;
constexpr int kIconSize = 24;

}  // namespace

// ---------------------------------------------------------------------------------------------
// TrayHost

struct TrayHost::X {
    Display* dpy = nullptr;
    Window root = 0;
    Window tray = 0;
    Atom selection = 0, opcode = 0, manager = 0, xembed = 0;
    int trayX = 0, trayY = 0;
};

Result<std::unique_ptr<TrayHost>> TrayHost::Start(const std::string& display) {
    installErrorHandler();
    std::unique_ptr<TrayHost> t(new TrayHost());
    t->x_ = std::make_unique<X>();
    X& x = *t->x_;
    x.dpy = XOpenDisplay(display.c_str());
    if (x.dpy == nullptr) return Error("tray: cannot open display " + display);
    const int screen = DefaultScreen(x.dpy);
    x.root = RootWindow(x.dpy, screen);
    x.trayX = 0;
    x.trayY = DisplayHeight(x.dpy, screen) - 30;
    XSetWindowAttributes wa{};
    wa.override_redirect = True;
    wa.background_pixel = 0x303030;
    wa.event_mask = SubstructureNotifyMask;
    x.tray = XCreateWindow(x.dpy, x.root, x.trayX, x.trayY, 240, 30, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &wa);
    XMapWindow(x.dpy, x.tray);
    const std::string selName = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    x.selection = XInternAtom(x.dpy, selName.c_str(), False);
    x.opcode = XInternAtom(x.dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    x.manager = XInternAtom(x.dpy, "MANAGER", False);
    x.xembed = XInternAtom(x.dpy, "_XEMBED", False);
    long orientation = 0;  // horizontal
    XChangeProperty(x.dpy, x.tray, XInternAtom(x.dpy, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&orientation), 1);
    long visual = static_cast<long>(XVisualIDFromVisual(DefaultVisual(x.dpy, screen)));
    XChangeProperty(x.dpy, x.tray, XInternAtom(x.dpy, "_NET_SYSTEM_TRAY_VISUAL", False), XA_VISUALID, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&visual), 1);
    XSetSelectionOwner(x.dpy, x.selection, x.tray, CurrentTime);
    if (XGetSelectionOwner(x.dpy, x.selection) != x.tray) return Error("tray: another tray owns " + selName);

    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = x.root;
    ev.xclient.message_type = x.manager;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = static_cast<long>(x.selection);
    ev.xclient.data.l[2] = static_cast<long>(x.tray);
    XSendEvent(x.dpy, x.root, False, StructureNotifyMask, &ev);
    XFlush(x.dpy);

    if (::pipe2(t->stop_, O_CLOEXEC) != 0) return Error("tray: pipe");
    t->thread_ = std::thread([p = t.get()] { p->loop(); });
    return t;
}

TrayHost::~TrayHost() {
    if (thread_.joinable()) {
        [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
        thread_.join();
    }
    for (int fd : stop_) {
        if (fd >= 0) ::close(fd);
    }
    if (x_ && x_->dpy != nullptr) XCloseDisplay(x_->dpy);
}

void TrayHost::loop() {
    X& x = *x_;
    for (;;) {
        while (XPending(x.dpy) > 0) {
            XEvent ev;
            XNextEvent(x.dpy, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == x.opcode && ev.xclient.data.l[1] == kRequestDock) {
                const Window icon = static_cast<Window>(ev.xclient.data.l[2]);
                std::lock_guard lk(mu_);
                const int slot = static_cast<int>(icons_.size());
                const int ix = 4 + slot * (kIconSize + 4);
                XSelectInput(x.dpy, icon, StructureNotifyMask);
                XReparentWindow(x.dpy, icon, x.tray, ix, 3);
                XResizeWindow(x.dpy, icon, kIconSize, kIconSize);
                XMapRaised(x.dpy, icon);
                XEvent e{};
                e.xclient.type = ClientMessage;
                e.xclient.window = icon;
                e.xclient.message_type = x.xembed;
                e.xclient.format = 32;
                e.xclient.data.l[0] = CurrentTime;
                e.xclient.data.l[1] = kEmbeddedNotify;
                e.xclient.data.l[3] = static_cast<long>(x.tray);
                XSendEvent(x.dpy, icon, False, NoEventMask, &e);
                XFlush(x.dpy);
                icons_.push_back(icon);
                centers_.emplace_back(x.trayX + ix + kIconSize / 2, x.trayY + 3 + kIconSize / 2);
                cv_.notify_all();
            } else if (ev.type == DestroyNotify || ev.type == UnmapNotify ||
                       (ev.type == ReparentNotify && ev.xreparent.parent != x.tray)) {
                const Window w = ev.type == DestroyNotify ? ev.xdestroywindow.window
                                 : ev.type == UnmapNotify ? ev.xunmap.window
                                                          : ev.xreparent.window;
                std::lock_guard lk(mu_);
                for (std::size_t i = 0; i < icons_.size(); ++i) {
                    if (icons_[i] == w) {
                        icons_.erase(icons_.begin() + static_cast<long>(i));
                        centers_.erase(centers_.begin() + static_cast<long>(i));
                        cv_.notify_all();
                        break;
                    }
                }
            }
        }
        pollfd p[2] = {{ConnectionNumber(x.dpy), POLLIN, 0}, {stop_[0], POLLIN, 0}};
        const int r = ::poll(p, 2, 200);
        if (r < 0 && errno != EINTR) return;
        if (p[1].revents != 0) return;
    }
}

int TrayHost::docked() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(icons_.size());
}

std::optional<std::pair<int, int>> TrayHost::iconCenter() const {
    std::lock_guard lk(mu_);
    if (centers_.empty()) return std::nullopt;
    return centers_.front();
}

bool TrayHost::waitDocked(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return static_cast<int>(icons_.size()) == n; });
}

// ---------------------------------------------------------------------------------------------
// PageServer

namespace {

bool readRequest(int fd, std::string& method, std::string& path, std::string& body, int stopFd) {
    std::string data;
    char buf[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) break;
        pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(p, 2, 10000) <= 0 || p[1].revents != 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos) {
            headerEnd = data.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                std::istringstream head(data.substr(0, headerEnd));
                std::string line;
                std::getline(head, line);
                std::istringstream rl(line);
                rl >> method >> path;
                while (std::getline(head, line)) {
                    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
                        length = std::stoul(line.substr(15));
                    }
                }
            }
        }
    }
    body = data.substr(headerEnd + 4, length);
    return true;
}

void respond(int fd, int status, const std::string& type, const std::string& body) {
    const char* reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Not Found";
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    std::size_t done = 0;
    while (done < r.size()) {
        const ssize_t n = ::send(fd, r.data() + done, r.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

Result<std::unique_ptr<PageServer>> PageServer::Start(std::string html) {
    std::unique_ptr<PageServer> s(new PageServer());
    s->html_ = std::move(html);
    s->listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listen_ < 0) return Error("page server: socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(s->listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s->listen_, 16) != 0) {
        return Error(std::string("page server: bind: ") + std::strerror(errno));
    }
    socklen_t len = sizeof a;
    ::getsockname(s->listen_, reinterpret_cast<sockaddr*>(&a), &len);
    s->port_ = ntohs(a.sin_port);
    if (::pipe2(s->stop_, O_CLOEXEC) != 0) return Error("page server: pipe");
    s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
    return s;
}

PageServer::~PageServer() {
    if (stop_[1] >= 0) {
        [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(mu_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    for (int fd : {listen_, stop_[0], stop_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

std::string PageServer::url(const std::string& key) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/#desktop=" + key;
}

void PageServer::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[1].revents != 0) return;
        const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lk(mu_);
        workers_.emplace_back([this, c] {
            serve(c);
            ::close(c);
        });
    }
}

void PageServer::serve(int fd) {
    std::string method, path, body;
    if (!readRequest(fd, method, path, body, stop_[0])) return;
    if (method == "GET" && path == "/") return respond(fd, 200, "text/html; charset=utf-8", html_);
    if (method == "GET" && path == "/cmd") {
        std::unique_lock lk(mu_);
        if (commands_.empty()) {
            lk.unlock();
            return respond(fd, 204, "text/plain", "");
        }
        nlohmann::json c = commands_.front();
        commands_.erase(commands_.begin());
        lk.unlock();
        return respond(fd, 200, "application/json", c.dump());
    }
    if (method == "POST" && (path == "/result" || path == "/event")) {
        auto j = nlohmann::json::parse(body, nullptr, false);
        {
            std::lock_guard lk(mu_);
            if (!j.is_discarded()) (path == "/result" ? results_ : events_).push_back(std::move(j));
        }
        cv_.notify_all();
        return respond(fd, 204, "text/plain", "");
    }
    respond(fd, 404, "text/plain", "not found");
}

Result<nlohmann::json> PageServer::eval(const std::string& code, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    const int id = nextId_++;
    commands_.push_back({{"id", id}, {"code", code}});
    nlohmann::json found;
    const bool ok = cv_.wait_for(lk, timeout, [&] {
        for (const auto& r : results_) {
            if (r.value("id", 0) == id) {
                found = r;
                return true;
            }
        }
        return false;
    });
    if (!ok) return Error("page did not answer within the time: " + code);
    return found;
}

Result<nlohmann::json> PageServer::waitEvent(const std::function<bool(const nlohmann::json&)>& match,
                                             std::chrono::milliseconds timeout, std::size_t from) {
    std::unique_lock lk(mu_);
    nlohmann::json found;
    const bool ok = cv_.wait_for(lk, timeout, [&] {
        for (std::size_t i = from; i < events_.size(); ++i) {
            if (match(events_[i])) {
                found = events_[i];
                return true;
            }
        }
        return false;
    });
    if (!ok) {
        std::string seen;
        for (const auto& e : events_) seen += e.dump() + "\n";
        return Error("no such page event; seen:\n" + seen);
    }
    return found;
}

std::vector<nlohmann::json> PageServer::events() const {
    std::lock_guard lk(mu_);
    return events_;
}

std::string controlPage() {
    return R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>window test</title>
<style>
html,body{margin:0;height:100%;background:#1d2b57;color:#fff;font:20px sans-serif;overflow:hidden}
#bar{height:40px;background:#2fc2b4;color:#1d2b57;line-height:40px;padding-left:12px;user-select:none}
#body{padding:16px}
</style></head>
<body><div id="bar">雾梭 Tavimor · title-drag</div>
<div id="body"><h1>雾梭 Tavimor</h1><p id="state">page loaded</p></div>
<script>
// Recorded before anything else runs: the native functions must already be there.
const bindingNames = ['corvantisWindow', 'corvantisFullscreen', 'tavimorAutoStart', 'corvantisKeyboardHook',
  'corvantisSwitchShortcuts', 'corvantisClipboard', 'tavimorUpdate'];
const early = {};
for (const n of bindingNames) early[n] = typeof window[n];
function post(path, obj) {
  return fetch(path, { method: 'POST', body: JSON.stringify(obj) }).catch(() => {});
}
window.__tavimorNativeKey = (code, down) => post('/event', { kind: 'nativeKey', code, down });
window.__tavimorSwitchSession = (dir) => post('/event', { kind: 'switch', dir });
document.addEventListener('keydown', (e) => post('/event', { kind: 'keydown', code: e.code, alt: e.altKey }));
document.addEventListener('keyup', (e) => post('/event', { kind: 'keyup', code: e.code }));
document.getElementById('bar').addEventListener('mousedown', (e) => {
  post('/event', { kind: 'mousedown', button: e.button });
  if (e.button === 0) window.corvantisWindow('drag').then(() => post('/event', { kind: 'drag' }));
});
async function poll() {
  for (;;) {
    try {
      const r = await fetch('/cmd', { cache: 'no-store' });
      if (r.status === 200) {
        const c = await r.json();
        let out;
        try {
          const v = await (0, eval)(c.code);
          out = { id: c.id, ok: true, value: v === undefined ? null : v };
        } catch (e) {
          out = { id: c.id, ok: false, plain: typeof e === 'string', error: String(e) };
        }
        await post('/result', out);
        continue;
      }
    } catch (e) {}
    await new Promise((r) => setTimeout(r, 50));
  }
}
post('/event', { kind: 'loaded', early });
poll();
</script></body></html>
)HTML";
}

// ---------------------------------------------------------------------------------------------
// XClient

struct XClient::X {
    Display* dpy = nullptr;
    Window root = 0;
};

Result<std::unique_ptr<XClient>> XClient::Open(const std::string& display) {
    installErrorHandler();
    std::unique_ptr<XClient> c(new XClient());
    c->x_ = std::make_unique<X>();
    c->x_->dpy = XOpenDisplay(display.c_str());
    if (c->x_->dpy == nullptr) return Error("cannot open display " + display);
    c->x_->root = DefaultRootWindow(c->x_->dpy);
    return c;
}

XClient::~XClient() {
    if (x_ && x_->dpy != nullptr) XCloseDisplay(x_->dpy);
}

std::optional<XWindowState> XClient::findWindow(const std::string& title) {
    Display* d = x_->dpy;
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    Window rootRet = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, x_->root, &rootRet, &parent, &children, &n) == 0) return std::nullopt;
    std::optional<XWindowState> best;
    for (unsigned int i = 0; i < n; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* prop = nullptr;
        if (XGetWindowProperty(d, children[i], netName, 0, 1024, False, utf8, &type, &format, &items, &after, &prop) !=
                Success ||
            prop == nullptr) {
            continue;
        }
        const std::string name(reinterpret_cast<char*>(prop), items);
        XFree(prop);
        if (name != title) continue;
        XWindowAttributes wa{};
        if (XGetWindowAttributes(d, children[i], &wa) == 0 || wa.override_redirect) continue;
        XWindowState s;
        s.id = children[i];
        s.viewable = wa.map_state == IsViewable;
        s.x = wa.x;
        s.y = wa.y;
        s.width = wa.width;
        s.height = wa.height;
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(d, children[i], &hints, &supplied) != 0 && (hints.flags & PMinSize)) {
            s.minWidth = hints.min_width;
            s.minHeight = hints.min_height;
        }
        if (XGetWindowProperty(d, children[i], motif, 0, 5, False, AnyPropertyType, &type, &format, &items, &after,
                               &prop) == Success &&
            prop != nullptr) {
            const long* v = reinterpret_cast<const long*>(prop);
            // flags bit 1: decorations given; decorations 0: none.
            s.undecorated = items >= 3 && (v[0] & 2) != 0 && v[2] == 0;
            XFree(prop);
        }
        if (!best || s.width * s.height > best->width * best->height) best = s;
    }
    if (children != nullptr) XFree(children);
    return best;
}

std::optional<XWindowState> XClient::findPopup(int minWidth, int minHeight) {
    Display* d = x_->dpy;
    Window rootRet = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, x_->root, &rootRet, &parent, &children, &n) == 0) return std::nullopt;
    std::optional<XWindowState> found;
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes wa{};
        if (XGetWindowAttributes(d, children[i], &wa) == 0) continue;
        if (!wa.override_redirect || wa.map_state != IsViewable || wa.width < minWidth || wa.height < minHeight) continue;
        XWindowState s;
        s.id = children[i];
        s.viewable = true;
        s.x = wa.x;
        s.y = wa.y;
        s.width = wa.width;
        s.height = wa.height;
        found = s;
    }
    if (children != nullptr) XFree(children);
    return found;
}

std::optional<std::uint32_t> XClient::pixel(int x, int y) {
    XImage* img = XGetImage(x_->dpy, x_->root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return std::nullopt;
    const unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return static_cast<std::uint32_t>(p & 0xffffff);
}

bool XClient::keyboardFree() {
    const int r = XGrabKeyboard(x_->dpy, x_->root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (r == GrabSuccess) XUngrabKeyboard(x_->dpy, CurrentTime);
    XSync(x_->dpy, False);
    return r == GrabSuccess;
}

void XClient::requestClose(unsigned long window) {
    Display* d = x_->dpy;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &ev);
    XSync(d, False);
}

// ---------------------------------------------------------------------------------------------
// Processes

namespace {

struct ProcStat {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    char state = '?';
};

std::vector<ProcStat> allProcesses() {
    std::vector<ProcStat> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string s;
        std::getline(in, s);
        const auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(s.substr(close + 2));
        ProcStat p;
        p.pid = std::atoi(e->d_name);
        rest >> p.state >> p.ppid >> p.pgrp;
        out.push_back(p);
    }
    ::closedir(d);
    return out;
}

}  // namespace

std::vector<pid_t> groupMembers(pid_t pgid) {
    std::vector<pid_t> out;
    for (const auto& p : allProcesses()) {
        if (p.pgrp == pgid && p.state != 'Z') out.push_back(p.pid);
    }
    return out;
}

std::vector<pid_t> descendants(pid_t pid) {
    const auto all = allProcesses();
    std::vector<pid_t> out;
    std::vector<pid_t> frontier{pid};
    while (!frontier.empty()) {
        const pid_t parent = frontier.back();
        frontier.pop_back();
        for (const auto& p : all) {
            if (p.ppid == parent) {
                out.push_back(p.pid);
                frontier.push_back(p.pid);
            }
        }
    }
    return out;
}

bool alive(pid_t pid) {
    for (const auto& p : allProcesses()) {
        if (p.pid == pid) return p.state != 'Z';
    }
    return false;
}

}  // namespace corvantis::test
