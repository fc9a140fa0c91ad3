// Building the client, checking for a release and verifying signed envelopes.
#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/openssl.hpp"
#include "base/text.hpp"
#include "signaling/json.hpp"
#include "update/envelope.hpp"
#include "update/https.hpp"

namespace corvantis::update {

namespace {

using signaling::Json;

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t pos) {
    while (pos < text.size() && isSpaceByte(text[pos])) ++pos;
    return pos;
}

// Where the JSON value starting at `pos` ends (one past its last byte). Only structure is followed
// here (strings, nesting); the value's validity is the parser's business.
std::size_t valueEnd(std::string_view text, std::size_t pos) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = pos; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
                if (depth == 0) return i + 1;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // At depth 0 it closes the object around a scalar, which ended just before it.
            if (depth == 0) return i;
            if (--depth == 0) return i + 1;
        } else if (depth == 0 && (isSpaceByte(c) || c == ',' || c == ':')) {
            return i;
        }
    }
    return text.size();
}

// The raw text of each member of a JSON object that has already parsed, by decoded name. A name
// given twice is refused: the signed bytes must not depend on which copy a reader keeps.
Result<std::map<std::string, std::string_view>> rawMembers(std::string_view object) {
    std::map<std::string, std::string_view> out;
    std::size_t pos = skipSpace(object, 0) + 1;  // past "{"
    for (;;) {
        pos = skipSpace(object, pos);
        if (pos >= object.size() || object[pos] == '}') return out;
        std::size_t keyEnd = valueEnd(object, pos);
        auto key = Json::parse(object.substr(pos, keyEnd - pos), nullptr, false);
        if (!key.is_string()) return Error("json: malformed member name");
        pos = skipSpace(object, keyEnd) + 1;  // past ":"
        pos = skipSpace(object, pos);
        std::size_t end = valueEnd(object, pos);
        auto name = key.get<std::string>();
        if (!out.emplace(name, object.substr(pos, end - pos)).second) {
            return Error("json: duplicate member " + quoteText(name));
        }
        pos = skipSpace(object, end);
        if (pos < object.size() && object[pos] == ',') ++pos;
    }
}

struct Envelope {
    Json manifest;
    std::string signature;
};
[[maybe_unused]] constexpr auto jsonFields(const Envelope*) {
    return std::tuple{signaling::field("manifest", &Envelope::manifest),
                      signaling::field("signature", &Envelope::signature)};
}

struct Manifest {
    std::string version;
    std::string url;
    std::string sha256;
    std::int64_t size = 0;
    std::optional<std::string> notes;
};
[[maybe_unused]] constexpr auto jsonFields(const Manifest*) {
    return std::tuple{signaling::field("version", &Manifest::version), signaling::field("url", &Manifest::url),
                      signaling::field("sha256", &Manifest::sha256), signaling::field("size", &Manifest::size),
                      signaling::field("notes", &Manifest::notes)};
}

bool verifyEd25519(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                   std::string_view message) {
    if (signature.size() != 64) return false;
    ossl::PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, ossl::Free<EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
    bool ok = pkey && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
              EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace

Result<Json> parseStrict(std::string_view text, std::map<std::string, std::string_view>* raw) {
    std::size_t start = skipSpace(text, 0);
    std::size_t end = valueEnd(text, start);
    auto value = signaling::parseJSON(text.substr(0, end));
    if (!value) return value.error();
    if (skipSpace(text, end) != text.size()) return Error("unexpected data after update manifest");
    if (value->is_object()) {
        auto members = rawMembers(text.substr(start, end - start));
        if (!members) return members.error();
        if (raw) *raw = std::move(*members);
    }
    return std::move(*value);
}

Result<std::string_view> openEnvelope(std::string_view body, const std::array<std::uint8_t, 32>& key,
                                      const EnvelopeTexts& texts) {
    Envelope envelope;
    std::map<std::string, std::string_view> raw;
    auto parsed = parseStrict(body, &raw);
    Status decoded = parsed ? signaling::fromJSON(*parsed, envelope) : Status(parsed.error());
    if (!decoded) return wrap(texts.decode, decoded.error());
    auto signed_ = raw.find("manifest");
    auto signature = base64Decode(envelope.signature, Base64::Standard, true);
    if (signed_ == raw.end() || !envelope.manifest.is_object() || !signature ||
        !verifyEd25519(key, *signature, signed_->second)) {
        return Error(std::string(texts.signature));
    }
    return signed_->second;
}

Settings builtinSettings(std::string_view version) {
    return Settings{std::string(version), CORVANTIS_UPDATE_MANIFEST_URL, CORVANTIS_UPDATE_PUBLIC_KEY,
                    CORVANTIS_UPDATE_DOWNLOAD_PAGE};
}

Settings environmentSettings(std::string_view version, Transport& transport) {
    auto env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v != nullptr ? v : "";
    };
    auto settings = builtinSettings(version);
    if (auto url = env("CORVANTIS_UPDATE_MANIFEST_URL"); !url.empty()) settings.manifestURL = url;
    if (auto key = env("CORVANTIS_UPDATE_PUBLIC_KEY"); !key.empty()) settings.publicKey = key;
    transport.caFile = env("CORVANTIS_UPDATE_CA_FILE");
    return settings;
}

