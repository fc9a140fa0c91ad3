// The /api/host routes of the loopback server: this computer's own sharing, driven by the page in
// the program's window. Every route admits only a request that carries the desktop key (which only
// that page holds, from its address fragment) and comes from the page's own origin.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "host/desktop.hpp"
#include "http/router.hpp"
#include "input/clipboard.hpp"

namespace corvantis::viewer {

inline constexpr std::string_view kDesktopHeader = "X-Corvantis-Desktop";
inline constexpr std::string_view kNotOwnPageText = "请在雾梭 Tavimor 桌面应用中操作被控端";

// A fresh desktop key: 26 characters of base32 (A-Z, 2-7) carrying 130 random bits.
Result<std::string> newDesktopKey();

struct DesktopEndpoints {
    std::string key;  // the desktop key; never logged
    std::shared_ptr<host::Desktop> desktop;
    // This computer's clipboard as the viewer side uses it; none: the clipboard routes answer 500.
    std::shared_ptr<input::LocalClipboard> clipboard;

    // Adds the /api/host routes that exist so far (status, start, stop), each wrapped by
    // `authorized`. (Not `register`: that word is taken in C++.)
    Status registerRoutes(http::Router& router, std::string_view baseOrigin) const;
};

// Admits a request whose "Origin" is absent or the base origin, whose "Sec-Fetch-Site" is absent
// or "same-origin", and whose X-Corvantis-Desktop equals the key (constant time; absent never
// matches); anything else is answered 403 "请在雾梭 Tavimor 桌面应用中操作被控端".
http::Handler authorized(std::string baseOrigin, std::string key, http::Handler handler);

// Start and stop: the body must be exactly an empty JSON object; then the operation runs and its
// status is the answer.
http::Handler desktopAction(std::function<host::DesktopStatus()> operation);

// 200 with the status record and "wake": true.
void writeDesktopStatus(http::HttpResponse& res, const host::DesktopStatus& status);

}  // namespace corvantis::viewer
