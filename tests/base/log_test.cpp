#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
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
    std::regex shape(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="\[host\] serving on 10\.77\.0\.2:41234")");
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
    EXPECT_NE(lines[1].find("level=WARN msg=plain"), std::string::npos) << lines[1];
}

TEST(Log, ZoneIsZForUtcAndAnOffsetElsewhere) {
    // 2026-12-15T03:19:31.123 UTC
    auto t = std::chrono::system_clock::from_time_t(1797304771) + std::chrono::milliseconds(123);
    std::string saved = getenv("TZ") ? getenv("TZ") : "";
    bool had = getenv("TZ") != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    auto utc = log::formatLine(log::Level::Info, "x", t);
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    auto cst = log::formatLine(log::Level::Info, "x", t);
    if (had) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
    EXPECT_EQ(utc.substr(0, 29), "time=2026-12-15T03:19:31.123Z") << utc;
    EXPECT_EQ(cst.substr(0, 34), "time=2026-12-15T11:19:31.123+08:00") << cst;
}

TEST(Log, MessagesAreQuotedAndEscaped) {
    auto t = std::chrono::system_clock::now();
    auto line = log::formatLine(log::Level::Error, "a \"b\"\nc", t);
    EXPECT_NE(line.find(R"(level=ERROR msg="a \"b\"\nc")"), std::string::npos) << line;
    // Chinese text without spaces needs no quotes.
    EXPECT_NE(log::formatLine(log::Level::Info, "被控端已启动", t).find("msg=被控端已启动"), std::string::npos);
}
