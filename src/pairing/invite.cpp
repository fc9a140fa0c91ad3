#include "pairing/invite.hpp"

#include <charconv>
#include <ctime>
#include <map>
#include <vector>

#include <openssl/sha.h>

#include "pairing/openssl_util.hpp"

namespace corvantis::pairing {

using namespace detail;

namespace {

constexpr std::string_view kScheme = "corvantis";

// ---------------------------------------------------------------- numbers

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number without sign, of at most `maxDigits` digits.
std::optional<std::uint32_t> parseDecimal(std::string_view s, std::size_t maxDigits) {
    if (s.empty() || s.size() > maxDigits) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (!isDigit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return v;
}

// ---------------------------------------------------------------- link text

// White space as a pasted link may carry it: ASCII, NEL, no-break and the Unicode space separators
// (a full-width space U+3000 from a Chinese input method among them).
bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the white-space character at the start (or, with `back`, the end) of `s`, or 0.
std::size_t spaceAt(std::string_view s, bool back) {
    auto decode = [](std::string_view t) -> std::pair<char32_t, std::size_t> {
        auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
        if (t.empty()) return {0, 0};
        if (b(0) < 0x80) return {b(0), 1};
        std::size_t n = (b(0) & 0xE0) == 0xC0 ? 2 : (b(0) & 0xF0) == 0xE0 ? 3 : (b(0) & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || t.size() < n) return {0, 0};
        char32_t c = b(0) & (0x7F >> n);
        for (std::size_t i = 1; i < n; ++i) {
            if ((b(i) & 0xC0) != 0x80) return {0, 0};
            c = (c << 6) | (b(i) & 0x3F);
        }
        return {c, n};
    };
    if (!back) {
        auto [c, n] = decode(s);
        return n > 0 && isUnicodeSpace(c) ? n : 0;
    }
    // Step back over continuation bytes to the lead byte of the last character.
    for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
        auto tail = s.substr(s.size() - n);
        if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;
        auto [c, len] = decode(tail);
        return len == n && isUnicodeSpace(c) ? n : 0;
    }
    return 0;
}

std::string_view trimSpace(std::string_view s) {
    while (std::size_t n = spaceAt(s, false)) s.remove_prefix(n);
    while (std::size_t n = spaceAt(s, true)) s.remove_suffix(n);
    return s;
}

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// One query key or value: "+" is a space, "%XX" a byte; a "%" without two hex digits is an error.
std::optional<std::string> queryUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string queryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' ||
                          c == '_' || c == '.' || c == '~';
        if (unreserved) {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

// Characters a URL host may carry unescaped (RFC 3986 reg-name, IP-literal and port characters, plus
// "%" escapes and non-ASCII bytes, which the address test then refuses).
bool isHostChar(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return true;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c)) return true;
    return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

bool isSchemeChar(char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return !first && (isDigit(c) || c == '+' || c == '-' || c == '.');
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Error invalidLink() { return Error(std::string(kInvalidLinkText)); }
Error invalidAddress() { return Error(std::string(kInvalidAddressText)); }

// The parts of the link that the checks look at.
struct LinkParts {
    std::string_view host;            // without the port; may be a bracketed literal
    std::optional<std::string_view> port;  // the text after the port colon, digits only
    std::string_view query;
};

// A URL of the form scheme://host[:port][?query], scheme corvantis, nothing else.
std::optional<LinkParts> splitLink(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return std::nullopt;
    }
    // Fragment: only an empty one is allowed.
    if (auto hash = text.find('#'); hash != std::string_view::npos) {
        if (hash + 1 != text.size()) return std::nullopt;
        text = text.substr(0, hash);
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
    }
    if (lower(text.substr(0, colon)) != kScheme) return std::nullopt;
    std::string_view rest = text.substr(colon + 1);

    LinkParts parts;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        parts.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (!rest.starts_with("//")) return std::nullopt;  // no authority: nothing to connect to
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) return std::nullopt;  // any path, "/" included
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    for (char c : authority) {
        if (!isHostChar(c)) return std::nullopt;
    }

