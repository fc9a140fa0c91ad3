#include "transfer/transfer.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/files.hpp"

namespace corvantis::transfer {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> folderNames(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A body that hands out `data` in pieces of at most `piece` bytes, and then `tail` (end or error).
BodyReader bodyOf(std::string data, std::size_t piece = 7, bool failAtEnd = false) {
    auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
    return [state, piece, failAtEnd](std::span<char> out) -> Result<std::size_t> {
        auto& [d, pos] = *state;
        if (pos == d.size()) {
            if (failAtEnd) return Error("connection reset");
            return std::size_t{0};
        }
        const auto n = std::min({out.size(), piece, d.size() - pos});
        std::copy_n(d.data() + pos, n, out.data());
        pos += n;
        return n;
    };
}

TEST(TransferName, TheRuleAcceptsOrdinaryNamesAndRefusesTheOthers) {
    const std::string name240 = std::string(236, 'a') + ".txt";
    const std::string name241 = std::string(237, 'a') + ".txt";
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"report.pdf", true},
        {"报告 2024.docx", true},
        {"照片😀.jpg", true},
        {".env", true},
        {"a+b.txt", true},
        {"COM10.txt", true},
        {"CONSOLE.txt", true},
        {"con-notes.txt", true},
        {"COM0", true},
        {name240, true},
        {"", false},
        {name241, false},
        {"CON.txt", false},
        {"nul", false},
        {"Com1.log", false},
        {"LPT\u00B9", false},
        {"lpt9.txt", false},
        {" con .txt", false},  // leading white space already refuses it
        {"CONIN$", false},
        {"conout$.log", false},
        {"aux.tar.gz", false},
        {"../x", false},
        {"a/b", false},
        {"a\\b", false},
        {"what?.txt", false},
        {"a:b", false},
        {"a*b", false},
        {"a<b>", false},
        {"a|b", false},
        {"\"q\"", false},
        {"trailing ", false},
        {" leading", false},
        {"trailing.", false},
        {"..", false},
        {"tab\there", false},
        {std::string("nul\0byte", 8), false},
        {"del\x7f", false},
        {"c1\u0085", false},
        {"zero\u200Bwidth", false},
        {"soft\u00ADhyphen", false},
        {"bom\uFEFF", false},
        {"bad\xff", false},
        {"\xc0\xaf", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validName(c.name), c.valid) << quoteText(c.name);
}

TEST(TransferName, HeaderValuesDecodeAsAPathSegment) {
    struct Case {
        std::string header;
        std::string name;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"a+b.txt", "a+b.txt"},
        {"%E6%8A%A5%E5%91%8A.pdf", "报告.pdf"},
        {"a%20b.txt", "a b.txt"},
        {"..%2Fx", ""},
        {"a%2fb", ""},
        {"%2E%2E", ""},
        {"CON.txt", ""},
        {"bad%2", ""},
        {"bad%zz.txt", ""},
        {"", ""},
        {"%00.txt", ""},
    };
    for (const auto& c : cases) {
        auto got = ParseName(c.header);
        if (c.name.empty()) {
            ASSERT_FALSE(got) << c.header;
            EXPECT_EQ(got.error().text(), kInvalidNameText);
        } else {
            ASSERT_TRUE(got) << c.header;
            EXPECT_EQ(*got, c.name);
        }
    }
    // Encoding and decoding give back every valid name, "+" and non-ASCII included.
    for (std::string name : {"a+b c.txt", "报告😀.pdf", "100%.txt", "~x_y-z.tar.gz"}) {
        auto back = ParseName(EncodeName(name));
        ASSERT_TRUE(back) << name;
        EXPECT_EQ(*back, name);
    }
}

TEST(TransferName, FormValuesAndLengths) {
    EXPECT_EQ(PercentDecode("a+b%2Bc%20d", true), "a b+c d");
    EXPECT_EQ(PercentDecode("a+b", false), "a+b");
    EXPECT_EQ(PercentDecode("%e6%8a%a5", true), "报");
    EXPECT_EQ(PercentDecode("%4", true), std::nullopt);
    EXPECT_EQ(PercentDecode("%g0", false), std::nullopt);
    EXPECT_EQ(ParseLength("0"), 0u);
    EXPECT_EQ(ParseLength("536870912"), 536870912u);
    EXPECT_EQ(ParseLength("9999999999999999999"), 9999999999999999999u);
    for (std::optional<std::string_view> bad : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                std::optional<std::string_view>("12a"), std::optional<std::string_view>("-1"),
                                                std::optional<std::string_view>(" 1"),
                                                std::optional<std::string_view>("99999999999999999999")}) {
        EXPECT_EQ(ParseLength(bad), std::nullopt) << bad.value_or("<none>");
    }
}

TEST(TransferName, CandidatesNumberTheStemBeforeTheLastExtension) {
    EXPECT_EQ(candidateName("report.pdf", 1), "report.pdf");
    EXPECT_EQ(candidateName("report.pdf", 2), "report (2).pdf");
    EXPECT_EQ(candidateName("x.tar.gz", 2), "x.tar (2).gz");
    EXPECT_EQ(candidateName(".env", 2), ".env (2)");
    EXPECT_EQ(candidateName("README", 10000), "README (10000)");
}

class ReceiveTest : public ::testing::Test {
protected:
    test::TempDir dir{"transfer"};
    Ctx ctx = Context::background();

