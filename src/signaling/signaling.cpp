#include "signaling/signaling.hpp"

#include <array>
#include <set>

namespace corvantis::signaling {

namespace {

// The nesting depth at which parsing gives up, far beyond any record and well inside the stack.
constexpr int kMaxDepth = 10000;

bool isTokenChar(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view consumeToken(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && isTokenChar(s[n])) ++n;
    auto token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A parameter value: a token or a quoted string with backslash escapes.
bool consumeValue(std::string_view& s) {
    if (s.empty()) return false;
    if (s.front() != '"') return !consumeToken(s).empty();
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
    }
    return false;
}

// Deeper than kMaxDepth arrays and objects; strings are skipped with their escapes.
bool tooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

const corvantis::Error& errNotJSON() {
    static const corvantis::Error e{std::string(kNotJSONText)};
    return e;
}

const corvantis::Error& errInvalidBody() {
    static const corvantis::Error e{std::string(kInvalidBodyText)};
    return e;
}

const corvantis::Error& errBodyTooLarge() {
    static const corvantis::Error e{std::string(kInvalidBodyText)};
    return e;
}

std::optional<std::string> parseMediaType(std::string_view value) {
    auto semi = value.find(';');
    std::string_view base = trim(value.substr(0, semi));
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);

    std::string_view t = base;
    if (consumeToken(t).empty() || t.empty() || t.front() != '/') return std::nullopt;
    t.remove_prefix(1);
    if (consumeToken(t).empty() || !t.empty()) return std::nullopt;

    std::set<std::string> seen;
    for (;;) {
        rest = trim(rest);
        if (rest.empty() || rest == ";") break;
        if (rest.front() != ';') return std::nullopt;
        rest = trim(rest.substr(1));
        std::string_view key = consumeToken(rest);
        if (key.empty()) return std::nullopt;
        rest = trim(rest);
        if (rest.empty() || rest.front() != '=') return std::nullopt;
        rest = trim(rest.substr(1));
        if (!consumeValue(rest)) return std::nullopt;
        if (!seen.insert(lower(key)).second) return std::nullopt;  // a parameter given twice
    }
    return lower(base);
}

std::string dumpJSON(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parseJSON(std::string_view text) {
    if (tooDeep(text)) return corvantis::Error("json: nested too deeply");
    try {
        Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
        return value;
    } catch (const Json::exception& e) {
        return corvantis::Error(std::string("json: ") + e.what());
    }
}

Result<Json> readJSONValue(std::optional<std::string_view> contentType, std::string_view body) {
    if (!contentType) return errNotJSON();
    auto mediaType = parseMediaType(*contentType);
    if (!mediaType || *mediaType != "application/json") return errNotJSON();
    if (body.size() > kMaxJSONBody) return errBodyTooLarge();
    auto value = parseJSON(body);
    if (!value) return errInvalidBody();
    return value;
}

Response jsonResponse(int status, const Json& value) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", std::string(kJSONContentType)}, {"Cache-Control", std::string(kNoStore)}};
    r.body = dumpJSON(value);
    r.body.push_back('\n');
    return r;
}

Response Error(int status, std::string_view message) { return JSON(status, ErrorBody{std::string(message)}); }

namespace {
constexpr std::array<std::pair<SdpType, std::string_view>, 4> kSdpTypes{{
    {SdpType::Offer, "offer"},
    {SdpType::Answer, "answer"},
    {SdpType::Pranswer, "pranswer"},
    {SdpType::Rollback, "rollback"},
}};
}  // namespace

std::string_view sdpTypeName(SdpType type) {
    for (const auto& [t, name] : kSdpTypes) {
        if (t == type) return name;
    }
    return "unknown";
}

std::optional<SdpType> parseSdpType(std::string_view name) {
    for (const auto& [t, n] : kSdpTypes) {
        if (n == name) return t;
    }
    return std::nullopt;
}

Status jsonDecode(const Json& j, SdpType& out) {
    if (!j.is_string()) return corvantis::Error("json: session description type is not a string");
    auto t = parseSdpType(j.get_ref<const std::string&>());
    if (!t) return corvantis::Error("json: unknown session description type");
    out = *t;
    return {};
}

Json jsonEncode(const SdpType& type) { return Json(std::string(sdpTypeName(type))); }

}  // namespace corvantis::signaling
