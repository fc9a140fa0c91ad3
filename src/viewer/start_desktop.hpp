// The program's start of its two roles: the host service (sharing switched on at once) and the
// loopback server that carries its page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "host/desktop.hpp"
#include "input/clipboard.hpp"
#include "viewer/local_server.hpp"

namespace corvantis::viewer {

struct StartOptions {
    std::uint16_t port = kLocalPort;       // tried first; then a port the system chooses
    std::optional<host::DesktopEnv> env;   // the real pieces when not given
    std::string name;                      // this computer's display name; from the host name when empty
    // Set on the host service before sharing starts, so that no status change is missed.
    std::function<void(const host::DesktopStatus&)> listener;
    // The viewer side's clipboard (the page's routes and the window's binding share it); none:
    // the clipboard of $DISPLAY, opened on first use.
    std::shared_ptr<input::LocalClipboard> clipboard;
};

struct RunningDesktop {
    std::string pageAddress;  // "http://127.0.0.1:48733/#desktop=<key>"; holds the key: never log it
    std::shared_ptr<host::Desktop> desktop;
    std::shared_ptr<input::LocalClipboard> clipboard;
    // Closes the server and every connection, then waits until the host service has been closed.
    // Safe to call more than once; also runs when the last copy of this record goes away.
    std::function<void()> stop;
};

Result<RunningDesktop> StartDesktop(const Ctx& app, StartOptions options = {});

}  // namespace corvantis::viewer