    fs::path sub() const { return dir.path() / "Downloads" / "Tavimor"; }
    Result<Received> receive(std::string_view name, const std::string& data) {
        return Receive(ctx, dir.path() / "Downloads", name, bodyOf(data), data.size());
    }
};

TEST_F(ReceiveTest, SameNamesArePublishedUnderFreeNamesAndNothingIsOverwritten) {
    struct Step {
        std::string name;
        std::string stored;
    };
    const std::vector<Step> steps = {
        {"a.txt", "a.txt"},   {"a.txt", "a (2).txt"},       {"a.txt", "a (3).txt"},
        {".env", ".env"},     {".env", ".env (2)"},         {"x.tar.gz", "x.tar.gz"},
        {"x.tar.gz", "x.tar (2).gz"},
    };
    int i = 0;
    for (const auto& s : steps) {
        const std::string data = "content " + std::to_string(i++);
        auto r = receive(s.name, data);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->name, s.stored);
        EXPECT_EQ(r->size, data.size());
        EXPECT_EQ(readAll(sub() / s.stored), data);
    }
    EXPECT_EQ(readAll(sub() / "a.txt"), "content 0");
    EXPECT_EQ(folderNames(sub()).size(), steps.size());  // no temporary file left
    // The folders are created owner-only.
    EXPECT_EQ(fs::status(sub()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir.path() / "Downloads").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ReceiveTest, AFailedTransferLeavesNothingBehind) {
    const std::string data(3 * 1024 * 1024 + 5, 'x');
    ASSERT_TRUE(receive("keep.bin", "old"));

    // The body ends early.
    auto shortBody = Receive(ctx, dir.path() / "Downloads", "keep.bin", bodyOf(data, 65536), data.size() + 1);
    ASSERT_FALSE(shortBody);
    EXPECT_TRUE(shortBody.error().is(errBodyShort()));

    // The body fails.
    auto broken = Receive(ctx, dir.path() / "Downloads", "b.bin", bodyOf(data, 65536, true), data.size() + 10);
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().is(errBodyShort()));

    // The context ends mid-way (the session ended).
    auto cut = Context::withCancel(ctx);
    std::atomic<std::size_t> served{0};
    auto inner = bodyOf(data, 65536);
    auto r = Receive(cut, dir.path() / "Downloads", "c.bin",
                     [&](std::span<char> out) -> Result<std::size_t> {
                         if ((served += out.size()) > data.size() / 2) cut->cancel();
                         return inner(out);
                     },
                     data.size());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errCanceled()));

    EXPECT_EQ(folderNames(sub()), std::vector<std::string>{"keep.bin"});
    EXPECT_EQ(readAll(sub() / "keep.bin"), "old");
}

TEST_F(ReceiveTest, BadNamesAndSizesAreRefusedBeforeAnythingIsCreated) {
    struct Case {
        std::string name;
        std::uint64_t size;
    };
    for (const auto& c : std::vector<Case>{{"../x", 3}, {"a/b", 3}, {"CON.txt", 3}, {"", 3}, {"ok.txt", 0},
                                           {"ok.txt", kMaxFileSize + 1}}) {
        auto r = Receive(ctx, dir.path() / "Downloads", c.name, bodyOf("abc"), c.size);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), kInvalidNameOrSizeText);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "Downloads"));
    auto cancelled = Context::withCancel(ctx);
    cancelled->cancel();
    auto r = Receive(cancelled, dir.path() / "Downloads", "ok.txt", bodyOf("abc"), 3);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errCanceled()));
}

TEST_F(ReceiveTest, ASubfolderThatIsALinkIsNotFollowed) {
    fs::create_directories(dir.path() / "Downloads");
    fs::create_directories(dir.path() / "outside");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "Downloads" / "Tavimor");
    auto r = receive("a.txt", "secret");
    ASSERT_FALSE(r);
    EXPECT_TRUE(folderNames(dir.path() / "outside").empty());
}

TEST_F(ReceiveTest, AFullFolderOfSameNamesIsRefused) {
    fs::create_directories(sub());
    for (int i = 1; i <= kMaxPublishAttempts; ++i) std::ofstream(sub() / candidateName("n.txt", i)).put('o');
    auto r = receive("n.txt", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kTooManySameNameText);
    EXPECT_EQ(folderNames(sub()).size(), static_cast<std::size_t>(kMaxPublishAttempts));
}

TEST(TransferDownloads, TheXdgDownloadFolderComesFirst) {
    test::TempDir home{"home"};
    ASSERT_EQ(::setenv("HOME", home.str().c_str(), 1), 0);
    ::unsetenv("XDG_DOWNLOAD_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(*Downloads(), home.path() / "Downloads");
    fs::create_directories(home.path() / ".config");
    ASSERT_TRUE(test::writeFile(home.path() / ".config" / "user-dirs.dirs",
                                "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"));
    EXPECT_EQ(*Downloads(), home.path() / "下载");
    ASSERT_EQ(::setenv("XDG_DOWNLOAD_DIR", "/srv/in", 1), 0);
    EXPECT_EQ(*Downloads(), fs::path("/srv/in"));
    ::unsetenv("XDG_DOWNLOAD_DIR");
}

}  // namespace
}  // namespace corvantis::transfer