    std::string_view hostPart = authority;
    std::string_view afterHost;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hostPart = authority.substr(0, close + 1);
        afterHost = authority.substr(close + 1);
        if (!afterHost.empty() && !afterHost.starts_with(':')) return std::nullopt;
    } else if (auto last = authority.rfind(':'); last != std::string_view::npos) {
        hostPart = authority.substr(0, last);
        afterHost = authority.substr(last);
    }
    if (!afterHost.empty()) {
        std::string_view digits = afterHost.substr(1);
        for (char c : digits) {
            if (!isDigit(c)) return std::nullopt;
        }
        parts.port = digits;
    }
    parts.host = hostPart;
    return parts;
}

// A LAN IPv4 address and a non-zero port.
std::optional<net::Endpoint> linkEndpoint(const LinkParts& parts) {
    if (!parts.port || parts.port->empty()) return std::nullopt;
    auto ip = net::parseIpv4(parts.host);
    if (!ip || !net::isLocal(*ip)) return std::nullopt;
    auto digits = *parts.port;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    auto port = parseDecimal(digits, 5);
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    return net::Endpoint{*ip, static_cast<std::uint16_t>(*port)};
}

// Key -> values, in order of appearance. A ";" separator or a bad escape fails.
std::optional<std::map<std::string, std::vector<std::string>>> parseQuery(std::string_view query) {
    std::map<std::string, std::vector<std::string>> values;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.find(';') != std::string_view::npos) return std::nullopt;
        if (part.empty()) continue;
        auto eq = part.find('=');
        auto key = queryUnescape(part.substr(0, eq));
        auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
        if (!key || !value) return std::nullopt;
        values[*key].push_back(std::move(*value));
    }
    return values;
}

// ---------------------------------------------------------------- certificate

constexpr int kSerialBytes = 16;  // serial in [1, 2^128]

Status addExtension(X509* cert, int nid, void* value, bool critical, std::string_view what) {
    if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
        return opensslError(what);
    }
    return {};
}

// t plus one year by the calendar, in UTC: same month, day and time of day (29 February rolls over to
// 1 March, as calendar arithmetic does).
std::time_t plusOneYear(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    tm.tm_year += 1;
    return timegm(&tm);
}

Result<X509Ptr> makeCertificate(EVP_PKEY* key, const net::Ipv4& address) {
    X509Ptr cert(X509_new());
    if (!cert) return opensslError("create certificate");
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return opensslError("set certificate version");

    auto random = randomBytes(kSerialBytes);
    if (!random) return random.error();
    BnPtr serial(BN_bin2bn(random->data(), kSerialBytes, nullptr));
    if (!serial || BN_add_word(serial.get(), 1) != 1) return opensslError("draw certificate serial");
    Asn1IntPtr serialInt(BN_to_ASN1_INTEGER(serial.get(), nullptr));
    if (!serialInt || X509_set_serialNumber(cert.get(), serialInt.get()) != 1) {
        return opensslError("set certificate serial");
    }

    std::time_t now = std::time(nullptr);
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), plusOneYear(now))) {
        return opensslError("set certificate validity");
    }

    // Subject and issuer stay empty: the certificate is identified by its digest alone.
    NamePtr empty(X509_NAME_new());
    if (!empty || X509_set_subject_name(cert.get(), empty.get()) != 1 ||
        X509_set_issuer_name(cert.get(), empty.get()) != 1) {
        return opensslError("set certificate names");
    }
    if (X509_set_pubkey(cert.get(), key) != 1) return opensslError("set certificate key");

    Asn1BitPtr usage(ASN1_BIT_STRING_new());
    if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1) {  // bit 0: digitalSignature
        return opensslError("build key usage");
    }
    if (auto s = addExtension(cert.get(), NID_key_usage, usage.get(), true, "add key usage"); !s) {
        return s.error();
    }

    EkuPtr eku(sk_ASN1_OBJECT_new_null());
    ASN1_OBJECT* serverAuth = OBJ_nid2obj(NID_server_auth);
    if (!eku || serverAuth == nullptr || sk_ASN1_OBJECT_push(eku.get(), serverAuth) <= 0) {
        return opensslError("build extended key usage");
    }
    // The object from OBJ_nid2obj is static; freeing the stack leaves it alone.
    if (auto s = addExtension(cert.get(), NID_ext_key_usage, eku.get(), false, "add extended key usage"); !s) {
        return s.error();
    }

    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    GeneralNamePtr ipName(GENERAL_NAME_new());
    Asn1OctetPtr ipBytes(ASN1_OCTET_STRING_new());
    if (!names || !ipName || !ipBytes ||
        ASN1_OCTET_STRING_set(ipBytes.get(), address.data(), static_cast<int>(address.size())) != 1) {
        return opensslError("build subject alternative name");
    }
    GENERAL_NAME_set0_value(ipName.get(), GEN_IPADD, ipBytes.release());
    if (sk_GENERAL_NAME_push(names.get(), ipName.get()) <= 0) return opensslError("build subject alternative name");
    ipName.release();
    // With an empty subject the alternative name is the identity, so it is critical (RFC 5280 4.2.1.6).
    if (auto s = addExtension(cert.get(), NID_subject_alt_name, names.get(), true, "add subject alternative name");
        !s) {
        return s.error();
    }

    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return opensslError("sign certificate");
    return cert;
}

