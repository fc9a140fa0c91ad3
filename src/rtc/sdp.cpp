#include "rtc/sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

namespace corvantis::rtc::sdp {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lx = (x >= 'A' && x <= 'Z') ? char(x - 'A' + 'a') : x;
               auto ly = (y >= 'A' && y <= 'Z') ? char(y - 'A' + 'a') : y;
               return lx == ly;
           });
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return r;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !isBlank(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// A decimal number of at most `max`, digits only.
std::optional<std::uint64_t> number(std::string_view s, std::uint64_t max) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

std::optional<Direction> directionFrom(std::string_view s) {
    if (s == "sendrecv") return Direction::SendRecv;
    if (s == "sendonly") return Direction::SendOnly;
    if (s == "recvonly") return Direction::RecvOnly;
    if (s == "inactive") return Direction::Inactive;
    return std::nullopt;
}

// RFC 8839: ice-char is ALPHA / DIGIT / "+" / "/"; ufrag 4-256, pwd 22-256 characters.
bool validIceText(std::string_view s, std::size_t min) {
    if (s.size() < min || s.size() > 256) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

Error lineError(std::size_t line, std::string_view what) {
    return Error(fmt::format("invalid session description: line {}: {}", line, what));
}

struct RawAttribute {
    std::size_t line;
    Attribute attr;
};

struct RawSection {
    MediaSection media;
    std::vector<RawAttribute> attrs;
};

std::optional<Fingerprint> parseFingerprint(std::string_view value) {
    auto f = fields(value);
    if (f.size() != 2) return std::nullopt;
    Fingerprint fp;
    fp.algorithm = lower(f[0]);
    std::string_view hex = f[1];
    while (!hex.empty()) {
        auto part = hex.substr(0, hex.find(':'));
        if (part.size() != 2) return std::nullopt;
        auto byte = hexDecode(part);
        if (!byte) return std::nullopt;
        fp.digest.push_back((*byte)[0]);
        hex.remove_prefix(part.size());
        if (!hex.empty()) {
            hex.remove_prefix(1);  // the colon
            if (hex.empty()) return std::nullopt;
        }
    }
    if (fp.digest.empty()) return std::nullopt;
    return fp;
}

std::optional<Candidate> parseCandidate(std::string_view value) {
    auto f = fields(value);
    if (f.size() < 8 || f[6] != "typ" || (f.size() - 8) % 2 != 0) return std::nullopt;
    Candidate c;
    c.foundation = f[0];
    auto comp = number(f[1], 256);
    auto prio = number(f[3], 0xFFFFFFFFu);
    auto port = number(f[5], 65535);
    if (!comp || !prio || !port || *comp == 0) return std::nullopt;
    c.component = int(*comp);
    c.transport = lower(f[2]);
    c.priority = std::uint32_t(*prio);
    c.address = f[4];
    c.port = std::uint16_t(*port);
    c.type = f[7];
    for (std::size_t i = 8; i + 1 < f.size(); i += 2) c.extensions.emplace_back(f[i], f[i + 1]);
    return c;
}

std::optional<ExtMap> parseExtMap(std::string_view value) {
    auto f = fields(value);
    if (f.size() < 2) return std::nullopt;
    ExtMap e;
    auto idText = f[0];
    if (auto slash = idText.find('/'); slash != std::string_view::npos) {
        e.direction = directionFrom(idText.substr(slash + 1));
        if (!e.direction) return std::nullopt;
        idText = idText.substr(0, slash);
    }
    auto id = number(idText, 255);
    if (!id || *id == 0) return std::nullopt;
    e.id = int(*id);
    e.uri = f[1];
    auto rest = value.substr(std::size_t(f[1].data() - value.data()) + f[1].size());
    e.attributes = trim(rest);
    return e;
}

// Interprets the attributes that apply at both levels. Returns an error text for a malformed line.
std::optional<std::string> applyTransportAttribute(const Attribute& a, MediaSection& m) {
    if (a.name == "ice-ufrag") {
        m.iceUfrag = a.value;
    } else if (a.name == "ice-pwd") {
        m.icePwd = a.value;
    } else if (a.name == "fingerprint") {
        auto fp = parseFingerprint(a.value);
        if (!fp) return "bad fingerprint";
        // Several lines may name several hashes of one certificate: keep the first, or SHA-256.
        if (!m.fingerprint || (fp->algorithm == "sha-256" && m.fingerprint->algorithm != "sha-256")) {
            m.fingerprint = std::move(fp);
        }
    } else if (a.name == "setup") {
        m.setup = a.value;
    } else if (a.name == "extmap") {
        auto e = parseExtMap(a.value);
        if (!e) return "bad extmap";
        m.extmaps.push_back(std::move(*e));
    }
    return std::nullopt;
}

Result<MediaSection> interpretSection(RawSection& raw, const MediaSection& sessionDefaults) {
    MediaSection& m = raw.media;
    struct RtpMap {
        std::string name;
        std::uint32_t rate;
        int channels;
    };
    std::vector<std::pair<int, RtpMap>> rtpmaps;
    std::vector<std::pair<int, std::string>> fmtps;
    std::vector<std::pair<int, std::string>> feedback;  // -1: every payload type
    bool directionSeen = false;

    for (const auto& [line, a] : raw.attrs) {
        if (auto bad = applyTransportAttribute(a, m)) return lineError(line, *bad);
        if (a.name == "mid") {
            m.mid = a.value;
        } else if (auto d = directionFrom(a.name); d && a.value.empty()) {
            if (!directionSeen) m.direction = *d;
            directionSeen = true;
        } else if (a.name == "rtcp-mux") {
            m.rtcpMux = true;
        } else if (a.name == "rtcp-rsize") {
            m.rtcpRsize = true;
        } else if (a.name == "rtpmap") {
            auto f = fields(a.value);
            auto pt = f.size() == 2 ? number(f[0], 127) : std::nullopt;
            if (!pt) return lineError(line, "bad rtpmap");
            auto enc = f[1];
            auto s1 = enc.find('/');
            if (s1 == std::string_view::npos || s1 == 0) return lineError(line, "bad rtpmap");
            auto after = enc.substr(s1 + 1);
            auto s2 = after.find('/');
            auto rate = number(after.substr(0, s2), 0xFFFFFFFFu);
            std::optional<std::uint64_t> ch = 0;
            if (s2 != std::string_view::npos) ch = number(after.substr(s2 + 1), 255);
            if (!rate || !ch) return lineError(line, "bad rtpmap");
            rtpmaps.push_back({int(*pt), RtpMap{std::string(enc.substr(0, s1)), std::uint32_t(*rate), int(*ch)}});
        } else if (a.name == "fmtp") {
            auto sp = a.value.find_first_of(" \t");
            auto pt = number(a.value.substr(0, sp), 127);
            if (!pt) return lineError(line, "bad fmtp");
            fmtps.emplace_back(int(*pt), sp == std::string::npos ? "" : std::string(trim(a.value.substr(sp))));
        } else if (a.name == "rtcp-fb") {
            auto sp = a.value.find_first_of(" \t");
            if (sp == std::string::npos) return lineError(line, "bad rtcp-fb");
            auto ptText = std::string_view(a.value).substr(0, sp);
            int pt = -1;
            if (ptText != "*") {
                auto n = number(ptText, 127);
                if (!n) return lineError(line, "bad rtcp-fb");
                pt = int(*n);
            }
            auto fb = fields(std::string_view(a.value).substr(sp));
            std::string joined;
            for (auto x : fb) joined += (joined.empty() ? "" : " ") + std::string(x);
            if (joined.empty()) return lineError(line, "bad rtcp-fb");
            feedback.emplace_back(pt, joined);
        } else if (a.name == "sctp-port") {
            auto n = number(a.value, 65535);
            if (!n) return lineError(line, "bad sctp-port");
            m.sctpPort = std::uint16_t(*n);
        } else if (a.name == "max-message-size") {
            auto n = number(a.value, 0xFFFFFFFFu);
            if (!n) return lineError(line, "bad max-message-size");
            m.maxMessageSize = std::uint32_t(*n);
        } else if (a.name == "ssrc") {
            auto sp = a.value.find(' ');
            auto ssrc = number(std::string_view(a.value).substr(0, sp), 0xFFFFFFFFu);
            if (!ssrc || sp == std::string::npos) return lineError(line, "bad ssrc");
            auto rest = std::string_view(a.value).substr(sp + 1);
            auto colon = rest.find(':');
            SsrcAttribute s{std::uint32_t(*ssrc), std::string(rest.substr(0, colon)),
                            colon == std::string_view::npos ? "" : std::string(rest.substr(colon + 1))};
            if (s.name.empty()) return lineError(line, "bad ssrc");
            m.ssrcs.push_back(std::move(s));
        } else if (a.name == "msid") {
            m.msid = a.value;
        } else if (a.name == "candidate") {
            auto c = parseCandidate(a.value);
            if (!c) return lineError(line, "bad candidate");
            m.candidates.push_back(std::move(*c));
        } else if (a.name == "end-of-candidates") {
            m.endOfCandidates = true;
        }
        m.attributes.push_back(a);
    }

    // Session-level transport attributes apply where the section has none of its own.
    if (m.iceUfrag.empty()) m.iceUfrag = sessionDefaults.iceUfrag;
    if (m.icePwd.empty()) m.icePwd = sessionDefaults.icePwd;
    if (!m.fingerprint) m.fingerprint = sessionDefaults.fingerprint;
    if (m.setup.empty()) m.setup = sessionDefaults.setup;
    for (const auto& e : sessionDefaults.extmaps) {
        if (!m.extmap(e.uri)) m.extmaps.push_back(e);
    }

    for (const auto& f : m.formats) {
        auto pt = number(f, 127);
        if (!pt) continue;
        if (m.codec(int(*pt))) continue;  // a payload type listed twice
        auto it = std::find_if(rtpmaps.begin(), rtpmaps.end(), [&](const auto& r) { return r.first == int(*pt); });
        if (it == rtpmaps.end()) continue;
        Codec c;
        c.payloadType = int(*pt);
        c.name = it->second.name;
        c.clockRate = it->second.rate;
        c.channels = it->second.channels;
        for (const auto& [fpt, text] : fmtps) {
            if (fpt == c.payloadType) {
                c.fmtp = text;
                break;
            }
        }
        for (const auto& [fpt, fb] : feedback) {
            if (fpt == -1 || fpt == c.payloadType) c.feedback.push_back(fb);
        }
        m.codecs.push_back(std::move(c));
    }
    return std::move(m);
}

}  // namespace

std::string_view toString(Direction d) {
    switch (d) {
        case Direction::SendRecv: return "sendrecv";
        case Direction::SendOnly: return "sendonly";
        case Direction::RecvOnly: return "recvonly";
        case Direction::Inactive: return "inactive";
    }
    return "inactive";
}

Direction reverse(Direction d) {
    if (d == Direction::SendOnly) return Direction::RecvOnly;
    if (d == Direction::RecvOnly) return Direction::SendOnly;
    return d;
}

std::optional<std::string> Codec::fmtpParam(std::string_view key) const {
    std::string_view rest = fmtp;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        auto part = trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        auto eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        if (iequals(trim(part.substr(0, eq)), key)) return std::string(trim(part.substr(eq + 1)));
    }
    return std::nullopt;
}

