// Session descriptions: parsing a browser's offer and building the host's complete answer (ICE-lite,
// DTLS server, one BUNDLE transport, the H.264 track, an optional Opus track, the receive side of the
// viewer's microphone, the SCTP application section). Pure text work: no sockets, no certificates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/net.hpp"

namespace corvantis::rtc::sdp {

// Header extension URIs the host writes.
inline constexpr std::string_view kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr std::string_view kTransportCCUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The JSON body carrying an offer is at most 131072 bytes, so a longer description is not ours.
inline constexpr std::size_t kMaxDescription = 131072;

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
[[nodiscard]] std::string_view toString(Direction d);
// The direction as seen from the other end (sendonly <-> recvonly).
[[nodiscard]] Direction reverse(Direction d);

struct Attribute {
    std::string name;
    std::string value;  // empty for a flag attribute such as "a=rtcp-mux"
};

struct Codec {
    int payloadType = 0;
    std::string name;  // as the offer spells it ("H264", "opus")
    std::uint32_t clockRate = 0;
    int channels = 0;                   // 0 when the rtpmap names none
    std::string fmtp;                   // the text after "a=fmtp:<pt> "
    std::vector<std::string> feedback;  // rtcp-fb values after the payload type: "nack", "nack pli"
    // A "key=value" parameter of fmtp (keys compared ignoring case).
    [[nodiscard]] std::optional<std::string> fmtpParam(std::string_view key) const;
    [[nodiscard]] bool hasFeedback(std::string_view fb) const;
};

struct ExtMap {
    int id = 0;                            // 1-255 (1-14 fit the one-byte header form)
    std::optional<Direction> direction;    // "a=extmap:4/recvonly ..."
    std::string uri;
    std::string attributes;                // anything after the URI
};

struct Fingerprint {
    std::string algorithm;  // lower case: "sha-256"
    Bytes digest;
    // "sha-256 AB:CD:..." as an a=fingerprint value (hex in upper case).
    [[nodiscard]] std::string toString() const;
};

struct Candidate {
    std::string foundation;
    int component = 0;
    std::string transport;  // "udp" (lower-cased)
    std::uint32_t priority = 0;
    std::string address;    // an IP address or an mDNS name
    std::uint16_t port = 0;
    std::string type;       // "host", "srflx", "prflx", "relay"
    std::vector<std::pair<std::string, std::string>> extensions;  // raddr, rport, generation, ...
};

struct SsrcAttribute {
    std::uint32_t ssrc = 0;
    std::string name;   // "cname", "msid"
    std::string value;
};

struct MediaSection {
    std::string kind;   // "video", "audio", "application", ...
    std::uint16_t port = 0;
    std::string protocol;
    std::vector<std::string> formats;
    std::string mid;
    Direction direction = Direction::SendRecv;
    std::vector<Codec> codecs;  // payload types of the m-line that have an rtpmap, in m-line order
    std::vector<ExtMap> extmaps;
    // Transport attributes; a section without its own takes the session's.
    std::string iceUfrag;
    std::string icePwd;
    std::optional<Fingerprint> fingerprint;
    std::string setup;
    bool rtcpMux = false;
    bool rtcpRsize = false;
    std::optional<std::uint16_t> sctpPort;
    std::optional<std::uint32_t> maxMessageSize;
    std::vector<SsrcAttribute> ssrcs;
    std::string msid;
    std::vector<Candidate> candidates;
    bool endOfCandidates = false;
    std::vector<Attribute> attributes;  // every a= line of the section, in order

