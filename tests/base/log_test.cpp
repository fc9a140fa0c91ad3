#include <gtest/gtest.h>

#include <regex>

#include "base/log.hpp"

using namespace corvantis;

TEST(Log, LineCarriesTimeWithMillisecondsZoneLevelAndMsg) {
    std::vector<std::string> lines;
    auto id = log::addSink([&](log::Level, const std::string& l) { lines.push_back(l); });
    log::setStderr(false);
    log::info("[host] serving on {}", "10.77.0.2:41234");
    log::warn("plain");
    log::debug("hidden below the minimum level");
    log::removeSink(id);
    log::setStderr(true);

    ASSERT_EQ(lines.size(), 2u);
    std::regex shape(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d level=INFO msg="\[host\] serving on 10\.77\.0\.2:41234")");
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
    EXPECT_NE(lines[1].find("level=WARN msg=plain"), std::string::npos) << lines[1];
}

TEST(Log, MessagesAreQuotedAndEscaped) {
    auto t = std::chrono::system_clock::now();
    auto line = log::formatLine(log::Level::Error, "a \"b\"\nc", t);
    EXPECT_NE(line.find(R"(level=ERROR msg="a \"b\"\nc")"), std::string::npos) << line;
    // Chinese text without spaces needs no quotes.
    EXPECT_NE(log::formatLine(log::Level::Info, "被控端已启动", t).find("msg=被控端已启动"), std::string::npos);
}