bool Codec::hasFeedback(std::string_view fb) const {
    return std::find(feedback.begin(), feedback.end(), fb) != feedback.end();
}

std::string Fingerprint::toString() const {
    std::string s = algorithm + " ";
    auto hex = hexEncode(digest);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) s += ':';
        s += char(std::toupper(static_cast<unsigned char>(hex[i])));
        s += char(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return s;
}

const Codec* MediaSection::codec(int payloadType) const {
    for (const auto& c : codecs) {
        if (c.payloadType == payloadType) return &c;
    }
    return nullptr;
}

const ExtMap* MediaSection::extmap(std::string_view uri) const {
    for (const auto& e : extmaps) {
        if (e.uri == uri) return &e;
    }
    return nullptr;
}

bool MediaSection::hasAttribute(std::string_view name) const {
    return std::any_of(attributes.begin(), attributes.end(), [&](const Attribute& a) { return a.name == name; });
}

std::vector<std::uint32_t> MediaSection::ssrcList() const {
    std::vector<std::uint32_t> out;
    for (const auto& s : ssrcs) {
        if (std::find(out.begin(), out.end(), s.ssrc) == out.end()) out.push_back(s.ssrc);
    }
    return out;
}

Result<SessionDescription> parse(std::string_view text) {
    if (text.size() > kMaxDescription) return Error("invalid session description: too long");
    SessionDescription sd;
    MediaSection session;  // session-level transport defaults
    std::vector<RawAttribute> sessionAttrs;
    std::vector<RawSection> sections;
    bool first = true;
    std::size_t lineNo = 0;

    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=') return lineError(lineNo, "not type=value");
        char type = line[0];
        auto value = line.substr(2);
        if (first) {
            if (type != 'v' || value != "0") return lineError(lineNo, "does not start with v=0");
            first = false;
            continue;
        }
        if (type == 'o' && sections.empty()) {
            sd.origin = value;
        } else if (type == 'm') {
            auto f = fields(value);
            if (f.size() < 4) return lineError(lineNo, "bad m= line");
            auto port = number(f[1].substr(0, f[1].find('/')), 65535);
            if (!port) return lineError(lineNo, "bad m= port");
            RawSection s;
            s.media.kind = f[0];
            s.media.port = std::uint16_t(*port);
            s.media.protocol = f[2];
            for (std::size_t i = 3; i < f.size(); ++i) s.media.formats.emplace_back(f[i]);
            sections.push_back(std::move(s));
        } else if (type == 'a') {
            auto colon = value.find(':');
            Attribute a{std::string(value.substr(0, colon)),
                        colon == std::string_view::npos ? std::string() : std::string(value.substr(colon + 1))};
            if (a.name.empty()) return lineError(lineNo, "empty attribute name");
            (sections.empty() ? sessionAttrs : sections.back().attrs).push_back({lineNo, std::move(a)});
        }
    }
    if (first) return Error("invalid session description: empty");

    for (const auto& [line, a] : sessionAttrs) {
        if (auto bad = applyTransportAttribute(a, session)) return lineError(line, *bad);
        if (a.name == "group" && sd.bundle.empty()) {
            auto f = fields(a.value);
            if (!f.empty() && f[0] == "BUNDLE") {
                for (std::size_t i = 1; i < f.size(); ++i) sd.bundle.emplace_back(f[i]);
            }
        } else if (a.name == "ice-lite") {
            sd.iceLite = true;
        }
        sd.attributes.push_back(a);
    }
    for (auto& raw : sections) {
        auto m = interpretSection(raw, session);
        if (!m.ok()) return m.error();
        sd.media.push_back(std::move(*m));
    }
    return sd;
}

