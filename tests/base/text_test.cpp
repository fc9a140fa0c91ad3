#include <gtest/gtest.h>

#include "base/text.hpp"

using namespace corvantis;

namespace {
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
}  // namespace

TEST(Text, StrictUtf8) {
    EXPECT_TRUE(decodeUtf8("雾梭 Tavimor").has_value());
    const char* bad[] = {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE9\x9B", "\x80"};
    for (const char* b : bad) EXPECT_FALSE(decodeUtf8(b).has_value()) << b;
}

TEST(Text, ValidComputerNames) {
    struct Case { std::string name; bool valid; };
    const Case cases[] = {
        {"Office-PC", true},
        {"张三的电脑", true},
        {"", false},
        {"trailing ", false},
        {" leading", false},
        {"in side", true},
        {repeat("中", 42), true},                  // 126 bytes
        {repeat("中", 43), false},                 // 129 bytes
        {repeat("中", 65), false},
        {repeat("a", 64), true},
        {repeat("a", 65), false},                  // 65 code points
        {"zero\u200Bwidth", false},                // format character
        {"soft\u00ADhyphen", false},
        {"bell\x07", false},                       // control character
        {"c1\u0085x", false},
        {"bad\xFFutf8", false},
        {"ideographic\u3000", false},              // Unicode white space at the end
    };
    for (const auto& c : cases) EXPECT_EQ(validComputerName(c.name), c.valid) << c.name;
}

TEST(Text, ComputerNameFromHostName) {
    EXPECT_EQ(computerName("office-pc"), "office-pc");
    EXPECT_EQ(computerName("  spaced\u200B-name \n"), "spaced-name");
    // 70 Chinese characters: cut to 64, then to whole characters within 128 bytes (42 × 3 bytes).
    EXPECT_EQ(computerName(repeat("中", 70)), repeat("中", 42));
    EXPECT_EQ(computerName(repeat("a", 70)), repeat("a", 64));
    EXPECT_EQ(computerName("\x01\x02\x7f"), "Tavimor");
    EXPECT_EQ(computerName(""), "Tavimor");
    // 64 four-byte characters are 256 bytes: cut to 32 characters (128 bytes).
    auto name = computerName(repeat("\U0001F600", 70));
    EXPECT_EQ(name, repeat("\U0001F600", 32));
    // Cutting at 64 leaves a space at the end, which is trimmed.
    EXPECT_EQ(computerName(repeat("a", 63) + " b"), repeat("a", 63));
}
