#include <gtest/gtest.h>

#include <set>

#include "base/codec.hpp"

using namespace corvantis;

namespace {
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
}  // namespace

TEST(Hex, RoundTripAndCase) {
    Bytes data{0x00, 0xab, 0xff, 0x10};
    EXPECT_EQ(hexEncode(data), "00abff10");
    EXPECT_EQ(hexDecode("00ABff10"), data);
    EXPECT_FALSE(hexDecode("abc").has_value());
    EXPECT_FALSE(hexDecode("zz").has_value());
    EXPECT_EQ(hexDecode("")->size(), 0u);
}

TEST(Base64, Rfc4648Vectors) {
    struct Case { const char* plain; const char* padded; const char* raw; };
    const Case cases[] = {
        {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(base64Encode(b(c.plain), Base64::Standard, true), c.padded);
        EXPECT_EQ(base64Encode(b(c.plain), Base64::UrlSafe, false), c.raw);
        EXPECT_EQ(base64Decode(c.padded, Base64::Standard, true), b(c.plain));
        EXPECT_EQ(base64Decode(c.raw, Base64::UrlSafe, false), b(c.plain));
    }
}

TEST(Base64, StrictDecodingRefuses) {
    struct Case { const char* text; Base64 alphabet; bool pad; };
    const Case bad[] = {
        {"Zh", Base64::UrlSafe, false},      // leftover bits not zero ("Zg" is canonical)
        {"Zg==", Base64::UrlSafe, false},    // padding where none is allowed
        {"Zg", Base64::Standard, true},      // missing padding
        {"Zm9v=", Base64::Standard, true},   // stray padding
        {"+/8", Base64::UrlSafe, false},     // standard characters in the URL-safe alphabet
        {"-_8", Base64::Standard, false},    // URL-safe characters in the standard alphabet
        {"Z", Base64::UrlSafe, false},       // impossible length
        {"Zm 9v", Base64::Standard, false},  // white space
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(base64Decode(c.text, c.alphabet, c.pad).has_value());
    }
    EXPECT_EQ(base64Decode("-_8", Base64::UrlSafe, false), (Bytes{0xfb, 0xff}));
}

TEST(Base32, VectorsAndStrictness) {
    EXPECT_EQ(base32Encode(b("foobar")), "MZXW6YTBOI");
    EXPECT_EQ(base32Encode(b("f")), "MY");
    EXPECT_EQ(base32Decode("MZXW6YTBOI"), b("foobar"));
    EXPECT_FALSE(base32Decode("MZ").has_value());   // leftover bits not zero
    EXPECT_FALSE(base32Decode("mzxw").has_value());  // lower case is not the alphabet
    EXPECT_FALSE(base32Decode("M").has_value());
}

TEST(Token, ConstantTimeComparisonRules) {
    EXPECT_TRUE(tokenEqual("abc", "abc"));
    EXPECT_FALSE(tokenEqual("abc", "abd"));
    EXPECT_FALSE(tokenEqual("abc", "abcd"));
    EXPECT_FALSE(tokenEqual("", ""));  // an empty expected token never matches
    EXPECT_FALSE(tokenEqual("", "x"));
}

TEST(Random, IdentifiersHaveTheirShape) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto id = randomID();
        ASSERT_TRUE(id.ok());
        EXPECT_EQ(id->size(), 26u);
        EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
        seen.insert(*id);
        auto tok = randomToken();
        ASSERT_TRUE(tok.ok());
        EXPECT_EQ(tok->size(), 43u);
        auto raw = base64Decode(*tok, Base64::UrlSafe, false);
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(raw->size(), 32u);
    }
    EXPECT_EQ(seen.size(), 50u);
}