bool h264ProfileMatches(std::string_view offered, std::string_view ours) {
    auto a = hexDecode(offered);
    auto b = hexDecode(ours);
    if (!a || !b || a->size() != 3 || b->size() != 3) return false;
    return (*a)[0] == (*b)[0] && (*a)[1] == (*b)[1];
}

bool offersOpus(const SessionDescription& offer) {
    for (const auto& m : offer.media) {
        if (m.kind != "audio" || m.port == 0 || m.hasAttribute("sendonly") || m.hasAttribute("inactive")) continue;
        for (const auto& a : m.attributes) {
            if (a.name != "rtpmap") continue;
            auto f = fields(a.value);
            if (f.size() == 2 && iequals(f[1], "opus/48000/2")) return true;
        }
    }
    return false;
}

int videoExtMapID(std::string_view description, std::string_view uri) {
    auto sd = parse(description);
    if (!sd.ok()) return 0;
    for (const auto& m : sd->media) {
        if (m.kind != "video") continue;
        for (const auto& a : m.attributes) {
            if (a.name != "extmap") continue;
            auto f = fields(a.value);
            if (f.size() < 2 || f[1] != uri) continue;
            auto id = number(f[0].substr(0, f[0].find('/')), 255);
            if (id && *id >= 1 && *id <= 14) return int(*id);
        }
    }
    return 0;
}