    [[nodiscard]] const Codec* codec(int payloadType) const;
    [[nodiscard]] const ExtMap* extmap(std::string_view uri) const;
    [[nodiscard]] bool hasAttribute(std::string_view name) const;
    // Distinct SSRCs of the a=ssrc lines, in order of appearance.
    [[nodiscard]] std::vector<std::uint32_t> ssrcList() const;
};

struct SessionDescription {
    std::string origin;                 // the o= value
    std::vector<std::string> bundle;    // mids of the first a=group:BUNDLE
    bool iceLite = false;
    std::vector<Attribute> attributes;  // session-level a= lines, in order
    std::vector<MediaSection> media;
};

// Parses a description with CRLF or LF line ends. Lines this stack interprets (m=, rtpmap, fmtp,
// rtcp-fb, extmap, fingerprint, candidate, ssrc, sctp-port, max-message-size) must be well formed;
// other lines are kept as attributes or skipped.
[[nodiscard]] Result<SessionDescription> parse(std::string_view text);

// H.264 profile-level-id match: profile_idc and profile-iop (the first two bytes) must be equal; the
// level (third byte) may differ, as the answer states our own level.
[[nodiscard]] bool h264ProfileMatches(std::string_view offered, std::string_view ours);

// True when some audio section has a port other than 0, no "sendonly" and no "inactive" attribute,
// and an rtpmap whose value is exactly two blank-separated fields, the second "opus/48000/2"
// (ignoring case): the viewer can receive the host's system sound.
[[nodiscard]] bool offersOpus(const SessionDescription& offer);

// The identifier 1-14 of the extension with this URI in the first video section that has one, or 0.
// Unparsable descriptions give 0.
[[nodiscard]] int videoExtMapID(std::string_view description, std::string_view uri);

// A track the host sends.
struct LocalTrack {
    std::uint32_t ssrc = 0;
    std::string cname;
    std::string streamId;  // "corvantis"
    std::string trackId;   // "desktop", "system-audio"
    std::string fmtp;      // format parameters written in the answer
};

struct AnswerOptions {
    std::uint64_t sessionId = 0;  // the o= line's session id
    std::string iceUfrag;
    std::string icePwd;
    Fingerprint fingerprint;  // of the host's DTLS certificate
    net::Ipv4 address{};  // the one host candidate: listen address and UDP port
    std::uint16_t port = 0;
    // The H.264 track: answered on the first video section that receives H.264 with
    // packetization-mode=1 and our profile (profile-level-id in fmtp); the answer fails without one.
    std::optional<LocalTrack> video;
    // The Opus track (system sound), when the session sends it.
    std::optional<LocalTrack> audio;
    // Accept the viewer's microphone (Opus) on the audio section.
    bool receiveAudio = true;
    // Ask the microphone's sender to resend lost packets: a=rtcp-fb:<opus> nack on an audio section
    // we receive on, although a browser's offer names no NACK for audio. The browser's sender takes
    // its codec's feedback from the answer, and its receiver of our Opus then asks too.
    bool audioNack = true;
    // Answer the video section's a=rtcp-xr:rcvr-rtt when offered (RFC 3611 RRTR/DLRR): a browser
    // that only receives then learns the round-trip time from our DLRR and paces its NACK retries
    // by it instead of a 100 ms default. The caller must answer RRTR with DLRR.
    bool receiverRtt = false;
    std::uint16_t sctpPort = 5000;
    std::uint32_t maxMessageSize = 65536;
};

// What one m-section of the answer settled.
struct NegotiatedMedia {
    std::size_t index = 0;  // position in the offer
    std::string kind;
    std::string mid;
    bool accepted = false;  // false: answered with port 0
    Direction direction = Direction::Inactive;  // as the answer states it (the host's view)
    int payloadType = -1;   // the offer's number for H.264 or Opus
    // Header extension identifiers the host writes on its packets; 0 when not negotiated.
    int midExt = 0;
    int playoutDelayExt = 0;
    int transportCCExt = 0;
    // RTCP feedback both sides agreed on for the payload type (an audio section's nack is our own
    // request, see AnswerOptions::audioNack).
    bool nack = false;
    bool pli = false;
    bool fir = false;
    bool transportCC = false;
    bool receiverRtt = false;  // a=rtcp-xr:rcvr-rtt=all was answered
    std::vector<std::uint32_t> remoteSsrcs;  // the offerer's sending SSRCs
    std::uint16_t remoteSctpPort = 0;
    std::uint32_t remoteMaxMessageSize = 0;  // 65536 when the offer names none (RFC 8841)

    [[nodiscard]] bool sends() const { return direction == Direction::SendRecv || direction == Direction::SendOnly; }
    [[nodiscard]] bool receives() const {
        return direction == Direction::SendRecv || direction == Direction::RecvOnly;
    }
};

struct Answer {
    std::string sdp;
    std::vector<NegotiatedMedia> media;  // one per offered m-section, in order
    std::vector<std::string> bundle;     // accepted mids in the answer's BUNDLE group
    std::string remoteUfrag;
    std::string remotePwd;
    Fingerprint remoteFingerprint;
    std::string remoteSetup;

    // The accepted section of that kind, if any.
    [[nodiscard]] const NegotiatedMedia* video() const { return find("video"); }
    [[nodiscard]] const NegotiatedMedia* audio() const { return find("audio"); }
    [[nodiscard]] const NegotiatedMedia* application() const { return find("application"); }

private:
    [[nodiscard]] const NegotiatedMedia* find(std::string_view kind) const;
};

// Builds the complete answer (all candidates included: there is no trickle) to a parsed offer.
[[nodiscard]] Result<Answer> buildAnswer(const SessionDescription& offer, const AnswerOptions& options);

}  // namespace corvantis::rtc::sdp
