// The desktop window: a frameless Qt window around the web view that shows our own page, the tray
// icon and the functions the page calls natively. Everything here runs on the window thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/startup.hpp"
#include "base/error.hpp"

namespace corvantis::update {
class DesktopUpdater;
}
namespace corvantis::input {
class LocalClipboard;
}

namespace corvantis::app {

struct WindowOptions {
    // The page address with the desktop key in its fragment (http://127.0.0.1:<port>/#...).
    std::string pageUrl;
    // --minimized: start in the tray without showing the window.
    bool minimized = false;
    // The application data folder; the web engine keeps its profile under <dataRoot>/WebEngine.
    std::filesystem::path dataRoot;
    // When set, a second start shows this window again (the guard's thread posts to ours).
    InstanceGuard* guard = nullptr;
    // The executable written into the autostart entry; empty means /proc/self/exe.
    std::filesystem::path executable;
    // The update controller the page drives through its tavimorUpdate binding; none: no binding.
    std::shared_ptr<update::DesktopUpdater> updater;
    // This computer's clipboard, shared with the page's loopback routes; none: the clipboard of
    // $DISPLAY, opened here.
    std::shared_ptr<input::LocalClipboard> clipboard;
    // Gets, while the window runs, a function that quits the application from any thread, and an
    // empty one once the window has gone.
    std::function<void(std::function<void()>)> onQuitter;
};

// Runs the window thread's event loop until the user quits; returns the error of a failed
// window set-up (with the start-up texts).
Status runWindow(int& argc, char** argv, const WindowOptions& opts);

// Shows a start-up failure in a modal message box (caption "雾梭 Tavimor", error icon) and waits
// until the user closes it. False when no display can show it.
bool showError(const std::string& text);

}  // namespace corvantis::app
