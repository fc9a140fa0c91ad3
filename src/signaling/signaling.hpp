// The rules of every JSON exchange over HTTP (reading a request body, writing an answer, the error
// body) and the records of the WebRTC signaling exchange. Pure functions of their inputs: the HTTP
// servers adapt them to their own request and response types.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "signaling/json.hpp"

namespace corvantis::signaling {

// Request bodies longer than this are refused (and the connection is closed after the answer).
inline constexpr std::size_t kMaxJSONBody = 131072;

inline constexpr std::string_view kNotJSONText = "请求须使用 JSON 格式";
inline constexpr std::string_view kInvalidBodyText = "请求内容无效";

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kNoStore = "no-store";

// The errors ReadJSON returns, as distinguished values: errNotJSON() carries kNotJSONText, the other
// two kInvalidBodyText. errBodyTooLarge() tells a server to close the connection after answering.
const corvantis::Error& errNotJSON();
const corvantis::Error& errInvalidBody();
const corvantis::Error& errBodyTooLarge();

// "type/subtype" in lower case, parameters checked for form and then ignored; nothing when the value
// is not a media type.
std::optional<std::string> parseMediaType(std::string_view value);

// The checks of a body before its members are read: the content type must be application/json,
// the body at most kMaxJSONBody bytes holding one JSON value and nothing after it but white space.
Result<Json> readJSONValue(std::optional<std::string_view> contentType, std::string_view body);

// Reads a request body into `dest` strictly: errNotJSON() for a missing or other content type,
// errBodyTooLarge() past the limit, errInvalidBody() for anything else wrong (malformed JSON, more than
// one value, a member `dest` lacks, a member of the wrong type). `dest` changes only on success.
template <class T>
Status ReadJSON(std::optional<std::string_view> contentType, std::string_view body, T& dest) {
    auto value = readJSONValue(contentType, body);
    if (!value) return value.error();
    if (!fromJSON(*value, dest)) return errInvalidBody();
    return {};
}

// A complete JSON answer: the status, "Content-Type" and "Cache-Control" as the exchange rules fix
// them, and one JSON document followed by a line feed.
struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

Response jsonResponse(int status, const Json& value);

template <class T>
Response JSON(int status, const T& value) {
    return jsonResponse(status, toJSON(value));
}

// The failure answer: {"error": message}.
struct ErrorBody {
    std::string error;
};
inline constexpr auto jsonFields(const ErrorBody*) { return std::tuple{field("error", &ErrorBody::error)}; }

Response Error(int status, std::string_view message);

// ---------------------------------------------------------------- signaling records

// The standard WebRTC session-description type. Unknown only as the value of a description that was
// never set; decoding any text but the four names fails.
enum class SdpType { Unknown, Offer, Answer, Pranswer, Rollback };

std::string_view sdpTypeName(SdpType type);  // "offer", ...; "unknown" for Unknown
std::optional<SdpType> parseSdpType(std::string_view name);
Status jsonDecode(const Json& j, SdpType& out);
Json jsonEncode(const SdpType& type);

struct SessionDescription {
    SdpType type = SdpType::Unknown;
    std::string sdp;
    friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};
inline constexpr auto jsonFields(const SessionDescription*) {
    return std::tuple{field("type", &SessionDescription::type), field("sdp", &SessionDescription::sdp)};
}

// The viewer's connection attempt: quality preset name and its offer.
struct Offer {
    std::string preset;
    SessionDescription offer;
    friend bool operator==(const Offer&, const Offer&) = default;
};
inline constexpr auto jsonFields(const Offer*) {
    return std::tuple{field("preset", &Offer::preset), field("offer", &Offer::offer)};
}

// The host's reply: the new session's identifier and its answer.
struct Answer {
    std::string session;
    SessionDescription answer;
    friend bool operator==(const Answer&, const Answer&) = default;
};
inline constexpr auto jsonFields(const Answer*) {
    return std::tuple{field("session", &Answer::session), field("answer", &Answer::answer)};
}

// The viewer's request to end a session.
struct Disconnect {
    std::string session;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
inline constexpr auto jsonFields(const Disconnect*) { return std::tuple{field("session", &Disconnect::session)}; }

}  // namespace corvantis::signaling