const NegotiatedMedia* Answer::find(std::string_view kind) const {
    for (const auto& m : media) {
        if (m.accepted && m.kind == kind) return &m;
    }
    return nullptr;
}

namespace {

bool receivesFromUs(Direction offered) { return offered == Direction::SendRecv || offered == Direction::RecvOnly; }
bool sendsToUs(Direction offered) { return offered == Direction::SendRecv || offered == Direction::SendOnly; }

Direction directionOf(bool send, bool recv) {
    if (send && recv) return Direction::SendRecv;
    if (send) return Direction::SendOnly;
    if (recv) return Direction::RecvOnly;
    return Direction::Inactive;
}

const Codec* pickH264(const MediaSection& m, std::string_view ourProfile) {
    for (const auto& c : m.codecs) {
        if (!iequals(c.name, "H264") || c.clockRate != 90000) continue;
        if (c.fmtpParam("packetization-mode").value_or("0") != "1") continue;
        auto plid = c.fmtpParam("profile-level-id");
        if (plid && h264ProfileMatches(*plid, ourProfile)) return &c;
    }
    return nullptr;
}

const Codec* pickOpus(const MediaSection& m) {
    for (const auto& c : m.codecs) {
        if (iequals(c.name, "opus") && c.clockRate == 48000 && c.channels == 2) return &c;
    }
    return nullptr;
}

struct Writer {
    std::string out;
    template <class... A>
    void line(fmt::format_string<A...> f, A&&... a) {
        fmt::format_to(std::back_inserter(out), f, std::forward<A>(a)...);
        out += "\r\n";
    }
};

// The extensions the host writes, answered with the offer's identifiers. Returns the id the host may
// write (0 when it may not: the offerer will not receive it).
int answerExtension(Writer& w, const MediaSection& m, std::string_view uri) {
    const auto* e = m.extmap(uri);
    if (!e || (e->direction && *e->direction == Direction::Inactive)) return 0;
    if (e->direction) {
        w.line("a=extmap:{}/{} {}", e->id, toString(reverse(*e->direction)), uri);
        return *e->direction == Direction::SendOnly ? 0 : e->id;
    }
    w.line("a=extmap:{} {}", e->id, uri);
    return e->id;
}

}  // namespace

