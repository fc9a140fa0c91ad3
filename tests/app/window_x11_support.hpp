// What the real-window tests need around the program: a system tray that docks XEmbed icons, a
// page server through which the test runs script in the window's page, and looks at the X server.
// Xlib stays in the .cpp (its macros clash with our names).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace corvantis::test {

// A minimal system tray (the XEmbed "system tray" protocol): owns _NET_SYSTEM_TRAY_S0, docks every
// icon that asks into a strip at the bottom left of the screen and forgets it when it goes.
class TrayHost {
public:
    static Result<std::unique_ptr<TrayHost>> Start(const std::string& display);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    [[nodiscard]] int docked() const;
    // Root coordinates of the middle of the first docked icon.
    [[nodiscard]] std::optional<std::pair<int, int>> iconCenter() const;
    // Waits until `docked() == n`.
    [[nodiscard]] bool waitDocked(int n, std::chrono::milliseconds timeout) const;

private:
    TrayHost() = default;
    void loop();

    struct X;
    std::unique_ptr<X> x_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<unsigned long> icons_;
    std::vector<std::pair<int, int>> centers_;
};

// Serves one page on 127.0.0.1 and lets the test run script in it: the page fetches /cmd, runs the
// code and posts the result to /result; it posts what it sees to /event.
class PageServer {
public:
    static Result<std::unique_ptr<PageServer>> Start(std::string html);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string url(const std::string& key) const;

    // Runs `code` (an expression; a promise is awaited) in the page: {"ok": true, "value": v} or
    // {"ok": false, "error": text, "plain": whether the rejection was a plain string}.
    Result<nlohmann::json> eval(const std::string& code, std::chrono::milliseconds timeout);
    // The first event at index >= from that `match` accepts.
    Result<nlohmann::json> waitEvent(const std::function<bool(const nlohmann::json&)>& match,
                                     std::chrono::milliseconds timeout, std::size_t from = 0);
    [[nodiscard]] std::vector<nlohmann::json> events() const;

private:
    PageServer() = default;
    void acceptLoop();
    void serve(int fd);

    std::string html_;
    int listen_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
    std::vector<nlohmann::json> commands_;
    std::vector<nlohmann::json> results_;
    std::vector<nlohmann::json> events_;
    int nextId_ = 1;
};

// The page the window tests load.
std::string controlPage();

struct XWindowState {
    unsigned long id = 0;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
    int minWidth = 0, minHeight = 0;  // from WM_NORMAL_HINTS, 0 when not set
    bool undecorated = false;         // _MOTIF_WM_HINTS asks for no decorations
};

// A connection to the test's X server from the test itself.
class XClient {
public:
    static Result<std::unique_ptr<XClient>> Open(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The largest top-level window titled `title`.
    std::optional<XWindowState> findWindow(const std::string& title);
    // 0xRRGGBB of the screen at (x, y).
    std::optional<std::uint32_t> pixel(int x, int y);
    // A shown pop-up (override-redirect) window of at least the given size: a menu.
    std::optional<XWindowState> findPopup(int minWidth, int minHeight);
    // Whether another client could take the keyboard now (it gives it back at once).
    bool keyboardFree();
    // What a window manager's close button does: WM_DELETE_WINDOW to the window.
    void requestClose(unsigned long window);

private:
    XClient() = default;
    struct X;
    std::unique_ptr<X> x_;
};

// Processes of a group and all descendants of a process, from /proc.
std::vector<pid_t> groupMembers(pid_t pgid);
std::vector<pid_t> descendants(pid_t pid);
bool alive(pid_t pid);

}  // namespace corvantis::test