std::string_view phaseText(DownloadPhase phase) {
    return phase == DownloadPhase::Downloading ? "downloading" : "verifying";
}

std::string Release::AssetName() const { return url_.path.substr(url_.path.rfind('/') + 1); }

Result<Client> Client::make(const Settings& settings, Transport transport, Limits limits) {
    Client c;
    auto current = parseVersion(settings.version);
    if (!current) return wrap("invalid updater build version: %w", current.error());
    c.current_ = *current;

    auto manifest = parseHTTPS(settings.manifestURL);
    if (!manifest) return Error("invalid HTTPS update manifest location");
    auto dirEnd = manifest->path.rfind('/');
    auto dir = std::string_view(manifest->path).substr(0, dirEnd);
    auto parentEnd = dir.rfind('/');
    if (dirEnd == 0 || dir.substr(parentEnd + 1) != "updates") return Error("invalid HTTPS update manifest location");
    c.manifest_ = *manifest;
    c.downloadsPrefix_ = std::string(dir.substr(0, parentEnd)) + "/downloads/";

    auto key = base64Decode(settings.publicKey, Base64::Standard, true);
    if (!key || key->size() != c.key_.size()) return Error("missing or invalid Ed25519 update verification key");
    std::copy(key->begin(), key->end(), c.key_.begin());
    c.transport_ = std::move(transport);
    c.limits_ = limits;
    return c;
}

Status Client::get(const Ctx& ctx, const Url& url, const std::function<Status(std::string_view)>& body,
                   bool& reading) const {
    reading = false;
    std::optional<Error> statusError;
    auto s = httpsGet(ctx, transport_, url,
                      GetHandlers{[&](int status) -> Status {
                                      if (status != 200) {
                                          statusError = Error(fmt::format("update server returned HTTP {}", status));
                                          return *statusError;
                                      }
                                      reading = true;
                                      return {};
                                  },
                                  body});
    if (s || reading || (statusError && s.error() == *statusError)) return s;
    return wrap("request update server: %w", s.error());
}

Result<std::optional<Release>> Client::Check(const Ctx& ctx) const {
    auto check = Context::withTimeout(ctx, limits_.check);
    ScopeExit end([&check] { check->cancel(); });
    std::string body;
    bool reading = false;
    auto s = get(
        check, manifest_,
        [&body](std::string_view piece) -> Status {
            body.append(piece.substr(0, kManifestLimit + 1 - body.size()));
            // One byte over the limit is enough to know; the rest is never read.
            if (body.size() > kManifestLimit) return Error("update manifest exceeded the size limit");
            return {};
        },
        reading);
    if (!s && body.size() <= kManifestLimit) {
        return reading ? wrap("read update manifest: %w", s.error()) : Result<std::optional<Release>>(s.error());
    }
    auto release = verify(body);
    if (!release) return release.error();
    if (release->version_ > current_) return std::optional<Release>(std::move(*release));
    return std::optional<Release>();
}

Result<Release> Client::verify(std::string_view body) const {
    if (body.size() > kManifestLimit) return Error("update manifest exceeded the size limit");
    auto signed_ = openEnvelope(body, key_, {"decode update envelope: %w", "invalid update manifest signature"});
    if (!signed_) return signed_.error();

    Manifest m;
    if (auto s = decodeStrict(*signed_, m); !s) return wrap("decode signed update manifest: %w", s.error());
    auto version = parseVersion(m.version);
    if (!version) return version.error();

    auto url = parseHTTPS(m.url);
    if (!url || !sameServer(*url, manifest_) ||
        !url->path.starts_with(downloadsPrefix_) || !url->path.ends_with(kInstallerSuffix)) {
        return Error("signed update executable is outside the configured download location");
    }
    if (m.size < 1 || m.size > kInstallerLimit) return Error("invalid update executable size");
    auto digest = m.sha256.size() == 64 ? hexDecode(m.sha256) : std::nullopt;
    if (!digest) return Error("invalid signed update executable SHA-256");

    Release r;
    r.version_ = *version;
    r.url_ = std::move(*url);
    r.size_ = m.size;
    std::copy(digest->begin(), digest->end(), r.sha256_.begin());
    r.notes_ = trimSpace(m.notes.value_or(""));
    r.body_ = std::string(body);
    return r;
}

}  // namespace corvantis::update
