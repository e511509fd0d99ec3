/*
 * Runs the logger with a sink that stores its lines in memory, then checks the stored text: both
 * timestamps, the level filter and the line end. The sink holds the collector's address, so the
 * collector must outlive the logger and not be moved.
 */
#include "core/pkg/logger/logger.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarvex::logger {
namespace {

struct Captured {
  std::vector<std::string> lines;
  Logger make(std::string_view level) {
    return Logger(level, [this](std::string_view l) { lines.emplace_back(l); });
  }
};

TEST(Logger, LineCarriesBothDatesLevelAndMessage) {
  Captured c;
  auto log = c.make("info");
  log.info("SOCKS5 服务器启动在端口 {}", 5080);
  ASSERT_EQ(c.lines.size(), 1u);
  static const std::regex re(
      R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}:\d{2}:\d{2}) \[(\d{4})-(\d{2})-(\d{2}) (\d{2}:\d{2}:\d{2})\] )"
      R"(\[INFO\] SOCKS5 服务器启动在端口 5080\n$)");
  std::smatch m;
  // Groups 1 to 3 are the writer's date and 5 to 7 the bracketed one; the two times are matched
  // for shape only.
  ASSERT_TRUE(std::regex_match(c.lines[0], m, re)) << c.lines[0];
  EXPECT_EQ(m[1], m[5]);
  EXPECT_EQ(m[2], m[6]);
  EXPECT_EQ(m[3], m[7]);
}

TEST(Logger, LevelsFilterByThreshold) {
  struct Case {
    const char* level;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"warn", {"WARN", "ERROR"}},
      {"WARN", {"WARN", "ERROR"}},
      {"debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"Trace", {"INFO", "WARN", "ERROR"}},
      {"", {"INFO", "WARN", "ERROR"}},
      {"error", {"ERROR"}},
      {"fatal", {}},
  };
  for (const auto& tc : cases) {
    Captured c;
    auto log = c.make(tc.level);
    log.debug("x");
    log.info("x");
    log.warn("x");
    log.error("x");
    std::vector<std::string> got;
    for (const auto& l : c.lines) {
      auto close = l.find("] [");
      // In "05] [WARN] x" the level starts three characters after the found bracket.
      got.push_back(l.substr(close + 3, l.find(']', close + 3) - close - 3));
    }
    EXPECT_EQ(got, tc.written) << "level " << tc.level;
  }
}

TEST(Logger, PrintfAddsNewlineOnlyWhenMissing) {
  Captured c;
  auto log = c.make("info");
  log.printf("a\n");
  log.printf("b");
  ASSERT_EQ(c.lines.size(), 2u);
  // The prefix takes 10 + 1 + 8 + 1 = 20 characters.
  EXPECT_EQ(c.lines[0].substr(20), "a\n");
  EXPECT_EQ(c.lines[1].substr(20), "b\n");
}

}  // namespace
}  // namespace zarvex::logger
