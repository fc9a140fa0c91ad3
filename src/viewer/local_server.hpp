// The loopback UI server: serves the embedded page to this program's own window, relays the page's
// calls to remote hosts, and (with desktop endpoints) lets that page drive this computer's sharing.
// It answers only requests that name it by its exact loopback address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "viewer/desktop_endpoints.hpp"

namespace corvantis::viewer {

inline constexpr std::uint16_t kLocalPort = 48733;

inline constexpr std::string_view kWrongAddressText = "请从主控端终端显示的本机地址打开界面";
inline constexpr std::string_view kNotFoundText = "404 page not found";
// The page loads and fetches only from this server and runs no inline script.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; media-src 'self' blob:; img-src 'self' data:; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'self'";

// A bound and configured server that does not serve yet.
class LocalServer {
public:
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // "127.0.0.1:" and the bound port: the only Host the server admits.
    [[nodiscard]] const std::string& address() const;
    // "http://" and the address: the only Origin it admits on a POST.
    [[nodiscard]] const std::string& baseOrigin() const;
    [[nodiscard]] std::uint16_t port() const;

    // Time allowed to write one answer (20 s unless changed); set before serving.
    void setWriteTimeout(std::chrono::milliseconds timeout);

    struct Impl;

private:
    friend Result<std::unique_ptr<LocalServer>> localServer(std::uint16_t, std::optional<DesktopEndpoints>);
    friend Status serveLocal(const Ctx&, LocalServer&);
    explicit LocalServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Listens on 127.0.0.1:`port` (IPv4 only; 0 lets the system choose) and registers the routes; the
// /api/host routes only with desktop endpoints.
Result<std::unique_ptr<LocalServer>> localServer(std::uint16_t port, std::optional<DesktopEndpoints> endpoints);

// Serves until `ctx` ends, which closes the listener and every connection at once. A close through
// the context is success. A server is served once.
Status serveLocal(const Ctx& ctx, LocalServer& server);

}  // namespace corvantis::viewer
