// Version texts and update locations: both are read strictly, so one text can mean one thing only.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "update/update.hpp"

namespace corvantis::update {

namespace {

Error locationError() { return Error("update location must be an unambiguous HTTPS URL"); }

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a path keeps as they are under the default encoding (RFC 3986 pchar without "%").
bool plainPathChar(char c) {
    return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

bool cleanPath(std::string_view path) {
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto element = path.substr(start, end - start);
        if (element.empty() || element == "." || element == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string Version::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

Result<Version> parseVersion(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    std::array<std::string_view, 3> parts;
    std::size_t n = 0;
    for (std::size_t start = 0;;) {
        auto dot = text.find('.', start);
        if (n == parts.size()) return Error("update versions must use X.Y.Z");
        parts[n++] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (n != parts.size()) return Error("update versions must use X.Y.Z");
    std::array<std::uint32_t, 3> numbers{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto p = parts[i];
        bool canonical = !p.empty() && std::all_of(p.begin(), p.end(), isDigit) && (p.size() == 1 || p[0] != '0');
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), numbers[i]);
        if (!canonical || ec != std::errc() || end != p.data() + p.size()) {
            return Error("invalid stable update version");
        }
    }
    return Version{numbers[0], numbers[1], numbers[2]};
}

std::string Url::text() const {
    return port == 443 ? "https://" + host + path : fmt::format("https://{}:{}{}", host, port, path);
}

bool sameServer(const Url& a, const Url& b) {
    return a.port == b.port && a.host.size() == b.host.size() &&
           std::equal(a.host.begin(), a.host.end(), b.host.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

Result<Url> parseHTTPS(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return locationError();
    std::string scheme(text.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "https") return locationError();
    auto rest = text.substr(colon + 1);
    // No "//": an opaque URL. A "?" or "#" anywhere: a query or fragment, even an empty one.
    if (!rest.starts_with("//") || rest.find_first_of("?#\\") != std::string_view::npos) return locationError();
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return locationError();
    auto authority = rest.substr(0, slash);
    auto path = rest.substr(slash);
    if (authority.find('@') != std::string_view::npos) return locationError();

    Url url;
    auto portColon = authority.rfind(':');
    auto host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) {
        auto port = authority.substr(portColon + 1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535 ||
            port[0] == '0') {
            return locationError();
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    // Host names and IPv4 addresses; anything needing escapes or brackets is not a plain location.
    bool hostOk = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '-' || c == '.';
    });
    if (!hostOk || !cleanPath(path) || !std::all_of(path.begin(), path.end(), plainPathChar)) {
        return locationError();
    }
    url.host = std::string(host);
    url.path = std::string(path);
    return url;
}

}  // namespace corvantis::update