Result<Bytes> certificateDer(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) return opensslError("encode certificate");
    Bytes der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    if (i2d_X509(cert, &p) != n) return opensslError("encode certificate");
    return der;
}

Result<Bytes> privateKeyDer(EVP_PKEY* key) {
    Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
    if (!info) return opensslError("encode private key");
    int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (n <= 0) return opensslError("encode private key");
    Bytes der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != n) return opensslError("encode private key");
    return der;
}

}  // namespace

// ---------------------------------------------------------------- invite

std::string Invite::String() const {
    return std::string(kScheme) + "://" + address.text() + "?fp=" + queryEscape(hexEncode(fingerprint)) +
           "&token=" + queryEscape(token);
}

const Error& errPinMismatch() {
    static const Error e{std::string(kPinMismatchText)};
    return e;
}

Result<NewInvite> New(const net::Endpoint& address) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return opensslError("generate P-256 key");
    auto cert = makeCertificate(key.get(), address.address);
    if (!cert) return cert.error();
    auto der = certificateDer(cert->get());
    if (!der) return der.error();
    auto keyDer = privateKeyDer(key.get());
    if (!keyDer) return keyDer.error();
    auto token = randomToken();
    if (!token) return token.error();

    NewInvite out;
    out.invite.address = address;
    out.invite.token = std::move(*token);
    SHA256(der->data(), der->size(), out.invite.fingerprint.data());
    out.identity.certificateDer = std::move(*der);
    out.identity.privateKeyDer = std::move(*keyDer);
    return out;
}

Result<Invite> Parse(std::string_view text) {
    auto parts = splitLink(trimSpace(text));
    if (!parts) return invalidLink();
    auto endpoint = linkEndpoint(*parts);
    if (!endpoint) return invalidAddress();

    auto query = parseQuery(parts->query);
    if (!query || query->size() != 2) return invalidLink();
    auto fp = query->find("fp");
    auto token = query->find("token");
    if (fp == query->end() || token == query->end() || fp->second.size() != 1 || token->second.size() != 1) {
        return invalidLink();
    }

    auto digest = hexDecode(fp->second.front());
    if (!digest || digest->size() != 32) return invalidLink();
    auto tokenBytes = base64Decode(token->second.front(), Base64::UrlSafe, false);
    if (!tokenBytes || tokenBytes->size() != 32) return invalidLink();

    Invite out;
    out.address = *endpoint;
    out.token = token->second.front();
    std::copy(digest->begin(), digest->end(), out.fingerprint.begin());
    return out;
}

}  // namespace corvantis::pairing