Result<Answer> buildAnswer(const SessionDescription& offer, const AnswerOptions& o) {
    if (!validIceText(o.iceUfrag, 4) || !validIceText(o.icePwd, 22)) {
        return Error("build answer: local ICE credentials invalid");
    }
    if (o.fingerprint.digest.empty()) return Error("build answer: no local certificate fingerprint");

    std::string ourProfile;
    if (o.video) {
        Codec ours;
        ours.fmtp = o.video->fmtp;
        ourProfile = ours.fmtpParam("profile-level-id").value_or("");
        if (ourProfile.size() != 6) return Error("build answer: video track has no profile-level-id");
    }

    Answer ans;
    struct Plan {
        const Codec* codec = nullptr;
        bool send = false;
        bool recv = false;
    };
    std::vector<Plan> plans(offer.media.size());
    bool haveVideo = false, haveAudio = false, haveApp = false;
    const MediaSection* transport = nullptr;

    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const auto& m = offer.media[i];
        NegotiatedMedia n;
        n.index = i;
        n.kind = m.kind;
        n.mid = m.mid;
        Plan& p = plans[i];
        bool bundled = offer.bundle.empty() ||
                       std::find(offer.bundle.begin(), offer.bundle.end(), m.mid) != offer.bundle.end();
        // One ICE/DTLS transport serves every section: a section must carry the first one's credentials.
        bool sameTransport = !transport || (m.iceUfrag == transport->iceUfrag && m.icePwd == transport->icePwd);
        bool usable = m.port != 0 && !m.mid.empty() && bundled && sameTransport;
        if (usable && m.kind == "video" && !haveVideo && o.video && m.protocol == "UDP/TLS/RTP/SAVPF" &&
            receivesFromUs(m.direction)) {
            p.codec = pickH264(m, ourProfile);
            p.send = p.codec != nullptr;
            n.accepted = haveVideo = p.send;
        } else if (usable && m.kind == "audio" && !haveAudio && m.protocol == "UDP/TLS/RTP/SAVPF") {
            p.codec = pickOpus(m);
            p.send = p.codec && o.audio && receivesFromUs(m.direction);
            p.recv = p.codec && o.receiveAudio && sendsToUs(m.direction);
            n.accepted = haveAudio = p.codec != nullptr && (p.send || p.recv);
        } else if (usable && m.kind == "application" && !haveApp && m.protocol == "UDP/DTLS/SCTP" &&
                   m.formats.size() == 1 && m.formats[0] == "webrtc-datachannel") {
            n.accepted = haveApp = true;
            n.remoteSctpPort = m.sctpPort.value_or(5000);
            n.remoteMaxMessageSize = m.maxMessageSize.value_or(65536);
        }
        if (n.accepted) {
            if (!transport) transport = &m;
            n.direction = directionOf(p.send, p.recv);
            if (p.codec) n.payloadType = p.codec->payloadType;
            if (p.recv) n.remoteSsrcs = m.ssrcList();
        }
        ans.media.push_back(std::move(n));
    }

    if (o.video && !haveVideo) {
        return Error(
            "build answer: offer has no video section receiving H.264 with packetization-mode=1 and "
            "profile-level-id " + ourProfile.substr(0, 4) + "xx");
    }
    if (!transport) return Error("build answer: offer has no section we can accept");
    if (!validIceText(transport->iceUfrag, 4) || !validIceText(transport->icePwd, 22)) {
        return Error("build answer: offer has no valid ICE credentials");
    }
    if (!transport->fingerprint) return Error("build answer: offer has no certificate fingerprint");
    // We are always the DTLS server: an offerer that insists on being the server cannot talk to us.
    if (transport->setup == "passive") return Error("build answer: offer asks to be the DTLS server");
    if (!transport->setup.empty() && transport->setup != "actpass" && transport->setup != "active") {
        return Error("build answer: offer has an invalid a=setup");
    }
    ans.remoteUfrag = transport->iceUfrag;
    ans.remotePwd = transport->icePwd;
    ans.remoteFingerprint = *transport->fingerprint;
    ans.remoteSetup = transport->setup.empty() ? "actpass" : transport->setup;

    std::string addr = fmt::format("{}.{}.{}.{}", o.address[0], o.address[1], o.address[2], o.address[3]);
    for (const auto& n : ans.media) {
        if (n.accepted && !offer.bundle.empty()) ans.bundle.push_back(n.mid);
    }
    // Keep the offer's group order for the accepted mids.
    std::vector<std::string> group;
    for (const auto& mid : offer.bundle) {
        if (std::find(ans.bundle.begin(), ans.bundle.end(), mid) != ans.bundle.end()) group.push_back(mid);
    }
    ans.bundle = group;

    Writer w;
    w.line("v=0");
    w.line("o=- {} 2 IN IP4 {}", o.sessionId, addr);
    w.line("s=-");
    w.line("t=0 0");
    if (!ans.bundle.empty()) {
        std::string g = "a=group:BUNDLE";
        for (const auto& mid : ans.bundle) g += " " + mid;
        w.line("{}", g);
    }
    std::string streams;
    for (const auto* t : {o.video ? &*o.video : nullptr, o.audio ? &*o.audio : nullptr}) {
        if (t && streams.find(t->streamId) == std::string::npos) streams += " " + t->streamId;
    }
    w.line("a=msid-semantic: WMS{}", streams);
    w.line("a=ice-lite");

    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const auto& m = offer.media[i];
        auto& n = ans.media[i];
        const Plan& p = plans[i];
        if (!n.accepted) {
            w.line("m={} 0 {} {}", m.kind, m.protocol, m.formats.empty() ? "0" : m.formats[0]);
            w.line("c=IN IP4 0.0.0.0");
            if (!m.mid.empty()) w.line("a=mid:{}", m.mid);
            w.line("a=inactive");
            continue;
        }
        bool rtp = m.kind != "application";
        if (rtp) {
            w.line("m={} {} {} {}", m.kind, o.port, m.protocol, p.codec->payloadType);
        } else {
            w.line("m=application {} UDP/DTLS/SCTP webrtc-datachannel", o.port);
        }
        w.line("c=IN IP4 {}", addr);
        w.line("a=mid:{}", m.mid);
        w.line("a=ice-ufrag:{}", o.iceUfrag);
        w.line("a=ice-pwd:{}", o.icePwd);
        w.line("a=fingerprint:{}", o.fingerprint.toString());
        w.line("a=setup:passive");
        if (rtp) {
            const LocalTrack* track = m.kind == "video" ? &*o.video : (p.send ? &*o.audio : nullptr);
            w.line("a=rtcp-mux");
            if (m.rtcpRsize) w.line("a=rtcp-rsize");
            if (o.receiverRtt && m.kind == "video") {
                for (const auto& a : m.attributes) {
                    if (a.name == "rtcp-xr" && a.value.find("rcvr-rtt=") != std::string::npos) {
                        w.line("a=rtcp-xr:rcvr-rtt=all");
                        n.receiverRtt = true;
                        break;
                    }
                }
            }
            w.line("a={}", toString(n.direction));
            if (track) w.line("a=msid:{} {}", track->streamId, track->trackId);
            const Codec& c = *p.codec;
            int pt = c.payloadType;
            if (m.kind == "video") {
                w.line("a=rtpmap:{} H264/90000", pt);
            } else {
                w.line("a=rtpmap:{} opus/48000/2", pt);
            }
            bool twccExt = m.extmap(kTransportCCUri) != nullptr;
            if (m.kind == "video") {
                n.nack = c.hasFeedback("nack");
                n.pli = c.hasFeedback("nack pli");
                n.fir = c.hasFeedback("ccm fir");
                if (n.nack) w.line("a=rtcp-fb:{} nack", pt);
                if (n.pli) w.line("a=rtcp-fb:{} nack pli", pt);
                if (n.fir) w.line("a=rtcp-fb:{} ccm fir", pt);
            } else if (p.recv && o.audioNack) {
                n.nack = true;
                w.line("a=rtcp-fb:{} nack", pt);
            }
            n.transportCC = twccExt && c.hasFeedback("transport-cc");
            if (n.transportCC) w.line("a=rtcp-fb:{} transport-cc", pt);
            if (m.kind == "video") {
                w.line("a=fmtp:{} {}", pt, o.video->fmtp);
            } else if (p.send && !o.audio->fmtp.empty()) {
                w.line("a=fmtp:{} {}", pt, o.audio->fmtp);
            } else if (!c.fmtp.empty()) {
                w.line("a=fmtp:{} {}", pt, c.fmtp);
            }
            n.midExt = answerExtension(w, m, kMidUri);
            if (m.kind == "video") n.playoutDelayExt = answerExtension(w, m, kPlayoutDelayUri);
            if (n.transportCC) n.transportCCExt = answerExtension(w, m, kTransportCCUri);
            if (track) {
                w.line("a=ssrc:{} cname:{}", track->ssrc, track->cname);
                w.line("a=ssrc:{} msid:{} {}", track->ssrc, track->streamId, track->trackId);
            }
        } else {
            w.line("a=sctp-port:{}", o.sctpPort);
            w.line("a=max-message-size:{}", o.maxMessageSize);
        }
        // RFC 8445 5.1.2.1 priority of a host candidate, component 1: (126 << 24) | (65535 << 8) | 255.
        w.line("a=candidate:1 1 udp 2130706431 {} {} typ host", addr, o.port);
        w.line("a=end-of-candidates");
    }
    ans.sdp = std::move(w.out);
    return ans;
}

}  // namespace corvantis::rtc::sdp
