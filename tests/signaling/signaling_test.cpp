#include "signaling/signaling.hpp"

#include <gtest/gtest.h>

namespace corvantis::signaling {
namespace {

constexpr std::string_view kJSON = "application/json";

// ---------------------------------------------------------------- content type

struct TypeCase {
    std::optional<std::string_view> header;
    bool json;
};

TEST(ReadJSON, ContentTypeDecidesFirst) {
    const std::string body = R"({"session":"S1"})";
    for (const auto& c : std::initializer_list<TypeCase>{
             {std::nullopt, false},
             {"", false},
             {"text/plain", false},
             {"text/plain; charset=utf-8", false},
             {"application/jsonx", false},
             {"application/problem+json", false},
             {"application", false},
             {"application/json/x", false},
             {"application/json; charset", false},             // a parameter without value
             {"application/json; charset=utf-8; charset=x", false},  // a parameter twice
             {"application/json; charset=\"utf-8", false},      // an open quote
             {"application/json", true},
             {"Application/JSON", true},
             {" application/json ", true},
             {"application/json;", true},
             {"application/json; charset=utf-8", true},
             {"application/json;charset=UTF-8", true},
             {"application/json; charset=\"utf-8\"", true},
             {"application/json; charset=utf-8; foo=bar", true}}) {
        Disconnect d;
        auto s = ReadJSON(c.header, body, d);
        std::string shown = c.header ? std::string(*c.header) : "(missing)";
        if (c.json) {
            EXPECT_TRUE(s.ok()) << shown;
            EXPECT_EQ(d.session, "S1") << shown;
        } else {
            ASSERT_FALSE(s.ok()) << shown;
            EXPECT_EQ(s.error().text(), kNotJSONText) << shown;
            EXPECT_TRUE(s.error().is(errNotJSON()));
            EXPECT_EQ(d.session, "") << shown;
        }
    }
}

TEST(ReadJSON, ContentTypeIsCheckedEvenForAnOversizedBody) {
    Disconnect d;
    auto s = ReadJSON("text/plain", std::string(kMaxJSONBody + 1, ' '), d);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(errNotJSON()));
}

// ---------------------------------------------------------------- bodies

struct BodyCase {
    const char* name;
    std::string body;
    bool ok;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class OfferBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(OfferBodies, AcceptedOrRefusedWithTheOneText) {
    const auto& c = GetParam();
    Offer before{"keep", {SdpType::Rollback, "old"}};
    Offer o = before;
    auto s = ReadJSON(kJSON, c.body, o);
    if (c.ok) {
        ASSERT_TRUE(s.ok()) << s.error().text();
        EXPECT_EQ(o.preset, "balanced");
        EXPECT_EQ(o.offer.type, SdpType::Offer);
        EXPECT_EQ(o.offer.sdp, "v=0\r\n");
    } else {
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().text(), kInvalidBodyText);
        EXPECT_TRUE(s.error().is(errInvalidBody()));
        EXPECT_EQ(o, before);  // nothing of a refused body lands in the record
    }
}

const std::string kOffer = R"({"preset":"balanced","offer":{"type":"offer","sdp":"v=0\r\n"}})";

INSTANTIATE_TEST_SUITE_P(
    Bodies, OfferBodies,
    ::testing::Values(
        BodyCase{"plain", kOffer, true},
        BodyCase{"spaces_and_line_feed_after", kOffer + "   \n", true},
        BodyCase{"white_space_around", "\r\n\t " + kOffer + " \t\r\n", true},
        BodyCase{"members_in_other_order", R"({"offer":{"sdp":"v=0\r\n","type":"offer"},"preset":"balanced"})", true},
        BodyCase{"extra_member", R"({"preset":"balanced","offer":{"type":"offer","sdp":"v=0\r\n"},"foo":1})", false},
        BodyCase{"extra_nested_member",
                 R"({"preset":"balanced","offer":{"type":"offer","sdp":"v=0\r\n","foo":1}})", false},
        BodyCase{"member_in_other_case", R"({"Preset":"balanced","offer":{"type":"offer","sdp":"v=0\r\n"}})", false},
        BodyCase{"two_objects", kOffer + kOffer, false},
        BodyCase{"two_objects_with_space", kOffer + "\n" + kOffer, false},
        BodyCase{"stray_character_after", kOffer + " x", false},
        BodyCase{"preset_wrong_type", R"({"preset":5,"offer":{"type":"offer","sdp":"v=0\r\n"}})", false},
        BodyCase{"offer_wrong_type", R"({"preset":"balanced","offer":"v=0"})", false},
        BodyCase{"sdp_wrong_type", R"({"preset":"balanced","offer":{"type":"offer","sdp":[]}})", false},
        BodyCase{"unknown_sdp_type", R"({"preset":"balanced","offer":{"type":"bogus","sdp":"v=0\r\n"}})", false},
        BodyCase{"sdp_type_in_capitals", R"({"preset":"balanced","offer":{"type":"Offer","sdp":"v=0\r\n"}})",
                 false},
        BodyCase{"array", "[" + kOffer + "]", false},
        BodyCase{"string", R"("offer")", false},
        BodyCase{"empty", "", false},
        BodyCase{"only_space", "  \n", false},
        BodyCase{"truncated", kOffer.substr(0, kOffer.size() - 1), false},
        BodyCase{"comment", "/* hi */" + kOffer, false},
        BodyCase{"invalid_utf8", "{\"preset\":\"\xff\",\"offer\":{\"type\":\"offer\",\"sdp\":\"v=0\"}}", false},
        BodyCase{"deeply_nested", R"({"preset":)" + std::string(20000, '[') + std::string(20000, ']') + "}",
                 false}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(ReadJSON, NullLeavesTheRecordAsItWas) {
    Disconnect d{"S1"};
    ASSERT_TRUE(ReadJSON(kJSON, "null", d).ok());
    EXPECT_EQ(d.session, "S1");
    ASSERT_TRUE(ReadJSON(kJSON, R"({"session":null})", d).ok());
    EXPECT_EQ(d.session, "S1");
    ASSERT_TRUE(ReadJSON(kJSON, "{}", d).ok());
    EXPECT_EQ(d.session, "S1");
}

// A body of exactly `size` bytes: {"session":"aaa..."} padded with its session text.
std::string bodyOfSize(std::size_t size) {
    const std::string open = R"({"session":")", close = R"("})";
    return open + std::string(size - open.size() - close.size(), 'a') + close;
}

TEST(ReadJSON, BodyLimitIsExactly128KiB) {
    Disconnect d;
    std::string atLimit = bodyOfSize(kMaxJSONBody);
    ASSERT_EQ(atLimit.size(), 131072u);
    ASSERT_TRUE(ReadJSON(kJSON, atLimit, d).ok());
    EXPECT_EQ(d.session.size(), 131072u - 14);

    Disconnect e;
    auto over = ReadJSON(kJSON, bodyOfSize(kMaxJSONBody + 1), e);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().text(), kInvalidBodyText);
    EXPECT_TRUE(over.error().is(errBodyTooLarge()));
    EXPECT_EQ(e.session, "");

    // White space counts too: a small object padded past the limit is refused.
    std::string padded = R"({"session":"x"})" + std::string(kMaxJSONBody, ' ');
    EXPECT_TRUE(ReadJSON(kJSON, padded.substr(0, kMaxJSONBody), e).ok());
    EXPECT_FALSE(ReadJSON(kJSON, padded.substr(0, kMaxJSONBody + 1), e).ok());
}

TEST(ReadJSON, TheThreeRecords) {
    Answer a;
    ASSERT_TRUE(ReadJSON(kJSON, R"({"session":"S","answer":{"type":"answer","sdp":"v=0"}})", a).ok());
    EXPECT_EQ(a, (Answer{"S", {SdpType::Answer, "v=0"}}));
    for (const char* type : {"offer", "answer", "pranswer", "rollback"}) {
        Answer b;
        std::string body = std::string(R"({"session":"S","answer":{"type":")") + type + R"(","sdp":""}})";
        ASSERT_TRUE(ReadJSON(kJSON, body, b).ok()) << type;
        EXPECT_EQ(sdpTypeName(b.answer.type), type);
    }
    Disconnect d;
    EXPECT_FALSE(ReadJSON(kJSON, R"({"session":"S","answer":null})", d).ok());  // not a Disconnect member
}

// ---------------------------------------------------------------- answers

TEST(JSONAnswer, HeadersAndOneDocumentWithLineFeed) {
    Response r = JSON(200, Answer{"S1", {SdpType::Answer, "v=0\r\n"}});
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json; charset=utf-8"}));
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
    EXPECT_EQ(r.body, "{\"session\":\"S1\",\"answer\":{\"type\":\"answer\",\"sdp\":\"v=0\\r\\n\"}}\n");
}

TEST(JSONAnswer, EmptyMembersAreWritten) {
    EXPECT_EQ(JSON(200, Disconnect{}).body, "{\"session\":\"\"}\n");
    EXPECT_EQ(JSON(200, Offer{}).body, "{\"preset\":\"\",\"offer\":{\"type\":\"unknown\",\"sdp\":\"\"}}\n");
}

TEST(JSONAnswer, ErrorBodyCarriesTheTextUnchanged) {
    Response r = Error(400, kInvalidBodyText);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"请求内容无效\"}\n");
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[1].second, "no-store");

    Response quoted = Error(502, "a \"b\"\n");
    EXPECT_EQ(quoted.body, "{\"error\":\"a \\\"b\\\"\\n\"}\n");
    Response broken = Error(500, "bad \xff byte");  // never fails on text from outside
    EXPECT_EQ(broken.body, "{\"error\":\"bad \xEF\xBF\xBD byte\"}\n");
}

TEST(JSONAnswer, WhatIsWrittenReadsBack) {
    Offer o{"high", {SdpType::Offer, "v=0\r\na=group:BUNDLE 0\r\n"}};
    Response r = JSON(200, o);
    Offer back;
    ASSERT_TRUE(ReadJSON(r.headers[0].second, r.body, back).ok());
    EXPECT_EQ(back, o);
}

}  // namespace
}  // namespace corvantis::signaling
