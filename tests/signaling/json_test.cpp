#include "signaling/json.hpp"

#include <gtest/gtest.h>

#include "signaling/signaling.hpp"

namespace corvantis::signaling {
namespace {

// A record of the kinds later request bodies use.
struct Inner {
    std::string name;
    friend bool operator==(const Inner&, const Inner&) = default;
};
constexpr auto jsonFields(const Inner*) { return std::tuple{field("name", &Inner::name)}; }

struct Sample {
    std::uint8_t level = 0;
    std::int32_t offset = 0;
    std::uint64_t size = 0;
    bool on = false;
    double ratio = 0;
    std::optional<std::string> note;
    std::vector<int> list;
    std::map<std::string, bool> flags;
    Inner inner;
    Json extra;
    friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto jsonFields(const Sample*) {
    return std::tuple{field("level", &Sample::level), field("offset", &Sample::offset),
                      field("size", &Sample::size),   field("on", &Sample::on),
                      field("ratio", &Sample::ratio), field("note", &Sample::note),
                      field("list", &Sample::list),   field("flags", &Sample::flags),
                      field("inner", &Sample::inner), field("extra", &Sample::extra)};
}

// A record with a rule of its own.
struct Range {
    int from = 0;
    int to = 0;
};
constexpr auto jsonFields(const Range*) { return std::tuple{field("from", &Range::from), field("to", &Range::to)}; }
Status jsonValidate(const Range& r) {
    if (r.from > r.to) return corvantis::Error("range: from after to");
    return {};
}

Status decodeText(std::string_view text, Sample& out) {
    auto j = parseJSON(text);
    if (!j) return j.error();
    return fromJSON(*j, out);
}

TEST(JsonRecord, EncodesEveryMemberInOrder) {
    Sample s;
    s.level = 3;
    s.note = std::nullopt;
    s.list = {1, 2};
    s.flags = {{"b", true}, {"a", false}};
    s.inner.name = "x";
    EXPECT_EQ(dumpJSON(toJSON(s)),
              R"({"level":3,"offset":0,"size":0,"on":false,"ratio":0.0,"note":null,"list":[1,2],)"
              R"("flags":{"a":false,"b":true},"inner":{"name":"x"},"extra":null})");
}

TEST(JsonRecord, DecodesWhatItEncodes) {
    Sample s;
    s.level = 255;
    s.offset = -7;
    s.size = std::numeric_limits<std::uint64_t>::max();
    s.on = true;
    s.ratio = 0.25;
    s.note = "hi";
    s.list = {3, 4, 5};
    s.flags = {{"k", true}};
    s.inner.name = "名";
    s.extra = Json::parse(R"({"any":[1,"two",null]})");
    Sample back;
    ASSERT_TRUE(decodeText(dumpJSON(toJSON(s)), back).ok());
    EXPECT_EQ(back, s);
}

struct NumberCase {
    const char* body;
    bool ok;
};

TEST(JsonRecord, WholeNumbersMustFitTheMember) {
    for (const auto& c : std::initializer_list<NumberCase>{
             {R"({"level":255})", true},
             {R"({"level":256})", false},
             {R"({"level":-1})", false},
             {R"({"level":1.5})", false},
             {R"({"level":1.0})", false},
             {R"({"level":1e2})", false},
             {R"({"level":"1"})", false},
             {R"({"level":true})", false},
             {R"({"offset":-2147483648})", true},
             {R"({"offset":-2147483649})", false},
             {R"({"offset":2147483648})", false},
             {R"({"size":18446744073709551615})", true},
             {R"({"size":-1})", false},
             {R"({"ratio":1})", true},
             {R"({"ratio":1e-3})", true},
             {R"({"ratio":"0.5"})", false}}) {
        Sample s;
        EXPECT_EQ(decodeText(c.body, s).ok(), c.ok) << c.body;
    }
}

TEST(JsonRecord, WrongKindsAndUnknownMembersAreRefused) {
    for (const char* body : {R"({"on":1})", R"({"note":5})", R"({"list":{}})", R"({"list":["a"]})",
                             R"({"flags":[]})", R"({"flags":{"a":"yes"}})", R"({"inner":[]})",
                             R"({"inner":{"name":"x","age":1}})", R"({"unknown":null})", R"([])", R"(1)"}) {
        Sample s;
        s.level = 9;
        auto status = decodeText(body, s);
        EXPECT_FALSE(status.ok()) << body;
        EXPECT_EQ(s.level, 9) << body;  // untouched
    }
    Sample s;
    auto status = decodeText(R"({"inner":{"name":"x","age":1}})", s);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().text().find("inner.age"), std::string::npos) << status.error().text();
}

TEST(JsonRecord, NullKeepsScalarsAndEmptiesContainers) {
    Sample s;
    s.level = 4;
    s.note = "keep?";
    s.list = {1};
    ASSERT_TRUE(decodeText(R"({"level":null,"note":null,"list":null,"inner":null,"extra":null})", s).ok());
    EXPECT_EQ(s.level, 4);
    EXPECT_FALSE(s.note.has_value());
    EXPECT_TRUE(s.list.empty());
}

TEST(JsonRecord, ValidationHookRunsAfterDecoding) {
    Range r;
    EXPECT_TRUE(fromJSON(Json::parse(R"({"from":1,"to":2})"), r).ok());
    auto bad = fromJSON(Json::parse(R"({"from":3,"to":2})"), r);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "range: from after to");
    EXPECT_EQ(r.from, 1);
    EXPECT_EQ(r.to, 2);
    // Through ReadJSON the detail stays inside: the user text is the one of the exchange rules.
    auto viaRead = ReadJSON("application/json", R"({"from":3,"to":2})", r);
    ASSERT_FALSE(viaRead.ok());
    EXPECT_EQ(viaRead.error().text(), kInvalidBodyText);
}

TEST(ParseJSON, ExactlyOneValue) {
    EXPECT_TRUE(parseJSON(" {\"a\":1} \n").ok());
    EXPECT_TRUE(parseJSON("1").ok());
    EXPECT_FALSE(parseJSON("{} {}").ok());
    EXPECT_FALSE(parseJSON("1 2").ok());
    EXPECT_FALSE(parseJSON("{}x").ok());
    EXPECT_FALSE(parseJSON("").ok());
    EXPECT_TRUE(parseJSON(std::string(10000, '[') + std::string(10000, ']')).ok());
    EXPECT_FALSE(parseJSON(std::string(10001, '[') + std::string(10001, ']')).ok());
    // Brackets inside strings do not count as nesting.
    EXPECT_TRUE(parseJSON("\"" + std::string(20000, '[') + "\"").ok());
}

TEST(MediaType, LowerCasedWithoutParameters) {
    EXPECT_EQ(parseMediaType("Application/JSON; Charset=UTF-8"), "application/json");
    EXPECT_EQ(parseMediaType("text/html;q=\"a;b\""), "text/html");
    EXPECT_FALSE(parseMediaType("application/json; =x").has_value());
    EXPECT_FALSE(parseMediaType("application/json x").has_value());
    EXPECT_FALSE(parseMediaType("/json").has_value());
}

}  // namespace
}  // namespace corvantis::signaling
