#include "diag/logs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "support/files.hpp"

namespace corvantis::diag {
namespace {

using Lines = std::vector<std::string>;

TEST(LineRing, OverflowEvictsTheOldestLine) {
    LineRing ring;
    for (int i = 1; i <= 2501; ++i) ring.Write("line " + std::to_string(i) + "\n");
    auto snap = ring.snapshot();
    ASSERT_EQ(snap.size(), 2500u);
    EXPECT_EQ(snap.front(), "line 2");
    EXPECT_EQ(snap.back(), "line 2501");
}

TEST(LineRing, PartialLinesCarriageReturnsAndEmptyLines) {
    LineRing ring;
    EXPECT_EQ(ring.Write("first half"), 10u);
    EXPECT_EQ(ring.snapshot(), Lines{"first half"});  // the unfinished line shows last
    ring.Write(" and the rest\r\r\n\n\r\nnext");
    EXPECT_EQ(ring.snapshot(), (Lines{"first half and the rest", "next"}));
    ring.Write("\n");
    EXPECT_EQ(ring.snapshot(), (Lines{"first half and the rest", "next"}));
}

TEST(LineRing, OverLongLineIsCut) {
    LineRing ring;
    std::string line(10000, 'x');
    line[8191] = 'y';
    line[8192] = 'z';
    ring.Write(line.substr(0, 5000));
    ring.Write(line.substr(5000) + "\nafter\n");
    auto snap = ring.snapshot();
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap[0].size(), 8192u);
    EXPECT_EQ(snap[0].back(), 'y');
    EXPECT_EQ(snap[1], "after");
}

TEST(LineRing, TheProcessLoggerFeedsIt) {
    InstallLogRing();
    InstallLogRing();  // a second install adds no second copy
    log::info("[diag-test] ring marker {}", 42);
    auto snap = processRing().snapshot();
    ASSERT_FALSE(snap.empty());
    EXPECT_NE(snap.back().find("[diag-test] ring marker 42"), std::string::npos) << snap.back();
    EXPECT_NE(snap.back().find("level=INFO"), std::string::npos);
    int copies = 0;
    for (const auto& l : snap) copies += l.find("ring marker 42") != std::string::npos;
    EXPECT_EQ(copies, 1);
}

TEST(Modes, NormalizeModeAndLimits) {
    struct Case { std::string in; std::string want; };
    for (const auto& c : std::vector<Case>{{"raw", "raw"}, {"RAW ", "raw"}, {" Raw\t", "raw"}, {"", "summary"},
                                           {"summary", "summary"}, {"rawx", "summary"}, {"full", "summary"}}) {
        EXPECT_EQ(NormalizeMode(c.in), c.want) << '"' << c.in << '"';
    }
    EXPECT_EQ(NormalizeLimit(0), 300);
    EXPECT_EQ(NormalizeLimit(-5), 300);
    EXPECT_EQ(NormalizeLimit(5000), 2000);
    EXPECT_EQ(NormalizeLimit(2000), 2000);
    EXPECT_EQ(NormalizeLimit(17), 17);
    struct LimitCase { std::string in; int want; };
    for (const auto& c : std::vector<LimitCase>{{"", 300}, {"abc", 300}, {"12abc", 300}, {"0", 300}, {"-4", 300},
                                                {"5000", 2000}, {"99999999999999999999", 2000}, {"400", 400},
                                                {"-99999999999999999999", 300}, {" 5", 300}}) {
        EXPECT_EQ(ParseLimit(c.in), c.want) << '"' << c.in << '"';
    }
}

TEST(Sanitize, MasksTheThreeSecretsAndNothingElse) {
    const std::string fp(64, 'a');
    struct Case { std::string in; std::string want; };
    const std::vector<Case> cases = {
        {"plain text, nothing secret: desktop=abc bearer", "plain text, nothing secret: desktop=abc bearer"},
        {"link corvantis://10.0.0.2:4000?fp=" + fp + "&token=Abc_-9 end", "link corvantis://[REDACTED] end"},
        {"\"corvantis://1.2.3.4:5?token=x\"", "\"corvantis://[REDACTED]\""},
        {"<corvantis://a>'corvantis://b'", "<corvantis://[REDACTED]>'corvantis://[REDACTED]'"},
        {"Authorization: Bearer abc.DEF_~+/=-xyz; next", "Authorization: Bearer [REDACTED]; next"},
        {"authorization: bEaReR\t tok123", "authorization: Bearer [REDACTED]"},
        {"page http://127.0.0.1:48733/#desktop=ABCDEF234567 loaded", "page http://127.0.0.1:48733/#desktop=[REDACTED] loaded"},
        {"/x?desktop=KEY&y=1 /x&desktop=KEY2", "/x?desktop=[REDACTED]&y=1 /x&desktop=[REDACTED]"},
        {"no separator: xdesktop=KEY stays", "no separator: xdesktop=KEY stays"},
        {"all: corvantis://h:1?token=t BEARER secret #desktop=k",
         "all: corvantis://[REDACTED] Bearer [REDACTED] #desktop=[REDACTED]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
        EXPECT_EQ(Sanitize(c.want), c.want) << "masking twice changes nothing: " << c.want;
    }
}

Lines numbered(const std::string& prefix, int from, int to) {
    Lines out;
    for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

TEST(FilterLines, SummaryKeepsTwelveTelemetryLinesAndFillsWithOthers) {
    Lines lines;
    for (int i = 0; i < 1000; ++i) {
        lines.push_back(i % 2 ? "[video-tx] stat " + std::to_string(i) : "[host] event " + std::to_string(i));
    }
    auto summary = FilterLines(lines, "summary", 300);
    ASSERT_EQ(summary.size(), 300u);
    int telemetry = 0;
    std::size_t lastIndex = 0;
    for (std::size_t k = 0; k < summary.size(); ++k) {
        auto pos = std::find(lines.begin(), lines.end(), summary[k]) - lines.begin();
        ASSERT_LT(pos, 1000) << summary[k];
        if (k) {
            EXPECT_GT(static_cast<std::size_t>(pos), lastIndex) << "log order";
        }
        lastIndex = static_cast<std::size_t>(pos);
        telemetry += summary[k].starts_with("[video-tx]");
    }
    EXPECT_EQ(telemetry, 12);
    EXPECT_EQ(summary.front(), "[host] event " + std::to_string(1000 - 2 * 288));
    EXPECT_EQ(summary.back(), "[video-tx] stat 999");
    // The twelve telemetry lines are the last twelve.
    EXPECT_NE(std::find(summary.begin(), summary.end(), "[video-tx] stat 977"), summary.end());
    EXPECT_EQ(std::find(summary.begin(), summary.end(), "[video-tx] stat 975"), summary.end());

    auto raw = FilterLines(lines, "raw", 300);
    EXPECT_EQ(raw, Lines(lines.end() - 300, lines.end()));
}

TEST(FilterLines, BudgetsLimitsAndMasking) {
    auto others = numbered("[host] e", 1, 50);
    // Small limits: the telemetry budget is at least one line.
    Lines mixed = {"[viewer-rx] a", "[host] b", "[viewer-rx] c", "[host] d"};
    EXPECT_EQ(FilterLines(mixed, "summary", 2), (Lines{"[viewer-rx] c", "[host] d"}));
    EXPECT_EQ(FilterLines(mixed, "summary", 3), (Lines{"[host] b", "[viewer-rx] c", "[host] d"}));
    // No telemetry: all of the limit goes to the other lines.
    EXPECT_EQ(FilterLines(others, "summary", 10), numbered("[host] e", 41, 50));
    // Fewer lines than asked, and no lines at all.
    EXPECT_EQ(FilterLines(others, "raw", 0), others);
    EXPECT_TRUE(FilterLines({}, "raw", 10).empty());
    // Limit 5,000 acts as 2,000.
    auto many = numbered("l", 1, 3000);
    EXPECT_EQ(FilterLines(many, "RAW ", 5000).size(), 2000u);
    EXPECT_EQ(FilterLines(many, "whatever", 0).size(), 300u);
    // Every kept line comes out masked.
    EXPECT_EQ(FilterLines({"[viewer-rx] Bearer x", "go corvantis://h"}, "summary", 5),
              (Lines{"[viewer-rx] Bearer [REDACTED]", "go corvantis://[REDACTED]"}));
}

TEST(ReadLinesFromFile, TailOfABigFileStartsAtAWholeLine) {
    test::TempDir dir("diag");
    auto path = dir / "tavimor.log";
    std::string text;
    int n = 0;
    while (text.size() < 3 * kTailBytes) text += "line " + std::to_string(++n) + " " + std::string(90, 'p') + "\n";
    ASSERT_TRUE(test::writeFile(path, text));

    auto tail = readFileTailLines(path);
    ASSERT_TRUE(tail && !tail->empty());
    std::size_t bytes = 0;
    for (const auto& l : *tail) bytes += l.size() + 1;
    EXPECT_LE(bytes, kTailBytes);
    EXPECT_GT(bytes, kTailBytes - 200);
    EXPECT_TRUE(tail->front().starts_with("line ")) << "the cut first line is dropped";
    EXPECT_EQ(tail->back(), "line " + std::to_string(n) + " " + std::string(90, 'p'));
    // The file alone was enough: nothing of a ".old" is read.
    ASSERT_TRUE(test::writeFile(dir / "tavimor.log.old", "OLD\n"));
    EXPECT_EQ(readFileTailLines(path)->front(), tail->front());

    auto read = ReadLinesFromFile(path, "raw", 10);
    EXPECT_EQ(read.total, tail->size());
    EXPECT_EQ(read.lines, Lines(tail->end() - 10, tail->end()));
}

TEST(ReadLinesFromFile, ASmallFreshFileIsToppedUpFromTheRotatedOne) {
    test::TempDir dir("diag");
    auto path = dir / "tavimor.log";
    std::string old;
    int n = 0;
    while (old.size() < 2 * kTailBytes) old += "old " + std::to_string(++n) + " " + std::string(60, 'o') + "\r\n";
    old += "old unfinished";  // no line feed at the end of the rotated file
    std::string fresh;
    int m = 0;
    while (fresh.size() < 100 * 1024) fresh += "new " + std::to_string(++m) + "\n";
    ASSERT_TRUE(test::writeFile(dir / "tavimor.log.old", old));
    ASSERT_TRUE(test::writeFile(path, fresh));

    auto tail = readFileTailLines(path);
    ASSERT_TRUE(tail);
    std::size_t bytes = 0, firstNew = 0;
    for (std::size_t i = 0; i < tail->size(); ++i) {
        bytes += (*tail)[i].size() + 1;
        if (!firstNew && (*tail)[i] == "new 1") firstNew = i;
    }
    EXPECT_LE(bytes, kTailBytes + 1);
    ASSERT_GT(firstNew, 0u);
    EXPECT_TRUE(tail->front().starts_with("old ")) << tail->front();
    EXPECT_EQ((*tail)[firstNew - 1], "old unfinished");
    EXPECT_EQ((*tail)[firstNew - 2], "old " + std::to_string(n) + " " + std::string(60, 'o')) << "CR LF read as LF";
    EXPECT_EQ(tail->back(), "new " + std::to_string(m));
}

TEST(ReadLinesFromFile, FallsBackToTheRingWithoutAUsableFile) {
    InstallLogRing();
    log::info("[diag-test] fallback marker");
    test::TempDir dir("diag");
    const Lines files[] = {{}, {"missing"}, {"empty"}, {"blank"}};
    ASSERT_TRUE(test::writeFile(dir / "empty", ""));
    ASSERT_TRUE(test::writeFile(dir / "blank", "\n\r\n\n"));
    for (const auto& f : files) {
        std::filesystem::path p = f.empty() ? std::filesystem::path() : dir / f[0];
        auto read = ReadLinesFromFile(p, "raw", 2000);
        ASSERT_FALSE(read.lines.empty()) << p;
        EXPECT_EQ(read.total, processRing().snapshot().size());
        EXPECT_NE(read.lines.back().find("fallback marker"), std::string::npos) << p;
    }
    EXPECT_FALSE(readFileTailLines(dir / "missing"));
    EXPECT_EQ(readFileTailLines(dir / "empty"), Lines{});
}

TEST(ReadLines, UsesTheRememberedLogFile) {
    test::TempDir dir("diag");
    auto path = dir / "tavimor.log";
    ASSERT_TRUE(test::writeFile(path, "a\nb Bearer secret\nc corvantis://x"));
    SetLogFile(path);
    EXPECT_EQ(LogFile(), path);
    auto read = ReadLines("raw", 2);
    SetLogFile({});
    EXPECT_EQ(read.total, 3u);
    EXPECT_EQ(read.lines, (Lines{"b Bearer [REDACTED]", "c corvantis://[REDACTED]"}));
}

TEST(ClientLogLineTest, FormsOfThePagesLines) {
    struct Case { std::string level, tag, session, message; std::optional<std::string> want; };
    const std::vector<Case> cases = {
        {"warn", " webrtc ", " S1 ", " ice failed ", "[viewer-webrtc] WARN (S1): ice failed"},
        {"info", "connect", "", "to corvantis://10.0.0.2:1?token=abc", "[viewer-connect] INFO: to corvantis://[REDACTED]"},
        {"", "", "", "x", "[viewer-ui] INFO: x"},
        {"error", "js-error", "", "   \t ", std::nullopt},
        {"info", "t", "", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ClientLogLine(c.level, c.tag, c.session, c.message), c.want) << c.message;
    auto cut = ClientLogLine("info", "t", "", std::string(2000, 'm'));
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, "[viewer-t] INFO: " + std::string(1500, 'm') + "…");
}

TEST(Uptime, CountsWholeSecondsFromProcessStart) {
    auto up = UptimeSeconds();
    EXPECT_GE(up, 0);
    EXPECT_LT(up, 3600);
}

}  // namespace
}  // namespace corvantis::diag
