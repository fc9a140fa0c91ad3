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

// One quoting for every log line and error text, whatever package writes it.
TEST(Text, QuoteTextShowsEveryByteUnambiguously) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"ffmpeg", R"("ffmpeg")"},
        {"KeyA", R"("KeyA")"},
        {"nvidia", R"("nvidia")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"a \"b\" \\c", R"("a \"b\" \\c")"},
        {"x\ny", R"("x\ny")"},
        {"\n\t\r", R"("\n\t\r")"},
        {"tab\there\nline\r", R"("tab\there\nline\r")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
        {"\x7f\x1b", R"("\x7f\x1b")"},
        {"键", R"("键")"},
        {"显卡 GeForce", R"("显卡 GeForce")"},
        {"\xff" "a", R"("\xffa")"},
        {"bad \xff\xfe utf8", R"("bad \xff\xfe utf8")"},
        {"\xe9\x94", R"("\xe9\x94")"},          // truncated three-byte sequence
        {"cut \xe6\x98", R"("cut \xe6\x98")"},
        {"\xc0\x80", R"("\xc0\x80")"},          // overlong NUL
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
        {"\xc2\x85", R"("\u0085")"},             // C1 control
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quoteText(in), want);
}
